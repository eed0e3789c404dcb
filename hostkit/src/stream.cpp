// Streams of hostkit's socket context: asynchronous connect, reads and
// writes on a dispatcher, synchronous reads and writes with the stream's
// time-outs, and TLS.
//
// A stream owns a plain non-blocking socket and does its own I/O (with
// TLS on top once started); Asio only waits for readiness. That keeps
// one code path for the synchronous slots, which poll, and the asynchronous
// ones, which wait on the engine.
#include "glue_internal.h"
#include "memory.h"
#include "sock.h"
#include "tls.h"

#include <chrono>
#include <cstring>
#include <string>

namespace hostkit {

// State of one stream, guarded by mu apart from last_error; held by shared_ptr so that pending
// connects and transfers keep it alive after the handle is freed.
struct StreamCore : std::enable_shared_from_this<StreamCore> {
    std::mutex mu;
    // Owned: closed by drop_connection_locked, including from the destructor.
    sock_t fd = kNoSock;
    // Set once stream_tls_start succeeds; from then on every transfer goes through it instead of
    // the plain socket.
    TlsSession *ssl = nullptr;
    TlsContext *tls = nullptr;  // one reference, from the engine it first worked on
    // Milliseconds; 0 means no limit for the synchronous slots, the asynchronous transfers and the
    // connect alike.
    int read_ms = 0;
    int write_ms = 0;
    // Atomic so that stream_error can read it without taking mu.
    std::atomic<int> last_error{0};
    // Bumped by every close: operations of an older generation are abandoned.
    uint64_t gen = 0;
    EngineCore *engine = nullptr;  // where `waiter` lives
    // An Asio object assigned the same descriptor, used only to await readiness; built by start_io
    // on the dispatcher's engine.
    std::optional<Waiter> waiter;
    // Weak so that the stream does not keep a finished connect alive; stream_close uses it to stop
    // one in flight.
    std::weak_ptr<ConnectOp> connecting;

    // May run in the handler of the last operation holding the stream, long after the handle was
    // closed or freed.
    ~StreamCore()
    {
        drop_connection_locked();
        tls_context_unref(tls);
    }

    void drop_waiter_locked()
    {
        if (waiter) {
            asio::error_code ec;
            // Pending waits complete with operation_aborted, which IoOp::ready takes as
            // abandonment.
            waiter->cancel(ec);
            // The socket stays the stream's.
            waiter->release(ec);
            waiter.reset();
        }
        // With engine cleared, the next start_io builds a new waiter.
        engine = nullptr;
    }

    void drop_connection_locked()
    {
        // The waiter lets go of the descriptor before it is closed, so the Asio object never
        // refers to a closed number.
        drop_waiter_locked();
        // The session is freed before the socket under it is closed.
        if (ssl) {
            tls_session_free(ssl);
            ssl = nullptr;
        }
        if (fd != kNoSock) {
            sock_close(fd);
            fd = kNoSock;
        }
    }

