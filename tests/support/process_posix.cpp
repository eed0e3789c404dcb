/*
 * Runs a program on POSIX with fork and execv. Pipes carry its standard input, its output and,
 * when errors are captured apart, its standard error. The child rewires its descriptors, applies
 * the environment changes and execs. The parent writes the input and closes that pipe, drains both
 * read pipes together with poll, then reaps the child. The exit code is the program's own, or 128
 * plus the signal number when a signal ended it.
 */
#include "process.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace vextest {

namespace {

// Drains two pipes at once, so a program that fills one while the test
// waits on the other cannot stall.
void drain(int out_fd, int err_fd, std::string *out, std::string *err)
{
    pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    // The error pipe is optional: a negative descriptor makes poll skip that slot, and open_count
    // counts only the pipes that have not yet reached end of file.
    int open_count = err_fd >= 0 ? 2 : 1;
    if (err_fd < 0)
        fds[1].fd = -1;
    char buffer[4096];
    while (open_count > 0) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        for (int i = 0; i < 2; ++i) {
            // POLLHUP and POLLERR also lead to a read; it then returns 0 or -1, which retires that
            // slot.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
            if (got > 0) {
                (i == 0 ? out : err)->append(buffer, static_cast<size_t>(got));
            } else {
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
}

}  // namespace

ProcessResult run_process(const std::vector<std::string> &argv, const ProcessOptions &options)
{
    ProcessResult result;
    using Errors = ProcessOptions::Errors;
    // err starts at -1 so that the later code can tell whether an error pipe was made.
    int out[2], err[2] = {-1, -1}, in[2];
    if (pipe(out) != 0)
        return result;
    if (pipe(in) != 0 || (options.errors == Errors::capture && pipe(err) != 0)) {
        close(out[0]);
        close(out[1]);
        return result;
    }
    pid_t pid = fork();
    if (pid == 0) {
        if (!options.inherit_input)
            dup2(in[0], STDIN_FILENO);
        dup2(out[1], STDOUT_FILENO);
        if (options.errors == Errors::capture)
            dup2(err[1], STDERR_FILENO);
        else if (options.errors == Errors::merge)
            dup2(out[1], STDERR_FILENO);
        // Descriptors 0 to 2 stay open because after the dup2 calls they are the program's
        // standard streams.
        for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]})
            if (fd > 2)
                close(fd);
        for (const auto &e : options.environment) {
            size_t eq = e.find('=');
            if (eq == std::string::npos)
                unsetenv(e.c_str());
            else
                setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
        }
        std::vector<char *> args;
        for (const auto &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execv(argv[0].c_str(), args.data());
        // Reached only when execv fails. _exit leaves the parent's atexit handlers and copied
        // stdio buffers untouched in the child.
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    if (err[1] >= 0)
        close(err[1]);
    // SIGPIPE is ignored process-wide, so writing to a program that has already exited returns an
    // error instead of killing the test.
    if (pid > 0 && !options.inherit_input) {
        // Small inputs fit the pipe; the program reads them when it wants.
        signal(SIGPIPE, SIG_IGN);
        (void)!write(in[1], options.input.data(), options.input.size());
    }
    close(in[1]);
    if (pid > 0)
        drain(out[0], err[0], &result.output, &result.errors);
    close(out[0]);
    if (err[0] >= 0)
        close(err[0]);
    if (pid < 0)
        return result;
    int status = 0;
    waitpid(pid, &status, 0);
    // A program killed by SIGKILL (9) reports 137.
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

std::string own_directory()
{
    char path[PATH_MAX];
    // readlink does not terminate the path, so one byte is held back and only n bytes are used.
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0)
        return ".";
    std::string s(path, static_cast<size_t>(n));
    // /opt/t/bin/suite gives /opt/t/bin.
    return s.substr(0, s.find_last_of('/'));
}

}  // namespace vextest
