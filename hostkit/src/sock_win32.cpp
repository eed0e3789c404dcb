// Windows half of sock.h, over Winsock.
#include "sock.h"

#include <ws2tcpip.h>

#include <map>
#include <mutex>
#include <string>

namespace hostkit {

const int kErrTimedOut = WSAETIMEDOUT;
const int kErrBadSocket = WSAENOTSOCK;

sock_t sock_from_int(int sock)
{
    // Winsock's handles are small numbers held in a wider type.
    return sock < 0 ? kNoSock : sock_t(unsigned(sock));
}

bool sock_is_stream(sock_t s)
{
    int type = 0;
    int tl = sizeof type;
    return s != kNoSock && getsockopt(s, SOL_SOCKET, SO_TYPE, reinterpret_cast<char *>(&type), &tl) == 0 &&
           type == SOCK_STREAM;
}

int sock_family(sock_t s)
{
    sockaddr_storage a{};
    int len = sizeof a;
    return getsockname(s, reinterpret_cast<sockaddr *>(&a), &len) == 0 ? a.ss_family : -1;
}

void sock_set_nonblocking(sock_t s)
{
    u_long on = 1;
    ioctlsocket(s, FIONBIO, &on);
}

int sock_transfer(sock_t s, bool write, char *buf, int n, int *err)
{
    for (;;) {
        int r = write ? ::send(s, buf, n, 0) : ::recv(s, buf, n, 0);
        if (r != SOCKET_ERROR)
            return r;
        int e = WSAGetLastError();
        if (e == WSAEINTR)
            continue;
        if (e == WSAEWOULDBLOCK)
            return kWouldBlock;
        *err = e;
        return kFailed;
    }
}

void sock_close(sock_t s)
{
    if (s == kNoSock)
        return;
    ::shutdown(s, SD_BOTH);
    ::closesocket(s);
}

sock_t sock_poll_handle(sock_t s, int *err)
{
    // No duplicate here: sock_wait polls in short slices, and the caller
    // looks at the stream again after each, so a close is seen within one.
    if (s == kNoSock)
        *err = WSAENOTSOCK;
    return s;
}

void sock_poll_done(sock_t) {}

int sock_wait(sock_t s, bool write, int ms, int *err)
{
    const int kSlice = 200;
    bool sliced = ms < 0 || ms > kSlice;
    WSAPOLLFD p{};
    p.fd = s;
    p.events = write ? POLLWRNORM : POLLRDNORM;
    int r = WSAPoll(&p, 1, sliced ? kSlice : ms);
    if (r == SOCKET_ERROR) {
        *err = WSAGetLastError();
        return -1;
    }
    // The end of a slice is no time-out: the caller checks its deadline.
    return r > 0 || sliced ? 1 : 0;
}

const char *sock_error_text(int error)
{
    // FormatMessage writes into a buffer; keep one text per number so that
    // the pointer stays valid, as slot 44 promises.
    static std::mutex mu;
    static std::map<int, std::string> texts;
    if (error <= 0)
        return nullptr;
    std::lock_guard<std::mutex> lock(mu);
    auto it = texts.find(error);
    if (it != texts.end())
        return it->second.c_str();
    char buf[512];
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, DWORD(error), 0,
                             buf, sizeof buf, nullptr);
    while (n > 0 && (buf[n - 1] == '\n' || buf[n - 1] == '\r' || buf[n - 1] == ' ' || buf[n - 1] == '.'))
        --n;
    if (n == 0)
        return nullptr;
    return texts.emplace(error, std::string(buf, n)).first->second.c_str();
}

}  // namespace hostkit