    // The new context is referenced before the old one is released; a null engine or the context
    // already held changes nothing.
    void use_tls_of(EngineCore *e)
    {
        if (!e || (tls == e->tls))
            return;
        tls_context_ref(e->tls);
        tls_context_unref(tls);
        tls = e->tls;
    }
};

// Lets go of the readiness waiter without closing the socket; a later start_io builds a new one.
void detach_stream(StreamCore &s)
{
    std::lock_guard<std::mutex> lock(s.mu);
    s.drop_waiter_locked();
}

namespace {

// One non-blocking transfer: bytes moved (> 0), 0 at the end of a read
// stream, kWouldBlock with *want_write telling which readiness to await, or
// kFailed with *err set. REQUIRES: s.mu held.
int transfer_locked(StreamCore &s, bool write, char *buf, int n, bool *want_write, int *err)
{
    // A closed or never-connected stream fails here rather than handing kNoSock to the socket
    // calls.
    if (s.fd == kNoSock) {
        *err = HOSTKIT_ENOTCONN;
        return kFailed;
    }
    // tls_transfer sets *want_write itself, since a TLS read or write may need the other
    // readiness.
    if (s.ssl)
        return tls_transfer(s.ssl, write, buf, n, want_write, err);
    *want_write = write;
    return sock_transfer(s.fd, write, buf, n, err);
}

using Clock = std::chrono::steady_clock;

// Waits for readiness of the stream's socket until `deadline` (none when
// not `limited`): 1 ready, 0 timed out, -1 failed, with *err set for both.
// REQUIRES the stream's lock not held.
int wait_ready(StreamCore &s, bool write, bool limited, Clock::time_point deadline, int *err)
{
    // Negative tells sock_wait to wait without limit.
    int ms = -1;
    if (limited) {
        // Recomputed on every wait, so all waits of one transfer share a single deadline: with 500
        // ms allowed and 320 already used, this wait gets 180.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            *err = kErrTimedOut;
            return 0;
        }
        // Clamped to the largest int, about 24.8 days.
        ms = left > 0x7fffffff ? 0x7fffffff : int(left);
    }
    sock_t h;
    {
        // The handle is taken under the lock so it matches the current fd; the wait itself runs
        // unlocked, so a close on another thread is not held up.
        std::lock_guard<std::mutex> lock(s.mu);
        h = sock_poll_handle(s.fd, err);
    }
    // sock_poll_handle has set *err.
    if (h == kNoSock)
        return -1;
    int w = sock_wait(h, write, ms, err);
    sock_poll_done(h);
    // sock_wait leaves *err alone on a time-out, so the time-out number is set here.
    if (w == 0)
        *err = kErrTimedOut;
    return w;
}

int lookup_error(const asio::error_code &ec)
{
    if (ec == asio::error::host_not_found || ec == asio::error::no_data)
        return ASYNC_ELOOKUP_NOTFOUND;
    if (ec == asio::error::host_not_found_try_again)
        return ASYNC_ELOOKUP_TIMEDOUT;
    if (ec == asio::error::no_recovery)
        return ASYNC_ELOOKUP_CONFIG;
    // Any error not recognised above counts as a bad name.
    return ASYNC_ELOOKUP_BADNAME;
}

// Copies what the dispatcher needs to start work on it: its strand and the
// engine whose objects the work may create. False when it cannot take work.
bool start_on(Disp &d, std::optional<Strand> &strand, EngineCore *&engine)
{
    std::lock_guard<std::mutex> lock(d.mu);
    // Any of these refuses new work.
    if (d.released || d.dead || !d.strand || !d.engine)
        return false;
    strand = *d.strand;
    engine = d.engine;
    return true;
}

}  // namespace

// ---- connect ----

struct ConnectOp : std::enable_shared_from_this<ConnectOp> {
    // A connect resolves the name, connects an Asio socket, then hands the released descriptor to
    // the stream; every handler runs on strand.
    std::shared_ptr<StreamCore> s;
    std::shared_ptr<Disp> d;
    Strand strand;
    // The stream's generation when the connect began; a mismatch means it was closed or
    // reconnected meanwhile.
    uint64_t gen;
    std::string host;
    int port;
    // Written only while the connect is still live.
    int *status;
    async_glue_fn fn;
    void *arg;
    std::optional<WorkToken> work;
    asio::ip::tcp::resolver resolver;
    asio::ip::tcp::socket sock;
    asio::steady_timer deadline;
    // Set by whichever ending comes first; every handler checks it and returns.
    bool done = false;

    ConnectOp(std::shared_ptr<StreamCore> s_, std::shared_ptr<Disp> d_, Strand strand_, EngineCore *e)
        : s(std::move(s_)), d(std::move(d_)), strand(std::move(strand_)), resolver(e->io), sock(e->io),
          deadline(e->io)
    {
    }

    // Makes each outstanding handler complete with an error; they then find done set and return.
    void cancel_all()
    {
        asio::error_code ec;
        resolver.cancel();
        sock.close(ec);
        deadline.cancel();
    }

    bool current()
    {
        std::lock_guard<std::mutex> lock(s->mu);
        return s->gen == gen;
    }

    // Ends the connect; the continuation runs unless `silent`.
    void finish(int st, int err, bool silent)
    {
        // Only one ending counts: the time-out and the connect result can both arrive.
        if (done)
            return;
        done = true;
        // After a successful connect the Asio socket was already released, so closing it leaves
        // the stream's descriptor open.
        cancel_all();
        // When not live, the status, both error records and the continuation are all skipped.
        bool live = current() && d->alive();
        if (live) {
            *status = st;
            s->last_error = err;
            d->set_error(err);
        }
        // Compared with the list's weak entries; the loop removes this connect and any expired
        // ones.
        std::shared_ptr<ConnectOp> keep = shared_from_this();
        {
            std::lock_guard<std::mutex> lock(d->mu);
            auto &v = d->connects;
            for (auto it = v.begin(); it != v.end();)
                it = (it->expired() || it->lock() == keep) ? v.erase(it) : it + 1;
        }
        // Called after d->mu is released, so a continuation that starts new work on the dispatcher
        // (which takes d->mu) does not deadlock.
        if (live && !silent)
            fn(arg);
        work.reset();
    }

