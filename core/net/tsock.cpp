// Blocking TCP client sockets with whole-second deadlines, written once over
// the platform shim.
#include "vexcore/tsock.h"

#include <atomic>
#include <climits>
#include <cstdio>

#include "net/tsock_internal.h"
#include "net/tsock_reply.h"
#include "net/tsock_shim.h"
#include "vex_assert.h"
#include "vex_clock.h"

namespace {

// Provides blocking IPv4 TCP client calls over the platform shim. Sockets created here are
// non-blocking, and each connect, receive or send that would block waits in tsock_wait until an
// absolute deadline on vex_clock_now's scale; 0 means no deadline. tsock_connectbyname resolves
// the name through the resolver in g_resolver, or the system lookup, and tries the addresses in
// order; tsock_nametoaddr formats the first address. Time-outs are reported through the shim's
// error number, which tsock_errorstr turns into text.
std::atomic<tsock_resolver> g_resolver{nullptr};

int tsock_lookup(const char *host, tsock_addrlist *out)
{
    // The acquire load pairs with the exchange in tsock_set_resolver, so a resolver installed on
    // another thread is seen in full; null selects the system lookup.
    tsock_resolver r = g_resolver.load(std::memory_order_acquire);
    return r ? r(host, out) : tsock_sys_resolve(host, out);
}

// Waits for `s` alone until `deadline`. Returns positive when ready, 0 on
// time-out (also when the deadline had already passed, or passed during an
// interrupted wait), -1 on failure.
int tsock_wait(intptr_t s, tsock_wait_for what, int64_t deadline)
{
    // The remaining time is recomputed on each pass, so an interrupted wait resumes with what is
    // left. Example: with deadline 100 and now 97 it waits 3 seconds; interrupted at 99, it waits
    // 1 more.
    for (;;) {
        int64_t seconds = -1;
        if (deadline != 0) {
            int64_t now = vex_clock_now();
            if (now >= deadline)
                return 0;
            seconds = deadline - now;
        }
        int r = tsock_sys_wait(s, what, seconds);
        if (r != -1)
            return r;
        if (tsock_sys_errclass() != TSOCK_ERR_RETRY)
            return -1;
    }
}

// The outcome for one address: fatal stops the whole connect, timed_out ends it with
// TSOCK_ETIMEDOUT, and failed moves on to the next address.
enum class tsock_attempt { connected, failed, timed_out, fatal };

// Connects a new socket to one address and stores it in *out only on success. A socket that cannot
// be made non-blocking is fatal; one that cannot be created counts only as this address failing.
tsock_attempt tsock_connect_one(const uint8_t addr[4], uint16_t port, int64_t deadline,
                                intptr_t *out)
{
    intptr_t s = tsock_sys_socket();
    if (s == -1)
        return tsock_attempt::failed;
    if (tsock_sys_set_nonblocking(s) != 0) {
        tsock_sys_close(s);
        return tsock_attempt::fatal;
    }
    for (;;) {
        // TSOCK_ERR_RETRY repeats the connect at once, and TSOCK_ERR_ISCONN, a connect already
        // completed, counts as success.
        if (tsock_sys_connect(s, addr, port) == 0) {
            *out = s;
            return tsock_attempt::connected;
        }
        switch (tsock_sys_errclass()) {
        case TSOCK_ERR_ISCONN:
            *out = s;
            return tsock_attempt::connected;
        case TSOCK_ERR_RETRY:
            continue;
        case TSOCK_ERR_WOULDBLOCK: {
            int w = tsock_wait(s, TSOCK_WAIT_CONNECT, deadline);
            if (w > 0) {
                // Readiness alone does not say whether the handshake
                // succeeded; the shim asks the socket for its verdict.
                if (tsock_sys_connect_result(s) == 0) {
                    *out = s;
                    return tsock_attempt::connected;
                }
                // A failed handshake here, or a failed wait below, closes the socket and counts as
                // this address failing.
                break;
            }
            if (w == 0) {
                tsock_sys_close(s);
                return tsock_attempt::timed_out;
            }
            break;
        }
        case TSOCK_ERR_OTHER:
            break;
        }
        tsock_sys_close(s);
        return tsock_attempt::failed;
    }
}

}  // namespace

// Installs `resolver` and returns the previous one; the acq_rel exchange makes it visible to
// tsock_lookup's acquire load.
tsock_resolver tsock_set_resolver(tsock_resolver resolver)
{
    return g_resolver.exchange(resolver, std::memory_order_acq_rel);
}

// `err` may be null. Returns the connected socket, or -1 with *err set to one of these: the
// lookup's code; TSOCK_EINVAL without an IPv4 answer; TSOCK_ETIMEDOUT when the deadline ran out;
// TSOCK_ESYSTEM otherwise, with the cause in the system error number.
extern "C" VEXCORE_API intptr_t tsock_connectbyname(const char *host, uint16_t port,
                                                    int64_t deadline, int *err)
{
    int scratch;
    if (!err)
        err = &scratch;
    tsock_addrlist list;
    *err = TSOCK_OK;
    int rc = host ? tsock_lookup(host, &list) : TSOCK_ENOTFOUND;
    if (rc != 0) {
        *err = rc;
        return -1;
    }
    // Only IPv4 is tried; a name with only IPv6 or other answers, or none at all, gives
    // TSOCK_EINVAL.
    if (list.addr_len != 4) {
        *err = TSOCK_EINVAL;
        return -1;
    }
    // Stands unless an address accepts or one times out.
    *err = TSOCK_ESYSTEM;
    for (std::size_t i = 0; i < list.count; ++i) {
        intptr_t s = -1;
        switch (tsock_connect_one(list.addr[i], port, deadline, &s)) {
        case tsock_attempt::connected:
            *err = TSOCK_OK;
            return s;
        case tsock_attempt::timed_out:
            // The deadline is spent: another address could only time out too.
            *err = TSOCK_ETIMEDOUT;
            return -1;
        case tsock_attempt::fatal:
            return -1;
        case tsock_attempt::failed:
            break;
        }
    }
    return -1;
}

