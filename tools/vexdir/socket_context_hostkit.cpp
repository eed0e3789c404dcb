/*
 * Installs vexdir's socket context on hostkit. start() copies hostkit's function table into one
 * process-wide Handshakes record and replaces four of its slots; glue() hands that copied table to
 * the pool. The replaced time-out slots record what the pool asks for each stream before passing
 * it on, and the replaced tls_start runs the handshake under vexdir's own limit, then restores the
 * pool's time-outs and keeps a readable reason for a failure. Every SocketContext shares this one
 * record, so start() must run before glue() is used.
 */
#include <cerrno>
#include <map>
#include <mutex>

#include "hostkit/hostkit.h"
#include "socket_context.h"

namespace vexdir {

namespace {

// hostkit's table with three slots of vexdir's own around its handshake:
// the pool sets 30-second stream time-outs that also bound the handshake,
// and keeps the handshake's error to itself ("SSL Enable failed"). The
// table's functions take no context, and vexdir runs one socket context.
struct Handshakes {
    std::mutex mu;
    async_glue table{};
    // Replaced by start() from the handshake_seconds it is given.
    int32_t handshake_ms = 10000;
    std::map<async_stream *, std::pair<int32_t, int32_t>> asked;  // the pool's read, write time-outs
    std::string last_failure;
};

Handshakes &handshakes()
{
    static Handshakes h;
    return h;
}

// Remembers the pool's read time-out for this stream so tls_start can restore it after the
// handshake, then passes the call on to hostkit unchanged.
int read_timeout(async_stream *stream, int32_t ms)
{
    Handshakes &h = handshakes();
    {
        std::lock_guard<std::mutex> g(h.mu);
        h.asked[stream].first = ms;
    }
    return hostkit_glue()->read_timeout(stream, ms);
}

int write_timeout(async_stream *stream, int32_t ms)
{
    Handshakes &h = handshakes();
    {
        std::lock_guard<std::mutex> g(h.mu);
        h.asked[stream].second = ms;
    }
    return hostkit_glue()->write_timeout(stream, ms);
}

// Only a close that frees the stream forgets its recorded time-outs; a close that keeps the stream
// keeps them too.
int stream_close(async_stream *stream, int free_it)
{
    if (free_it) {
        Handshakes &h = handshakes();
        std::lock_guard<std::mutex> g(h.mu);
        h.asked.erase(stream);
    }
    return hostkit_glue()->stream_close(stream, free_it);
}

int tls_start(async_stream *stream, int reserved, const char *host)
{
    Handshakes &h = handshakes();
    const async_glue *real = hostkit_glue();
    // When the pool set no time-outs on this stream, 30000 ms is what the handshake restores
    // afterwards.
    std::pair<int32_t, int32_t> asked{30000, 30000};
    int32_t limit;
    {
        std::lock_guard<std::mutex> g(h.mu);
        if (auto it = h.asked.find(stream); it != h.asked.end())
            asked = it->second;
        limit = h.handshake_ms;
    }
    // The handshake runs under handshake_ms in both directions; the pool's time-outs are put back
    // whether it succeeds or fails.
    real->read_timeout(stream, limit);
    real->write_timeout(stream, limit);
    int ok = real->tls_start(stream, reserved, host);
    real->read_timeout(stream, asked.first);
    real->write_timeout(stream, asked.second);
    if (!ok) {
        int error = real->stream_error(stream);
        std::string text = real->error_text(nullptr, error);
        // limit is in milliseconds, so the default 10000 reads "no TLS answer within 10 s".
        if (error == ETIMEDOUT)
            text = "no TLS answer within " + std::to_string(limit / 1000) + " s";
        else if (text == "Server certificate did not verify")
            text = "the server's certificate is not trusted or does not name '" + std::string(host ? host : "") +
                   "' (see --ca-file)";
        else if (text == "TLS failure")
            text = "TLS failure (does '" + std::string(host ? host : "") + "' speak TLS on that port?)";
        std::lock_guard<std::mutex> g(h.mu);
        h.last_failure = "TLS handshake with '" + std::string(host ? host : "") + "' failed: " + text;
    }
    return ok;
}

}  // namespace

bool SocketContext::available()
{
    return true;
}

SocketContext *SocketContext::start(int threads, const std::string &ca_file, int handshake_seconds, std::string *why)
{
    Handshakes &h = handshakes();
    {
        std::lock_guard<std::mutex> g(h.mu);
        // The table is copied whole first, so every slot not replaced below still goes straight to
        // hostkit.
        h.table = *hostkit_glue();
        h.table.read_timeout = read_timeout;
        h.table.write_timeout = write_timeout;
        h.table.stream_close = stream_close;
        h.table.tls_start = tls_start;
        // Seconds to milliseconds: --connect-timeout 10 gives 10000.
        h.handshake_ms = handshake_seconds * 1000;
    }
    hostkit_engine_config config{};
    config.threads = threads;
    config.ca_file = ca_file.empty() ? nullptr : ca_file.c_str();
    async_engine *engine = hostkit_engine_new(&config);
    if (!engine) {
        *why = ca_file.empty() ? "the socket context did not start"
                               : "the socket context did not start (is '" + ca_file + "' a readable PEM file?)";
        return nullptr;
    }
    auto *cx = new SocketContext;
    cx->engine_ = engine;
    return cx;
}

SocketContext::~SocketContext()
{
    hostkit_engine_destroy(engine_);
}

// The same static table for every context, holding the slots start() installed.
async_glue *SocketContext::glue()
{
    return &handshakes().table;
}

std::string SocketContext::last_tls_failure()
{
    Handshakes &h = handshakes();
    std::lock_guard<std::mutex> g(h.mu);
    return h.last_failure;
}

GDisp *SocketContext::dispatcher()
{
    return hostkit_dispatcher_new(engine_);
}

void SocketContext::release(GDisp *disp)
{
    hostkit_dispatcher_release(disp);
}

bool SocketContext::wait_idle(GDisp *disp, int ms)
{
    return hostkit_dispatcher_wait(disp, ms) == 0;
}

}  // namespace vexdir