    void start(int write_ms)
    {
        // The stream may have been closed, or the dispatcher stopped, between the post and this
        // handler.
        if (!current() || !d->alive()) {
            done = true;
            work.reset();
            return;
        }
        auto self = shared_from_this();
        // The connect is bounded by the write time-out; with 0 it has none.
        if (write_ms > 0) {
            deadline.expires_after(std::chrono::milliseconds(write_ms));
            deadline.async_wait(asio::bind_executor(strand, [self](const asio::error_code &ec) {
                // A cancelled timer completes with an error and does nothing.
                if (!ec)
                    self->finish(ASYNC_CONNECT_CANCELLED, kErrTimedOut, false);
            }));
        }
        // numeric_service takes the port text as a number with no service lookup, e.g. port 443 as
        // "443".
        resolver.async_resolve(host, std::to_string(port), asio::ip::resolver_base::numeric_service,
                               asio::bind_executor(strand, [self](const asio::error_code &ec,
                                                                  asio::ip::tcp::resolver::results_type r) {
                                   self->resolved(ec, std::move(r));
                               }));
    }

    void resolved(const asio::error_code &ec, asio::ip::tcp::resolver::results_type results)
    {
        if (done)
            return;
        // A lookup that succeeds with no addresses counts as not found.
        if (ec || results.empty()) {
            finish(ASYNC_CONNECT_LOOKUP_FAILED, ec ? lookup_error(ec) : ASYNC_ELOOKUP_NOTFOUND, false);
            return;
        }
        auto self = shared_from_this();
        // async_connect tries the addresses in order until one connects.
        asio::async_connect(sock, results,
                            asio::bind_executor(strand, [self](const asio::error_code &e, const auto &) {
                                self->connected(e);
                            }));
    }

    void connected(const asio::error_code &ec)
    {
        if (done)
            return;
        if (ec) {
            finish(ASYNC_CONNECT_SOCKET_FAILED, ec.value(), false);
            return;
        }
        asio::error_code e;
        sock.set_option(asio::ip::tcp::no_delay(true), e);
        // From here the descriptor is no longer Asio's: the stream owns it, or it is closed below.
        sock_t fd = sock.release(e);
        if (e || fd == kNoSock) {
            finish(ASYNC_CONNECT_SOCKET_FAILED, e ? e.value() : kErrBadSocket, false);
            return;
        }
        // Stream transfers rely on non-blocking calls returning kWouldBlock.
        sock_set_nonblocking(fd);
        {
            std::lock_guard<std::mutex> lock(s->mu);
            // Closed or reconnected while this connect ran: the new socket is discarded.
            if (s->gen != gen) {
                sock_close(fd);
            } else {
                s->drop_connection_locked();
                s->fd = fd;
            }
        }
        // Reached even when the socket was discarded; finish then finds the connect no longer
        // current and reports nothing.
        finish(ASYNC_CONNECT_OK, 0, false);
    }
};

// Collects the live connects under mu, then finishes them outside it, since finish takes mu
// itself; they end silently, without their continuations.
void Disp::abandon_connects()
{
    std::vector<std::shared_ptr<ConnectOp>> ops;
    {
        std::lock_guard<std::mutex> lock(mu);
        for (auto &w : connects)
            if (auto op = w.lock())
                ops.push_back(op);
    }
    // On this dispatcher's strand, like every handler of these connects.
    for (auto &op : ops)
        if (op->strand == *strand)
            op->finish(ASYNC_CONNECT_CANCELLED, kErrTimedOut, true);
}

// ---- reads and writes on a dispatcher ----

