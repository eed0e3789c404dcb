/*
 * POSIX side of the platform layer: the terminal tests ask isatty on the three standard
 * descriptors, a socket is a plain descriptor closed with close, and the password prompt talks to
 * /dev/tty directly with echo off while it reads.
 */
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "platform.h"

namespace vexdir {

std::string platform_init()
{
    return "";
}

bool stdin_is_terminal()
{
    return isatty(STDIN_FILENO) == 1;
}

bool stdout_is_terminal()
{
    return isatty(STDOUT_FILENO) == 1;
}

bool stderr_is_terminal()
{
    return isatty(STDERR_FILENO) == 1;
}

void close_socket(intptr_t sock)
{
    close(static_cast<int>(sock));
}

bool prompt_password(const std::string &prompt, std::string *out)
{
    // The controlling terminal, not standard input: a password must come
    // from the person, even when input is redirected.
    int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return false;
    termios saved{};
    bool restore = tcgetattr(fd, &saved) == 0;
    if (restore) {
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        // ECHONL still echoes the Enter, so the cursor leaves the prompt line although the
        // password stays hidden.
        quiet.c_lflag |= ECHONL;
        tcsetattr(fd, TCSAFLUSH, &quiet);
    }
    (void)!write(fd, prompt.data(), prompt.size());
    std::string line;
    char c;
    bool ok = false;
    // Reads one byte at a time up to the newline; end of input before it leaves ok false, though
    // what was read is still handed back in *out.
    while (read(fd, &c, 1) == 1) {
        if (c == '\n') {
            ok = true;
            break;
        }
        line += c;
    }
    if (restore)
        tcsetattr(fd, TCSAFLUSH, &saved);
    close(fd);
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    *out = line;
    return ok;
}

}  // namespace vexdir
