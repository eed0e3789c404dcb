/*
 * Provides the fault server's socket calls on POSIX over IPv4 loopback, carrying file descriptors
 * as sock_t. Connect, send and receive retry when a signal interrupts them (EINTR).
 */
#include "fault_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace vextest::fsock {

namespace {
sockaddr_in loopback_address(int port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    return a;
}
}  // namespace

sock_t listen_loopback(int *port, int backlog)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return -1;
    int one = 1;
    // Binding port 0 lets the system choose a free port, which getsockname then reads back.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = loopback_address(0);
    socklen_t len = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, backlog) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
        close(fd);
        return -1;
    }
    *port = ntohs(a.sin_port);
    return fd;
}

sock_t connect_loopback(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return -1;
    sockaddr_in a = loopback_address(port);
    int rc;
    do
        rc = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

sock_t accept_within(sock_t listener, int ms)
{
    pollfd p{int(listener), POLLIN, 0};
    // A time-out and a poll error both give -1, which accept_loop treats as "try again".
    if (poll(&p, 1, ms) <= 0)
        return -1;
    int fd = accept(int(listener), nullptr, nullptr);
    return fd < 0 ? -1 : fd;
}

int send_all(sock_t s, const char *data, int len)
{
    while (len > 0) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of SIGPIPE,
        // which would end the test program.
        ssize_t n = send(int(s), data, size_t(len), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return -1;
        data += n;
        len -= int(n);
    }
    return 0;
}

int recv_some(sock_t s, char *buf, int room)
{
    for (;;) {
        ssize_t n = recv(int(s), buf, size_t(room), 0);
        if (n < 0 && errno == EINTR)
            continue;
        // 0 means the peer closed in order.
        return n < 0 ? -1 : int(n);
    }
}

void close_socket(sock_t s)
{
    if (s >= 0)
        close(int(s));
}

void reset_socket(sock_t s)
{
    // Linger on with a zero time-out makes close drop unsent data and send RST.
    linger l{1, 0};
    setsockopt(int(s), SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close(int(s));
}

void shutdown_socket(sock_t s)
{
    // Makes a recv blocked on this socket return, so its worker leaves the script.
    shutdown(int(s), SHUT_RDWR);
}

}  // namespace vextest::fsock