namespace {

// One asynchronous read or write: step transfers until it can finish or would block, then waits on
// the stream's waiter, and ready resumes it.
struct IoOp : std::enable_shared_from_this<IoOp> {
    std::shared_ptr<StreamCore> s;
    std::shared_ptr<Disp> d;
    Strand strand;
    uint64_t gen = 0;
    bool write = false;
    char *buf = nullptr;
    int len = 0;      // bytes to write, or room to read into
    int minimum = 0;  // reads: return once this many are in
    // Bytes moved so far; the next transfer starts at buf + got.
    int got = 0;
    int *result = nullptr;
    async_glue_fn fn = nullptr;
    void *arg = nullptr;
    std::optional<WorkToken> work;
    std::optional<asio::steady_timer> deadline;
    bool done = false;
    // Set by the time-out handler just before it finishes the operation.
    bool timed_out = false;

    IoOp(Strand st) : strand(std::move(st)) {}

    void finish(int value, int err)
    {
        // Only one ending counts: the timer and the readiness wait can both complete.
        if (done)
            return;
        done = true;
        if (deadline)
            deadline->cancel();
        bool live;
        {
            // The generation check and the error record happen together under the stream's lock.
            std::lock_guard<std::mutex> lock(s->mu);
            live = s->gen == gen;
            if (live && err)
                s->last_error = err;
        }
        live = live && d->alive();
        if (live) {
            if (err)
                d->set_error(err);
            *result = value;
            // Runs on the strand with no lock held.
            fn(arg);
        }
        work.reset();
    }

    // Ends without writing the result or calling the continuation, for a stream closed or
    // reconnected under the operation.
    void abandon()
    {
        done = true;
        if (deadline)
            deadline->cancel();
        work.reset();
    }

    void step()
    {
        if (done)
            return;
        for (;;) {
            // Reset on each pass, since TLS may ask for the other readiness.
            bool want_write = write;
            int err = 0;
            int r;
            {
                std::lock_guard<std::mutex> lock(s->mu);
                // Checked under the same lock as the transfer, so a close cannot slip in between.
                if (s->gen != gen) {
                    abandon();
                    return;
                }
                // With len 100 and got 40, this asks for 60 bytes at buf + 40.
                r = transfer_locked(*s, write, buf + got, len - got, &want_write, &err);
                if (r == kWouldBlock) {
                    // Without a waiter (detached or dropped) nothing would ever resume the
                    // operation, so it fails.
                    if (!s->waiter) {
                        err = HOSTKIT_ENOTCONN;
                        r = kFailed;
                    } else {
                        auto self = shared_from_this();
                        // The wait is queued under the stream's lock; its handler runs later on
                        // the strand.
                        s->waiter->async_wait(want_write ? asio::socket_base::wait_write
                                                         : asio::socket_base::wait_read,
                                              asio::bind_executor(strand, [self](const asio::error_code &ec) {
                                                  self->ready(ec);
                                              }));
                        return;
                    }
                }
            }
            if (r == kFailed) {
                finish(ASYNC_IO_FAILED, err);
                return;
            }
            if (r == 0) {  // end of stream (reads only: writes of 0 bytes never get here)
                // Bytes read before the end are delivered as a count; a later read that gets
                // nothing reports ASYNC_IO_CLOSED.
                if (got > 0)
                    finish(got, 0);
                else
                    finish(ASYNC_IO_CLOSED, 0);
                return;
            }
            got += r;
            // Writes end only when every byte is out; reads end at minimum, e.g. room 4096 and
            // minimum 1 finish on a first chunk of 300.
            if ((write && got >= len) || (!write && got >= minimum)) {
                finish(got, 0);
                return;
            }
        }
    }

    void ready(const asio::error_code &ec)
    {
        if (done)
            return;
        if (timed_out) {
            finish(ASYNC_IO_FAILED, kErrTimedOut);
            return;
        }
        if (ec) {
            // Cancelled by drop_waiter_locked, i.e. the stream was closed or its waiter dropped.
            if (ec == asio::error::operation_aborted) {
                abandon();  // closed under us
                return;
            }
            finish(ASYNC_IO_FAILED, ec.value());
            return;
        }
        // The socket is ready: transfer again.
        step();
    }

