/*
 * Windows side of the platform layer: Windows Sockets are started once at start-up, sockets are
 * closed with closesocket, and the password is read from the console device CONIN$, so redirected
 * standard input can never supply it.
 */
#include <winsock2.h>
#include <windows.h>
#include <io.h>

#include <cstdio>

#include "platform.h"

namespace vexdir {

std::string platform_init()
{
    // The library leaves starting Windows Sockets to its host.
    WSADATA data;
    int rc = WSAStartup(MAKEWORD(2, 2), &data);
    if (rc != 0)
        return "Windows Sockets did not start (" + std::to_string(rc) + ")";
    return "";
}

bool stdin_is_terminal()
{
    return _isatty(_fileno(stdin)) != 0;
}

bool stdout_is_terminal()
{
    return _isatty(_fileno(stdout)) != 0;
}

bool stderr_is_terminal()
{
    return _isatty(_fileno(stderr)) != 0;
}

void close_socket(intptr_t sock)
{
    closesocket(static_cast<SOCKET>(sock));
}

bool prompt_password(const std::string &prompt, std::string *out)
{
    HANDLE in = CreateFileA("CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, 0, nullptr);
    if (in == INVALID_HANDLE_VALUE)
        return false;
    DWORD mode = 0;
    if (!GetConsoleMode(in, &mode)) {
        CloseHandle(in);
        return false;
    }
    // Echo off with line input on: ReadFile then returns bytes only after Enter, and the saved
    // mode is put back once reading ends.
    SetConsoleMode(in, (mode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT)) | ENABLE_LINE_INPUT);
    std::fputs(prompt.c_str(), stderr);
    std::fflush(stderr);
    std::string line;
    char c;
    DWORD got = 0;
    bool ok = false;
    while (ReadFile(in, &c, 1, &got, nullptr) && got == 1) {
        if (c == '\n') {
            ok = true;
            break;
        }
        if (c != '\r')
            line += c;
    }
    SetConsoleMode(in, mode);
    CloseHandle(in);
    // With echo off the Enter is not shown, so a newline is written here to end the prompt line.
    std::fputs("\n", stderr);
    *out = line;
    return ok;
}

}  // namespace vexdir
