// Loopback sockets for tests: a listener on 127.0.0.1 at a port the system
// picks, and the client end of a connection to it. Handles are the
// platform's own sockets widened to long long (-1: none), so a test may also
// use them with the platform's calls.
//
//   vextest::LoopbackListener listener;
//   ASSERT_TRUE(listener.ok());
//   ... connect to 127.0.0.1:listener.port() ...
//   vextest::Socket peer(listener.accept(5000));
//   ASSERT_TRUE(peer.ok());
#pragma once

namespace vextest {

using sock_t = long long;

void close_socket(sock_t s);

// Owns one socket and closes it when it goes.
class Socket {
public:
    Socket() = default;
    explicit Socket(sock_t s) : s_(s) {}
    ~Socket() { reset(); }
    Socket(const Socket &) = delete;
    Socket &operator=(const Socket &) = delete;

    bool ok() const { return s_ >= 0; }
    sock_t get() const { return s_; }
    sock_t release()
    {
        sock_t s = s_;
        s_ = -1;
        return s;
    }
    void reset(sock_t s = -1)
    {
        if (s_ >= 0)
            close_socket(s_);
        s_ = s;
    }

private:
    sock_t s_ = -1;
};

class LoopbackListener {
public:
    // `backlog` 0 makes a listener whose queue fills with one connection.
    explicit LoopbackListener(int backlog = 64);
    ~LoopbackListener() { close(); }
    LoopbackListener(const LoopbackListener &) = delete;
    LoopbackListener &operator=(const LoopbackListener &) = delete;

    bool ok() const { return sock_ >= 0; }
    int port() const { return port_; }
    sock_t handle() const { return sock_; }
    // The next connection, or -1 when none came within `timeout_ms`.
    sock_t accept(int timeout_ms);
    void close();

private:
    sock_t sock_ = -1;
    int port_ = 0;
};

// A blocking connection to 127.0.0.1:port, or -1.
sock_t connect_loopback(int port);
// A port of 127.0.0.1 on which nothing listens: one the system just gave
// out and took back, so a connect there is refused.
int unused_loopback_port();

}  // namespace vextest