    void arm(int ms)
    {
        // A time-out of 0 leaves the operation unbounded.
        if (ms <= 0)
            return;
        auto self = shared_from_this();
        deadline->expires_after(std::chrono::milliseconds(ms));
        deadline->async_wait(asio::bind_executor(strand, [self](const asio::error_code &ec) {
            // A cancel by finish or abandon completes with an error and is ignored.
            if (ec || self->done)
                return;
            // Ends this operation alone: the stream's waiter is shared with
            // the other direction, and cancelling it would abandon a write
            // in flight whose callback then never runs. The wait this
            // operation left behind finds it done when it fires.
            self->timed_out = true;
            self->finish(ASYNC_IO_FAILED, kErrTimedOut);
        }));
    }
};

int start_io(async_stream *stream, bool write, void *buf, int len, int minimum, int *result, GDisp *disp,
             async_glue_fn fn, void *arg)
{
    if (!stream || !disp || !fn || !result || !buf || len < 0 || minimum < 0)
        return -1;
    std::shared_ptr<StreamCore> s = stream->s;
    std::shared_ptr<Disp> d = disp->d;
    std::optional<Strand> strand;
    EngineCore *e = nullptr;
    if (!start_on(*d, strand, e))
        return -1;
    auto op = std::make_shared<IoOp>(*strand);
    op->s = s;
    op->d = d;
    op->write = write;
    op->buf = static_cast<char *>(buf);
    op->len = len;
    // A minimum above the room is capped: room 10 with minimum 50 reads at most 10 and finishes
    // there.
    op->minimum = minimum > len ? len : minimum;
    op->result = result;
    op->fn = fn;
    op->arg = arg;
    int ms;
    {
        std::lock_guard<std::mutex> lock(s->mu);
        // Nothing has been started yet, so dropping op here leaves no work behind.
        if (s->fd == kNoSock)
            return -1;
        // Readiness is awaited on this dispatcher's engine.
        if (s->engine != e) {
            // A waiter on another engine, or none, is replaced; dropping it first gives the
            // descriptor back from the old one.
            s->drop_waiter_locked();
            asio::error_code ec;
            s->waiter.emplace(e->io);
            // The protocol is built from the socket's own family; assign adopts the existing
            // descriptor, which drop_waiter_locked later releases without closing.
            s->waiter->assign(Waiter::protocol_type(sock_family(s->fd), 0), s->fd, ec);
            if (ec) {
                s->waiter.reset();
                return -1;
            }
            s->engine = e;
        }
        // Copied under the same lock as the fd check, so a close after this point abandons the
        // operation.
        op->gen = s->gen;
        // Taken now: a time-out changed later does not affect this operation.
        ms = write ? s->write_ms : s->read_ms;
    }
    if (!register_stream(e, s))
        return -1;
    op->deadline.emplace(e->io);
    op->work.emplace(WorkToken::acquire(d));
    // Started on the strand, so that every touch of the operation happens
    // there, whoever called.
    asio::post(*strand, [op, ms] {
        // The timer is armed first, so it covers the whole operation, waits included.
        op->arm(ms);
        op->step();
    });
    return 0;
}

}  // namespace

// ---- slots ----

async_stream *stream_new()
{
    // The context comes with a reference, given back if the allocation fails and otherwise held by
    // the stream until ~StreamCore.
    TlsContext *tls = default_tls();
    if (!tls)
        return nullptr;
    auto *stream = mem_new<async_stream>();
    if (!stream) {
        tls_context_unref(tls);
        return nullptr;
    }
    stream->s = std::make_shared<StreamCore>();
    stream->s->tls = tls;
    return stream;
}

async_stream *stream_wrap(int sock)
{
    sock_t fd = sock_from_int(sock);
    // Anything that is not a stream socket is refused before any allocation.
    if (!sock_is_stream(fd))
        return nullptr;
    async_stream *stream = stream_new();
    if (!stream)
        return nullptr;
    // The stream now owns the socket: closing the stream closes it.
    sock_set_nonblocking(fd);
    stream->s->fd = fd;
    return stream;
}

int stream_close(async_stream *stream, int free_it)
{
    if (!stream)
        return -1;
    std::shared_ptr<StreamCore> s = stream->s;
    std::shared_ptr<ConnectOp> op;
    {
        std::lock_guard<std::mutex> lock(s->mu);
        // Every pending read, write and connect of the old generation is abandoned without its
        // continuation.
        ++s->gen;
        s->drop_connection_locked();
        // Taken under the lock, acted on outside it and on the connect's strand.
        op = s->connecting.lock();
        s->connecting.reset();
    }
    // The connect's own objects are touched only on its strand.
    if (op)
        asio::post(op->strand, [op] {
            // finish may already have run there; unlike finish, this ends the connect silently and
            // leaves its list entry, which expires once the handlers drop it.
            if (!op->done) {
                op->done = true;
                op->cancel_all();
                op->work.reset();
            }
        });
    // Only the handle goes; the core lives on while operations still hold it.
    if (free_it)
        mem_delete(stream);
    return 0;
}

