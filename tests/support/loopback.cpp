/*
 * Forwards the loopback listener, client connect and socket close to the fsock layer, so the
 * declarations in loopback.h need nothing of that layer.
 */
#include "loopback.h"

#include "fault_socket.h"

namespace vextest {

void close_socket(sock_t s) { fsock::close_socket(s); }

LoopbackListener::LoopbackListener(int backlog) { sock_ = fsock::listen_loopback(&port_, backlog); }

sock_t LoopbackListener::accept(int timeout_ms) { return ok() ? fsock::accept_within(sock_, timeout_ms) : -1; }

void LoopbackListener::close()
{
    fsock::close_socket(sock_);
    sock_ = -1;
}

sock_t connect_loopback(int port) { return fsock::connect_loopback(port); }

int unused_loopback_port()
{
    // The listener closes in its destructor on return, so the port it got is free again by the
    // time the caller has it.
    LoopbackListener listener;
    return listener.ok() ? listener.port() : -1;
}

}  // namespace vextest
