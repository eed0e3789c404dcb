// Starting the watcher on Linux. The command line is read back into
// arguments by the C run-time's rules, so the watcher sees on Linux what it
// sees on Windows. The watcher is started from a short-lived middle process,
// so that it belongs to init: a server that never waits for it leaves no
// zombie behind.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "watch/watch_sys.h"

extern char **environ;

const char watch_sys_program[] = "lib/watcher";

unsigned long watch_sys_pid() { return static_cast<unsigned long>(getpid()); }

namespace {

constexpr std::size_t kLineRoom = 2048;
// Each argument takes at least one character and one blank.
constexpr std::size_t kMaxArgs = kLineRoom / 2 + 1;

// Splits `line` into argv (terminated by null) over the texts in `store`,
// which needs room for the line and one terminator per argument: blanks
// separate arguments outside quotes; 2n backslashes before a quote give n
// and the quote opens or closes; 2n+1 give n and a literal quote;
// backslashes elsewhere are plain.
void watch_split(const char *line, char *store, char **argv)
{
    std::size_t argc = 0;
    char *w = store;
    const char *p = line;
    for (;;) {
        while (*p == ' ' || *p == '\t')
            ++p;
        if (!*p || argc == kMaxArgs)
            break;
        argv[argc++] = w;
        bool quoted = false;
        while (*p && (quoted || (*p != ' ' && *p != '\t'))) {
            if (*p == '\\') {
                std::size_t n = std::strspn(p, "\\");
                bool before_quote = p[n] == '"';
                for (std::size_t i = 0; i < (before_quote ? n / 2 : n); ++i)
                    *w++ = '\\';
                p += n;
                if (before_quote && n % 2 == 1)
                    *w++ = *p++;
            } else if (*p == '"') {
                quoted = !quoted;
                ++p;
            } else {
                *w++ = *p++;
            }
        }
        *w++ = '\0';
    }
    argv[argc] = nullptr;
}

// The middle process's report: posix_spawn's own result, or -1 when it
// ended without one.
int watch_read_report(int fd)
{
    int rc = -1;
    ssize_t got;
    while ((got = read(fd, &rc, sizeof rc)) < 0 && errno == EINTR) {
    }
    return got == static_cast<ssize_t>(sizeof rc) ? rc : -1;
}

}  // namespace

int watch_sys_launch(const char *program, const char *command_line)
{
    std::size_t len = std::strlen(command_line);
    if (len >= kLineRoom)
        return -1;
    char store[kLineRoom * 2];
    char *argv[kMaxArgs + 1];
    watch_split(command_line, store, argv);

    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0)
        return -1;
    // The server's sockets and files stay the server's.
    if (posix_spawn_file_actions_addclosefrom_np(&actions, 3) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return -1;
    }
    // The middle process reports through a pipe rather than its exit
    // status, which a host that ignores SIGCHLD never gets to see.
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return -1;
    }
    pid_t middle = fork();
    if (middle == 0) {
        pid_t watcher;
        int rc = posix_spawn(&watcher, program, &actions, nullptr, argv, environ);
        ssize_t ignored = write(report[1], &rc, sizeof rc);
        (void)ignored;
        _exit(0);
    }
    posix_spawn_file_actions_destroy(&actions);
    close(report[1]);
    int rc = middle < 0 ? -1 : watch_read_report(report[0]);
    close(report[0]);
    if (middle > 0) {
        // Short: the middle process ends as soon as it has reported.
        int status;
        while (waitpid(middle, &status, 0) < 0 && errno == EINTR) {
        }
    }
    return rc == 0 ? 0 : -1;
}