int stream_read_timeout(async_stream *stream, int32_t ms)
{
    // 0 means no limit; negative values are refused.
    if (!stream || ms < 0)
        return -1;
    std::lock_guard<std::mutex> lock(stream->s->mu);
    stream->s->read_ms = ms;
    return 0;
}

int stream_write_timeout(async_stream *stream, int32_t ms)
{
    if (!stream || ms < 0)
        return -1;
    std::lock_guard<std::mutex> lock(stream->s->mu);
    stream->s->write_ms = ms;
    return 0;
}

int stream_connect(async_stream *stream, const char *host, int hostlen, int port, int *status, GDisp *disp,
                   async_glue_fn fn, void *arg)
{
    // hostlen 0 passes here and is rejected on the strand as a bad name, so the continuation still
    // reports it.
    if (!stream || !host || hostlen < 0 || port <= 0 || port > 65535 || !status || !disp || !fn)
        return -1;
    std::shared_ptr<StreamCore> s = stream->s;
    std::shared_ptr<Disp> d = disp->d;
    std::optional<Strand> strand;
    EngineCore *e = nullptr;
    if (!start_on(*d, strand, e))
        return -1;
    auto op = std::make_shared<ConnectOp>(s, d, *strand, e);
    op->host.assign(host, size_t(hostlen));
    op->port = port;
    op->status = status;
    op->fn = fn;
    op->arg = arg;
    int write_ms;
    {
        std::lock_guard<std::mutex> lock(s->mu);
        // A later stream_tls_start uses the TLS context of the engine this connect runs on.
        s->use_tls_of(e);
        // A connect replaces whatever the stream held.
        ++s->gen;
        s->drop_connection_locked();
        op->gen = s->gen;
        // Lets stream_close find and stop this connect.
        s->connecting = op;
        write_ms = s->write_ms;
    }
    {
        std::lock_guard<std::mutex> lock(d->mu);
        d->connects.push_back(op);
        // The list entry and the work token are taken together under the dispatcher's lock.
        op->work.emplace(WorkToken(d));
    }
    // Empty, longer than 255 bytes, or holding a space, tab, CR, LF or NUL (the length 5 keeps the
    // NUL in the set); "example.com\n" is refused.
    bool bad_name = hostlen == 0 || hostlen > 255 || op->host.find_first_of(std::string(" \t\r\n\0", 5)) !=
                                                          std::string::npos;
    // Even a bad name is reported through the continuation on the strand, not by a -1 return.
    asio::post(op->strand, [op, write_ms, bad_name] {
        if (bad_name)
            op->finish(ASYNC_CONNECT_LOOKUP_FAILED, ASYNC_ELOOKUP_BADNAME, false);
        else
            op->start(write_ms);
    });
    return 0;
}

int stream_write_async(async_stream *stream, const void *buf, int len, int *result, GDisp *disp,
                       async_glue_fn fn, void *arg)
{
    // minimum equal to len: the write ends only when all bytes are sent.
    return start_io(stream, true, const_cast<void *>(buf), len, len, result, disp, fn, arg);
}

int stream_read_async(async_stream *stream, void *buf, int room, int minimum, int *result, GDisp *disp,
                      async_glue_fn fn, void *arg)
{
    if (room <= 0)
        return -1;
    // A minimum of 0 becomes 1, so a read never finishes empty-handed except at the end of the
    // stream.
    return start_io(stream, false, buf, room, minimum < 1 ? 1 : minimum, result, disp, fn, arg);
}

namespace {

// The synchronous transfer loop of slots 30 and 31.
int transfer_sync(async_stream *stream, bool write, char *buf, int len)
{
    if (!stream || !buf || len < 0)
        return ASYNC_IO_FAILED;
    StreamCore &s = *stream->s;
    int ms;
    {
        std::lock_guard<std::mutex> lock(s.mu);
        ms = write ? s.write_ms : s.read_ms;
    }
    // A zero-length transfer returns 0 without touching the socket, even on an unconnected stream.
    if (len == 0)
        return 0;
    // Computed even for ms 0; it is then never consulted, since wait_ready gets limited false.
    auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    int done = 0;
    for (;;) {
        bool want_write = write;
        int err = 0;
        int r;
        {
            std::lock_guard<std::mutex> lock(s.mu);
            // The lock covers one transfer only; it is released before any wait so that a close
            // can proceed.
            r = transfer_locked(s, write, buf + done, len - done, &want_write, &err);
        }
        if (r == kFailed) {
            s.last_error = err;
            return ASYNC_IO_FAILED;
        }
        if (r == 0 && !write)
            return ASYNC_IO_CLOSED;
        if (r > 0) {
            done += r;
            // Reads return the first chunk; writes loop until every byte is sent.
            if (!write || done == len)
                return done;
            continue;
        }
        // want_write came from the transfer, so a TLS read may wait for writability; a time-out
        // records kErrTimedOut.
        if (wait_ready(s, want_write, ms > 0, deadline, &err) <= 0) {
            s.last_error = err;
            return ASYNC_IO_FAILED;
        }
    }
}

}  // namespace