extern "C" VEXCORE_API int tsock_nametoaddr(const char *host, char *buf, size_t bufsize)
{
    tsock_addrlist list;
    int rc = host ? tsock_lookup(host, &list) : TSOCK_ENOTFOUND;
    if (rc != 0)
        return rc;
    if (list.addr_len != 4 || list.count == 0)
        return TSOCK_EINVAL;
    const uint8_t *a = list.addr[0];
    int n = std::snprintf(buf, bufsize, "%d.%d.%d.%d", a[0], a[1], a[2], a[3]);
    if (n < 0 || static_cast<size_t>(n) >= bufsize) {
        tsock_sys_set_errno(TSOCK_ERRNO_NOSPACE);
        return -1;
    }
    return 0;
}

// Repeats interrupted receives and waits through would-block until the deadline. Returns the
// receive's count, or -1; after a time-out the library's time-out error number is set.
extern "C" VEXCORE_API ptrdiff_t tsock_read(intptr_t sock, void *buf, size_t len,
                                            int64_t deadline)
{
    for (;;) {
        ptrdiff_t n = tsock_sys_recv(sock, buf, len);
        if (n >= 0)
            return n;
        switch (tsock_sys_errclass()) {
        case TSOCK_ERR_RETRY:
            continue;
        case TSOCK_ERR_WOULDBLOCK: {
            int w = tsock_wait(sock, TSOCK_WAIT_READ, deadline);
            if (w > 0)
                continue;
            if (w == 0)
                tsock_sys_set_errno(TSOCK_ERRNO_TIMEDOUT);
            return -1;
        }
        default:
            return -1;
        }
    }
}

ptrdiff_t tsock_read_reply(intptr_t sock, void *buf, size_t len, int64_t deadline)
{
    // A failed wait returns -1 with the wait's own error number; a time-out sets the same number
    // as tsock_read.
    int w = tsock_wait(sock, TSOCK_WAIT_READ, deadline);
    if (w == 0)
        tsock_sys_set_errno(TSOCK_ERRNO_TIMEDOUT);
    if (w <= 0)
        return -1;
    return tsock_read(sock, buf, len, deadline);
}

// Sends until all of `len` is written. A partial send followed by a failure or time-out returns
// the bytes already sent, so -1 comes only when nothing was sent. Example: 100 bytes with 60 sent
// and then a time-out return 60. A send of 0 stops the loop.
extern "C" VEXCORE_API ptrdiff_t tsock_write(intptr_t sock, const void *buf, size_t len,
                                             int64_t deadline)
{
    const char *p = static_cast<const char *>(buf);
    size_t left = len;
    ptrdiff_t count = 0;
    ptrdiff_t last;
    for (;;) {
        last = tsock_sys_send(sock, p, left);
        if (last >= 0) {
            if (static_cast<size_t>(last) == left)
                return count + last;
            if (last == 0)
                break;
            p += last;
            left -= static_cast<size_t>(last);
            count += last;
            continue;
        }
        tsock_errclass c = tsock_sys_errclass();
        if (c == TSOCK_ERR_RETRY)
            continue;
        if (c != TSOCK_ERR_WOULDBLOCK)
            break;
        int w = tsock_wait(sock, TSOCK_WAIT_WRITE, deadline);
        if (w > 0)
            continue;
        if (w == 0)
            tsock_sys_set_errno(TSOCK_ERRNO_TIMEDOUT);
        last = -1;
        break;
    }
    return count > 0 ? count : last;
}

extern "C" VEXCORE_API const char *tsock_errorstr(void *i18n_reserved, int code)
{
    VEX_ASSERT_AT(i18n_reserved == nullptr, "i18n_reserved == (void *)0", "tsock", 359);
    switch (code) {
    case TSOCK_OK:
        return "";
    case TSOCK_ENOTFOUND:
        return "Host not found";
    case TSOCK_ENOADDR:
        return "No address for host";
    case TSOCK_ENORECOVERY:
        return "Unrecoverable host lookup failure";
    case TSOCK_ETRYAGAIN:
        return "Temporary host lookup failure";
    case TSOCK_EINVAL:
        return "Invalid host lookup parameter";
    case TSOCK_ETIMEDOUT:
        return "Connect to host timed out";
    // The text depends on the current system error number, so it is read before another socket
    // call can change it.
    case TSOCK_ESYSTEM: {
        int e = tsock_sys_errno();
        // 145 is this library's number, not the platform's: the system's
        // text for it would be another error's (on Windows, "directory not
        // empty").
        if (e == TSOCK_ERRNO_TIMEDOUT)
            return "Connection timed out";
        // Per-thread buffer: the returned text stays valid until the same thread asks again.
        thread_local char text[256];
        const char *s = tsock_sys_strerror(e, text, sizeof text);
        return s ? s : "Unknown error";
    }
    default:
        return "Unknown error";
    }
}
