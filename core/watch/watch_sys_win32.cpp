// Starting the watcher on Windows.
#include <windows.h>

#include <cstring>

#include "watch/watch_sys.h"

const char watch_sys_program[] = "lib\\watcher.exe";

unsigned long watch_sys_pid() { return GetCurrentProcessId(); }

int watch_sys_launch(const char *program, const char *command_line)
{
    // CreateProcessA may write into the command line it is given.
    char line[2048];
    std::size_t len = std::strlen(command_line);
    if (len >= sizeof line)
        return -1;
    std::memcpy(line, command_line, len + 1);
    STARTUPINFOA startup;
    GetStartupInfoA(&startup);
    PROCESS_INFORMATION started = {};
    if (!CreateProcessA(program, line, nullptr, nullptr, FALSE, NORMAL_PRIORITY_CLASS, nullptr, nullptr,
                        &startup, &started))
        return -1;
    // The watcher runs on its own; holding its handles would only leak them.
    CloseHandle(started.hThread);
    CloseHandle(started.hProcess);
    return 0;
}