int stream_write(async_stream *stream, const void *buf, int len)
{
    return transfer_sync(stream, true, static_cast<char *>(const_cast<void *>(buf)), len);
}

int stream_read(async_stream *stream, void *buf, int room)
{
    if (room <= 0)
        return ASYNC_IO_FAILED;
    return transfer_sync(stream, false, static_cast<char *>(buf), room);
}

int stream_hook(async_stream *, int)
{
    // Nothing to adjust: hostkit's streams are ready for use as soon as the
    // wrap or the handshake returns.
    return 0;
}

// Returns 1 once the handshake completes, 0 otherwise with last_error set; the second argument is
// not used.
int stream_tls_start(async_stream *stream, int, const char *host)
{
    if (!stream || !host)
        return 0;
    StreamCore &s = *stream->s;
    int ms;
    {
        std::lock_guard<std::mutex> lock(s.mu);
        if (s.fd == kNoSock || s.ssl || !s.tls) {
            // HOSTKIT_ETLS when TLS is already on; HOSTKIT_ENOTCONN for no socket or no context.
            s.last_error = s.ssl ? HOSTKIT_ETLS : HOSTKIT_ENOTCONN;
            return 0;
        }
        int err = 0;
        s.ssl = tls_session_new(s.tls, s.fd, host, &err);
        if (!s.ssl) {
            s.last_error = err;
            return 0;
        }
        // The larger time-out bounds the handshake: read 3000 and write 5000 give 5000; both 0
        // give no limit.
        ms = s.read_ms > s.write_ms ? s.read_ms : s.write_ms;
    }
    auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        int err = 0;
        bool want_write = false;
        {
            std::lock_guard<std::mutex> lock(s.mu);
            // stream_close frees the session through drop_connection_locked.
            if (!s.ssl)
                return 0;  // closed meanwhile
            // One handshake step under the lock; any result other than 1 or kFailed means wait for
            // the readiness it named.
            int r = tls_handshake(s.ssl, &want_write, &err);
            if (r == 1)
                return 1;
            if (r == kFailed) {
                tls_session_free(s.ssl);
                s.ssl = nullptr;
                s.last_error = err;
                return 0;
            }
        }
        // On a time-out or wait failure the session is freed but the socket kept, leaving a plain
        // stream.
        if (wait_ready(s, want_write, ms > 0, deadline, &err) <= 0) {
            std::lock_guard<std::mutex> lock(s.mu);
            if (s.ssl) {
                tls_session_free(s.ssl);
                s.ssl = nullptr;
            }
            s.last_error = err;
            return 0;
        }
    }
}

int stream_error(async_stream *stream)
{
    return stream ? stream->s->last_error.load() : 0;
}

const char *error_text(void *, int error)
{
    // hostkit's own codes first; any other number is taken as a platform error.
    switch (error) {
    case 0:
        return "No error";
    case ASYNC_ELOOKUP_CONFIG:
        return "DNS configuration error";
    case ASYNC_ELOOKUP_TIMEDOUT:
        return "Domain name lookup timed out";
    case ASYNC_ELOOKUP_NOTFOUND:
        return "Domain name not found";
    case ASYNC_ELOOKUP_BADNAME:
        return "Bad domain name request";
    case HOSTKIT_ETLS:
        return "TLS failure";
    case HOSTKIT_ETLS_VERIFY:
        return "Server certificate did not verify";
    case HOSTKIT_ENOTCONN:
        return "Stream not connected";
    default:
        break;
    }
    const char *t = sock_error_text(error);
    // Platform numbers with no text, and negative ones, fall back to this.
    return t ? t : "Unknown error";
}

}  // namespace hostkit
