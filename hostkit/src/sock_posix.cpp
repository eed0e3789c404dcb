// POSIX half of sock.h.
#include "sock.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace hostkit {

// The numbers stream.cpp records for a time-out and for a socket that cannot be used.
const int kErrTimedOut = ETIMEDOUT;
const int kErrBadSocket = EBADF;

sock_t sock_from_int(int sock)
{
    return sock;
}

bool sock_is_stream(sock_t s)
{
    int type = 0;
    socklen_t tl = sizeof type;
    // A negative number is refused before getsockopt; a failing getsockopt, as on a descriptor
    // that is no socket, also gives false.
    return s >= 0 && getsockopt(s, SOL_SOCKET, SO_TYPE, &type, &tl) == 0 && type == SOCK_STREAM;
}

int sock_family(sock_t s)
{
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    return getsockname(s, reinterpret_cast<sockaddr *>(&a), &len) == 0 ? a.ss_family : -1;
}

void sock_set_nonblocking(sock_t s)
{
    // When F_GETFL fails the descriptor's mode is left as it was.
    int flags = fcntl(s, F_GETFL, 0);
    if (flags >= 0)
        fcntl(s, F_SETFL, flags | O_NONBLOCK);
}

int sock_transfer(sock_t s, bool write, char *buf, int n, int *err)
{
    for (;;) {
        // MSG_NOSIGNAL makes a send to a peer that has closed fail with EPIPE instead of raising
        // SIGPIPE.
        ssize_t r = write ? ::send(s, buf, size_t(n), MSG_NOSIGNAL) : ::recv(s, buf, size_t(n), 0);
        if (r >= 0)
            return int(r);
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return kWouldBlock;
        *err = errno;
        return kFailed;
    }
}

void sock_close(sock_t s)
{
    if (s < 0)
        return;
    // A close alone would leave a poll on a duplicate asleep.
    ::shutdown(s, SHUT_RDWR);
    ::close(s);
}

sock_t sock_poll_handle(sock_t s, int *err)
{
    // A duplicate: a close meanwhile cannot hand its number to another file.
    int d = s >= 0 ? ::fcntl(s, F_DUPFD_CLOEXEC, 0) : -1;
    // For a negative s no fcntl runs, so errno would say nothing about it; EBADF is reported
    // instead.
    if (d < 0)
        *err = s >= 0 ? errno : EBADF;
    return d;
}

// Closes only the duplicate; the stream's own descriptor stays open.
void sock_poll_done(sock_t h)
{
    ::close(h);
}

int sock_wait(sock_t s, bool write, int ms, int *err)
{
    pollfd p{s, short(write ? POLLOUT : POLLIN), 0};
    for (;;) {
        int r = ::poll(&p, 1, ms);
        // Any revents, including POLLERR or POLLHUP, counts as ready; the next transfer then
        // reports the error.
        if (r >= 0)
            return r > 0 ? 1 : 0;
        if (errno != EINTR) {
            *err = errno;
            return -1;
        }
    }
}

const char *sock_error_text(int error)
{
    // The description table is constant, unlike strerror's buffer.
    return error > 0 ? strerrordesc_np(error) : nullptr;
}

}  // namespace hostkit
