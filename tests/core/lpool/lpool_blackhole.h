// A loopback listener whose backlog is full: it drops further connection
// requests, so a connect to it neither succeeds nor fails until its
// deadline. Linux sockets natively; under Wine one blocking connection
// fills the queue of a listener with backlog 0.
#pragma once

#ifndef _WIN32
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <vector>

#include "loopback.h"

namespace lptest {

#ifdef _WIN32
class BlackHole {
public:
    bool ok() const { return listener_.ok() && filler_.ok(); }
    int port() const { return listener_.port(); }

private:
    vextest::LoopbackListener listener_{0};
    vextest::Socket filler_{vextest::connect_loopback(listener_.port())};
};
#else
class BlackHole {
public:
    BlackHole() : listener_(0)
    {
        if (!listener_.ok())
            return;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(listener_.port()));
        // Non-blocking, so that filling the queue never waits itself.
        for (int i = 0; i < 4; ++i) {
            int s = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            ::connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a);
            fillers_.push_back(s);
        }
    }
    ~BlackHole()
    {
        for (int s : fillers_)
            ::close(s);
    }
    BlackHole(const BlackHole &) = delete;
    BlackHole &operator=(const BlackHole &) = delete;

    bool ok() const { return listener_.ok(); }
    int port() const { return listener_.port(); }

private:
    vextest::LoopbackListener listener_;
    std::vector<int> fillers_;
};
#endif

}  // namespace lptest
