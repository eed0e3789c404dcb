/*
 * POSIX answers for the watcher tests: descriptors are counted from /proc/self/fd, children are
 * probed with a non-blocking waitpid, and SIGCHLD handling switches through signal.
 */
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <filesystem>

#include "watch_test_sys.h"

namespace watchtest {

void start_sockets() {}

long open_handles()
{
    long n = 0;
    for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)entry;
        ++n;
    }
    return n;
}

bool child_left()
{
    int status;
    return !(waitpid(-1, &status, WNOHANG) == -1 && errno == ECHILD);
}

void ignore_ended_children(bool ignore) { signal(SIGCHLD, ignore ? SIG_IGN : SIG_DFL); }

}  // namespace watchtest
