// The host's asynchronous socket context, which the pool needs for TLS and
// for asynchronous searches. On Linux it is hostkit's (Asio + OpenSSL); a
// build without hostkit (Windows) has none and says so.
#pragma once

#include <string>

#include "vexcore/async_glue.h"

namespace vexdir {

class SocketContext {
public:
    // False in a build that has none.
    static bool available();
    // An event loop on `threads` threads trusting the CAs of `ca_file` (""
    // for the system's), whose TLS handshakes give up after
    // `handshake_seconds`; null with the reason in *why.
    static SocketContext *start(int threads, const std::string &ca_file, int handshake_seconds, std::string *why);
    ~SocketContext();
    SocketContext(const SocketContext &) = delete;
    SocketContext &operator=(const SocketContext &) = delete;

    async_glue *glue();
    // Why the last TLS handshake failed ("" when none has), in words.
    static std::string last_tls_failure();
    // A new dispatcher on the loop, or null; give it back with release().
    GDisp *dispatcher();
    void release(GDisp *disp);
    // Waits, at most `ms` milliseconds, until `disp` has nothing
    // outstanding, so that releasing it cuts nothing short. True when idle.
    bool wait_idle(GDisp *disp, int ms);

private:
    SocketContext() = default;
    async_engine *engine_ = nullptr;
};

}  // namespace vexdir
