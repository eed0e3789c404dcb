/*
 * POSIX halves of the peer helpers: the peer's IPv4 address, both socket buffer sizes, and a
 * descriptor count taken from /proc/self/fd, which gives -1 where that directory cannot be opened.
 */
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "net_peer.h"

namespace nettest {

uint32_t peer_address(intptr_t s)
{
    sockaddr_in sin{};
    socklen_t len = sizeof sin;
    if (getpeername(static_cast<int>(s), reinterpret_cast<sockaddr *>(&sin), &len) != 0)
        return 0;
    return ntohl(sin.sin_addr.s_addr);
}

void shrink_buffers(intptr_t s, int bytes)
{
    setsockopt(static_cast<int>(s), SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
    setsockopt(static_cast<int>(s), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

int open_descriptors()
{
    DIR *d = opendir("/proc/self/fd");
    if (!d)
        return -1;
    int n = 0;
    // The count includes "." and "..", and the descriptor opendir holds, so it is only meaningful
    // compared with another count.
    while (readdir(d))
        ++n;
    closedir(d);
    return n;
}

}  // namespace nettest
