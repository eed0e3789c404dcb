// The exchange on a connection: the connect's outcome, TLS, the bind,
// writing requests, reading and framing responses, and moving on to the
// next host when anything fails.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "lpool_internal.h"
#include "net/tsock_reply.h"
#include "net/tsock_shim.h"
#include "vex_log.h"
#include "vexcore/ldapasn.h"
#include "vexcore/tsock.h"

namespace {

// A synchronous transfer on a stream (a connection first made for an
// asynchronous operation) keeps to the operation's deadline: the stream's
// own time-outs are the asynchronous road's backstop, and a hung server
// would otherwise hold a synchronous caller for all of them. They are set
// back when the transfer is done, for the next asynchronous user.
class StreamDeadline {
public:
    // The clock is read in seconds, as the multiplication by 1000 shows. With 5 s left, both
    // time-outs become 5000 ms. A deadline already passed gives 1 ms rather than 0. With no
    // deadline, 30 s gives exactly the 30000 ms cap.
    StreamDeadline(lpool_action *act, async_stream *stream) : glue_(act->glue), stream_(stream)
    {
        int64_t left = act->deadline ? act->deadline - vex_clock_now() : kStreamTimeoutMs / 1000;
        int32_t ms = left <= 0 ? 1 : static_cast<int32_t>(std::min<int64_t>(left * 1000, kStreamTimeoutMs));
        glue_->read_timeout(stream_, ms);
        glue_->write_timeout(stream_, ms);
    }
    // Runs when the guard's scope ends, whatever the transfer's outcome, so the next asynchronous
    // user finds the stream's usual 30000 ms again.
    ~StreamDeadline()
    {
        glue_->read_timeout(stream_, kStreamTimeoutMs);
        glue_->write_timeout(stream_, kStreamTimeoutMs);
    }
    StreamDeadline(const StreamDeadline &) = delete;
    StreamDeadline &operator=(const StreamDeadline &) = delete;

private:
    static constexpr int32_t kStreamTimeoutMs = 30000;  // as lpool_act_connect sets them
    async_glue *glue_;
    async_stream *stream_;
};

// A step the socket context refused to start fails like a step that ran:
// the machine hears of it on the dispatcher, never inside this call.
void io_not_started(lpool_action *act)
{
    // The state that follows reads ASYNC_IO_FAILED as it would a failed transfer, e.g. read_done
    // drops the connection and retries.
    act->ret = ASYNC_IO_FAILED;
    act->glue->schedule(act->pgd, lpool_step_fn, act);
}

// Text for a lookup failure number, as connect_done uses it for CONNECT_LOOKUP; any number outside
// -5..-2 reads as unknown.
const char *lookup_text(int code)
{
    switch (code) {
    case -5: return "Bad domain name request";
    case -4: return "Domain name not found";
    case -3: return "Domain name lookup timed out";
    case -2: return "DNS configuration error";
    default: return "Unknown error";
    }
}

// Only failures reach this word, since connect_done calls it after ret != CONNECT_OK.
const char *connect_word(int status)
{
    switch (status) {
    case CONNECT_CANCELLED: return "cancelled";
    case CONNECT_LOOKUP: return "dns failure";
    case CONNECT_SOCKET: return "socket error";
    default: return "unknown error";
    }
}

// A bind arms its own time-out; a request keeps the one already running
// (its bind's, or its connect's), so that the operation's time is counted
// from there.
void write_request(lpool_action *act, size_t len, bool rearm)
{
    lpool_conn *conn = act->conn;
    // With a dispatcher the write finishes later through lpool_step_fn, with its byte count or
    // error in act->ret. Without one, act->ret holds the count, or -1 with sys_error set, when
    // this returns.
    if (act->pgd) {
        if (!lpool_conn_ensure_handle(act)) {
            io_not_started(act);
            return;
        }
        // rearm is true only from lpool_act_bind. With a timer already running, the handle gets
        // the operation's cookie before the new timer; otherwise the handle is attached to the
        // dispatcher first.
        if (rearm || !act->timer_set) {
            if (act->timer_set)
                act->glue->cookie(conn->handle, act->cookie);
            else
                act->glue->attach(act->pgd, conn->handle);
            // CFG_TIMEOUT is taken in seconds and the timer in milliseconds: a word of 10 arms
            // 10000 ms. When it fires, the connection is kept from the pool and timer_set is
            // cleared, so lpool_act_retry leaves the timer alone.
            act->glue->timer(conn->handle, lpool_config_word(act->ppool, CFG_TIMEOUT) * 1000,
                             [](void *a) {
                                 auto *op = static_cast<lpool_action *>(a);
                                 if (op->conn)
                                     op->conn->reusable = false;
                                 op->timer_set = false;
                                 op->glue->cookie(op->pgd, op->cookie);
                             },
                             act);
            act->timer_set = true;
        }
        // A non-zero return means the write never started; the machine still hears of it through
        // io_not_started.
        if (act->glue->write_async(conn->stream, conn->buf, static_cast<int>(len), &act->ret, act->pgd,
                                   lpool_step_fn, act) != 0)
            io_not_started(act);
        return;
    }
    ptrdiff_t n = 0;
    // A connection with a stream goes through the glue under StreamDeadline; a plain socket write
    // takes the operation's deadline itself.
    if (conn->stream) {
        StreamDeadline bound(act, conn->stream);
        n = act->glue->write(conn->stream, conn->buf, static_cast<int>(len));
    } else {
        n = tsock_write(conn->sock, conn->buf, len, act->deadline);
    }
    if (n < 0 || static_cast<size_t>(n) != len) {
        // A short write leaves half a request on the wire: the connection is lost.
        act->sys_error = n < 0 ? tsock_sys_errno() : EPIPE;
        act->ret = -1;
    } else {
        act->ret = static_cast<int>(n);
    }
}

// A deadline of 0 means none, so it never passes.
bool deadline_passed(const lpool_action *act) { return act->deadline != 0 && vex_clock_now() >= act->deadline; }

// Retries on the next host; with none left the state moves on by two and
// the failure code is what the caller sees.
bool retry_or_fail(lpool_action *act, int code)
{
    // 0 means a connect to the next host was started; the machine goes on at once only when
    // synchronous, where that connect has already run. From states 3, 7 or 11, the +2 lands in 5,
    // 9 or 13.
    if (lpool_act_retry(act) == 0)
        return went_on(act);
    lpool_act_fail_code(act, code);
    act->state += 2;
    return true;
}

// A read that returned: frames the message in the buffer.
bool read_done(lpool_action *act)
{
    lpool_conn *conn = act->conn;
    // Either failure drops the connection and any bytes held for it.
    if (act->ret == ASYNC_IO_FAILED || act->ret == ASYNC_IO_CLOSED) {
        conn->reusable = false;
        conn->held = 0;
        int errnum = 0;
        const char *text = lpool_act_errtext(act, &errnum);
        vex_log(act->log, LOGCX_ERR, "(ldap 0x%p 0x%p) read failed with ASock error: %s (%d)\n",
                static_cast<void *>(act), static_cast<void *>(conn), text, errnum);
        // A time-out, from the socket or the operation's own deadline, is reported as
        // LPOOL_ETIMEOUT; anything else as LPOOL_ESERVER.
        bool timed_out = errnum == TSOCK_ERRNO_TIMEDOUT || deadline_passed(act);
        return retry_or_fail(act, timed_out ? LPOOL_ETIMEOUT : LPOOL_ESERVER);
    }
    LPOOL_ASSERT(act->ret >= 0, "act->ret >= 0");
    // held counts bytes kept in front of this read, so have is the message so far: 2048 held plus
    // 2956 just read gives 5004.
    uint32_t have = static_cast<uint32_t>(act->ret) + conn->held;
    conn->held = 0;
    if (have < 12) {
        vex_log(act->log, LOGCX_ERR, "(ldap 0x%p 0x%p) read result too short: %d\n", static_cast<void *>(act),
                static_cast<void *>(conn), static_cast<int>(have));
        conn->reusable = false;
        return retry_or_fail(act, LPOOL_ESERVER);
    }
    ldapasn_ctx ctx;
    ldapasn_init(&ctx, conn->buf, have);
    ctx.errmsg = nullptr;
    uint32_t len = 0;
    int hdr = 0;
    int err = 0;
    // Peeks the outer tag and length without consuming: hdr is the size of the tag and length
    // bytes, len the content length.
    int rc = ldapasn_TLpeek(&ctx, 0x30, nullptr, &len, &hdr, &err);
    // Compared before the header is added, so the sum cannot wrap.
    if (rc == 0 && len > LPOOL_MAX_MESSAGE) {
        rc = -3;
        ctx.errmsg = "announced length too large";
    }
    if (rc != 0) {
        vex_log(act->log, LOGCX_ERR, "(ldap 0x%p 0x%p) req %d response header didn't parse: %s (%d)\n",
                static_cast<void *>(act), static_cast<void *>(conn), conn->msgid,
                ctx.errmsg ? ctx.errmsg : "", rc);
        lpool_hexdump(act->log, conn->buf, have);
        ldapasn_dump(act->log, LOGCX_ERR, '<', conn->buf, have);
        conn->reusable = false;
        return retry_or_fail(act, LPOOL_EDECODING);
    }
    // The whole framed message: a 4-byte header and 5000 bytes of content give 5004. That outgrows
    // a 2048-byte buffer, which is then grown to exactly 5004.
    conn->msglen = static_cast<uint32_t>(hdr) + len;
    if (conn->msglen > conn->bufsize) {
        auto *grown = static_cast<unsigned char *>(vex_realloc(conn->mem, conn->buf, conn->msglen));
        // Out of memory ends the operation with LPOOL_ENOMEM at once, without trying another host.
        if (!grown) {
            vex_log(act->log, LOGCX_ERR, "(ldap 0x%p 0x%p) insufficient memory for LDAP data size %d\n",
                    static_cast<void *>(act), static_cast<void *>(conn), static_cast<int>(conn->msglen));
            conn->reusable = false;
            lpool_act_fail_code(act, LPOOL_ENOMEM);
            lpool_act_complete(act);
            return false;
        }
        conn->buf = grown;
        conn->bufsize = conn->msglen;
    }
    // Only part of the message is in. It is kept as held, and the rest is read behind it: with
    // 2048 of 5004 bytes, the next read asks for at least 2956.
    if (have < conn->msglen) {
        conn->held = have;
        lpool_act_read(act, conn->msglen - have);
        return went_on(act);
    }
    // The whole message is in. ret carries its byte count, and the state moves 3->4, 7->8 or
    // 11->12 to decode it.
    act->ret = static_cast<int>(have);
    act->state += 1;
    return true;
}

// State 4. A parse error, a message id other than the bind's, or a result the cases below do not
// take moves to state 5, which tries the next host.
bool bind_response(lpool_action *act)
{
    lpool_conn *conn = act->conn;
    if (act->sconf.trace) {
        vex_log(act->log, LOGCX_DEBUG, "(ldap 0x%p 0x%p) bind response follows:\n", static_cast<void *>(act),
                static_cast<void *>(conn));
        ldapasn_dump(act->log, LOGCX_DEBUG, '<', conn->buf, conn->msglen);
    }
    ldapasn_ctx ctx;
    ldapasn_init(&ctx, conn->buf, conn->msglen);
    int32_t msgid = 0, code = 0;
    uint32_t diaglen = 0;
    const char *diag = nullptr;
    int err = 0;
    if (ldapasn_result(&ctx, 0x61, &msgid, nullptr, &code, &diaglen, &diag, &err) != 0) {
        vex_log(act->log, LOGCX_ERR, "(ldap 0x%p 0x%p) Bind parse error: %s (%d)\n", static_cast<void *>(act),
                static_cast<void *>(conn), ctx.errmsg ? ctx.errmsg : "", err);
        ldapasn_dump(act->log, LOGCX_ERR, '<', conn->buf, conn->msglen);
        act->state = 5;
        return true;
    }
    // lpool_act_bind stored the id it sent in conn->msgid, so only the answer to that bind is
    // accepted.
    if (msgid != conn->msgid) {
        vex_log(act->log, LOGCX_ERR, "(ldap 0x%p 0x%p) Bind messageid mismatch: expected %d, saw %d\n",
                static_cast<void *>(act), static_cast<void *>(conn), conn->msgid, msgid);
        ldapasn_dump(act->log, LOGCX_ERR, '<', conn->buf, conn->msglen);
        act->state = 5;
        return true;
    }
    // A credential check ends at a successful bind. The other kinds send their request on this
    // connection, which may now go back to the pool.
    if (code == 0) {
        if (act->type == ACT_AUTH) {
            if (act->lderr)
                *act->lderr = 0;
            lpool_act_complete(act);
            return false;
        }
        if (act->type < ACT_SEARCH || act->type > ACT_DELETE)
            vex_log(act->log, LOGCX_ERR, "(ldap 0x%p 0x%p) Unknown LDAP action: %d\n", static_cast<void *>(act),
                    static_cast<void *>(conn), static_cast<int>(act->type));
        LPOOL_ASSERT(act->type >= ACT_SEARCH && act->type <= ACT_DELETE, "Unknown LDAP action");
        conn->reusable = true;
        lpool_act_request(act);
        return went_on(act);
    }
    // Result 49 on a credential check answers the caller with LPOOL_EPARAM and completes at once,
    // without trying another host.
    if (code == 49 && act->type == ACT_AUTH) {
        if (act->lderr)
            *act->lderr = LPOOL_EPARAM;
        lpool_act_complete(act);
        return false;
    }
    // Result 10 on a credential check that carries a URL moves the check to the named server and
    // starts it over. Without a URL it falls through to the error line and state 5.
    if (code == 10 && act->type == ACT_AUTH) {
        std::string_view url = lpool_referral_url(&ctx);
        if (!url.empty()) {
            vex_log(act->log, LOGCX_INFO, "(ldap 0x%p 0x%p) Got bind referral '%.*s'\n", static_cast<void *>(act),
                    static_cast<void *>(conn), static_cast<int>(url.size()), url.data());
            if (lpool_follow_referral(act, url) == 0) {
                lpool_act_start(act);
                return false;
            }
            act->state = 5;  // an unusable referral is a failed bind
            return true;
        }
    }
    vex_log(act->log, LOGCX_ERR, "(ldap 0x%p 0x%p) Bind to host '%.*s' as '%s' error: %s (%.*s %d)\n",
            static_cast<void *>(act), static_cast<void *>(conn), conn->hostlen, conn->host,
            act->binddn ? act->binddn : "{null}", lpool_errstr(nullptr, code), static_cast<int>(diaglen),
            diag ? diag : "", code);
    act->state = 5;
    return true;
}

// State 1, with the connect's outcome in ret. A failure tries the next host. Success starts TLS
// when the connection is secure, then binds or sends the request.
bool connect_done(lpool_action *act)
{
    lpool_conn *conn = act->conn;
    if (act->ret != CONNECT_OK) {
        int status = act->ret;
        int errnum = 0;
        const char *text = nullptr;
        if (status == CONNECT_LOOKUP) {
            // Lookup failures take their number from the dispatcher or sys_error and their text
            // from lookup_text; other failures get both from lpool_act_errtext.
            errnum = act->pgd ? act->glue->last_error(act->pgd) : act->sys_error;
            text = lookup_text(errnum);
        } else {
            text = lpool_act_errtext(act, &errnum);
        }
        vex_log(act->log, LOGCX_ERR, "(ldap 0x%p 0x%p) connect error: %s (%d) %s (%d)\n", static_cast<void *>(act),
                static_cast<void *>(conn), connect_word(status), status, text, errnum);
        // With no host left, a cancelled connect reports LPOOL_ECONNECT and every other failure
        // LPOOL_ESERVER.
        if (lpool_act_retry(act) != 0) {
            lpool_act_fail_code(act, status == CONNECT_CANCELLED ? LPOOL_ECONNECT : LPOOL_ESERVER);
            lpool_act_complete(act);
            return false;
        }
        return went_on(act);
    }
    // TLS needs both a stream and a socket context whose label reaches
    // ASYNC_SOCKETCTX_LABEL_SECURE.
    bool can_tls = act->glue && act->glue->label >= ASYNC_SOCKETCTX_LABEL_SECURE;
    if (conn->secure && conn->stream && can_tls) {
        char name[256];
        // conn->host is counted by hostlen, so at most 255 bytes are copied and then terminated: a
        // 300-byte name is cut to its first 255.
        size_t n = static_cast<size_t>(conn->hostlen) < sizeof name - 1 ? static_cast<size_t>(conn->hostlen)
                                                                          : sizeof name - 1;
        std::memcpy(name, conn->host, n);
        name[n] = '\0';
        if (!act->glue->tls_start(conn->stream, 0, name)) {
            vex_log(act->log, LOGCX_ERR, "(ldap 0x%p 0x%p) SSL Enable failed", static_cast<void *>(act),
                    static_cast<void *>(conn));
            if (lpool_act_retry(act) != 0) {
                lpool_act_fail_code(act, LPOOL_ESERVER);
                lpool_act_complete(act);
                return false;
            }
            return went_on(act);
        }
        // Reached only after tls_start succeeded.
        act->glue->tls_started(conn->stream, 0);
    } else if (conn->secure) {
        // Asked for TLS with nothing that can run it: never fall back to
        // sending the credentials in clear text.
        vex_log(act->log, LOGCX_ERR, "(ldap 0x%p 0x%p) SSL Enable failed", static_cast<void *>(act),
                static_cast<void *>(conn));
        conn->reusable = false;
        if (lpool_act_retry(act) != 0) {
            lpool_act_fail_code(act, LPOOL_ESERVER);
            lpool_act_complete(act);
            return false;
        }
        return went_on(act);
    }
    if (act->type == ACT_AUTH)
        conn->reusable = true;
    // With both bind DN and password, any kind binds first (state 2 onward). A search without them
    // is sent unbound. Any other kind without them fails with LPOOL_EPARAM and no retry.
    if (act->binddn && act->bindpw) {
        lpool_act_bind(act);
        return went_on(act);
    }
    if (act->type == ACT_SEARCH) {
        conn->reusable = true;
        lpool_act_request(act);
        return went_on(act);
    }
    {
        vex_log(act->log, LOGCX_ERR, "(ldap 0x%p 0x%p) can't bind with NULL BindDN or BindPass",
                static_cast<void *>(act), static_cast<void *>(conn));
        if (act->lderr)
            *act->lderr = LPOOL_EPARAM;
        lpool_act_complete(act);
        return false;
    }
}

}  // namespace

// errnum is the dispatcher's last error when asynchronous, else sys_error. A socket context that
// offers error text prefers the stream's own error number when it is non-zero.
const char *lpool_act_errtext(lpool_action *act, int *errnum)
{
    lpool_conn *conn = act->conn;
    *errnum = act->pgd ? act->glue->last_error(act->pgd) : act->sys_error;
    if (conn && conn->stream && act->glue && act->glue->label >= ASYNC_SOCKETCTX_LABEL_ERRTEXT) {
        int stream_errnum = act->glue->stream_error(conn->stream);
        const char *t = act->glue->error_text(nullptr, stream_errnum ? stream_errnum : *errnum);
        return t ? t : "Unknown Error";
    }
    if (*errnum == TSOCK_ERRNO_TIMEDOUT)
        return "Connection timed out";
    // The text is per thread and stays valid until the same thread calls again.
    thread_local char text[256];
    const char *t = *errnum ? tsock_sys_strerror(*errnum, text, sizeof text) : nullptr;
    return t ? t : "Unknown Error";
}

// Full rows of eight bytes show hex and then the characters, with '.' for anything unprintable. A
// tail of one to seven bytes is shown as hex only: 19 bytes give two rows, then three hex pairs.
void lpool_hexdump(logcx *log, const unsigned char *buf, size_t len)
{
    auto shown = [](unsigned char c) { return c >= 0x20 && c < 0x7F ? static_cast<int>(c) : '.'; };
    size_t i = 0;
    for (; i + 8 <= len; i += 8) {
        const unsigned char *b = buf + i;
        vex_log(log, LOGCX_ERR, "%02x %02x %02x %02x %02x %02x %02x %02x  %c%c%c%c%c%c%c%c\n", b[0], b[1], b[2], b[3],
                b[4], b[5], b[6], b[7], shown(b[0]), shown(b[1]), shown(b[2]), shown(b[3]), shown(b[4]),
                shown(b[5]), shown(b[6]), shown(b[7]));
    }
    if (i < len) {
        // Seven tail bytes take 21 characters, so 25 bytes with the terminator are enough.
        char line[8 * 3 + 1];
        size_t n = 0;
        for (; i < len; ++i)
            n += static_cast<size_t>(std::snprintf(line + n, sizeof line - n, "%02x ", buf[i]));
        vex_log(log, LOGCX_ERR, "%s\n", line);
    }
}

// A search swaps whatever result it held for a bare one carrying the code; with no result slot
// nothing is recorded. Other kinds write lderr when the caller gave one.
void lpool_act_fail_code(lpool_action *act, int code)
{
    if (act->type == ACT_SEARCH) {
        if (!act->result)
            return;
        lpool_result_release(act->ppool, *act->result);
        // Without memory for the bare result the caller sees no result,
        // which reads as 90: exactly what happened.
        *act->result = lpool_result_new_code(act->mem, code);
    } else if (act->lderr) {
        *act->lderr = code;
    }
}

// Encodes the bind, with an empty DN or password where one is absent, into the connection buffer
// and writes it with a fresh timer. An encoding failure goes to state 5 and steps the machine
// within this call.
void lpool_act_bind(lpool_action *act)
{
    lpool_conn *conn = act->conn;
    size_t len = 0;
    // Stored before the write, because bind_response compares the answer's id with conn->msgid.
    int msgid = ++conn->msgid;
    if (ldapasn_format(conn->buf, conn->bufsize, &len, "(d[dsS])", msgid, 0x60, 3, act->binddn ? act->binddn : "",
                       0x80, act->bindpw ? act->bindpw : "") != 0) {
        vex_log(act->log, LOGCX_ERR, "(ldap 0x%p 0x%p) error formating LDAP bind operation for DN: %s\n",
                static_cast<void *>(act), static_cast<void *>(conn), act->binddn ? act->binddn : "{null}");
        act->state = 5;
        lpool_act_step(act);
        return;
    }
    act->state = 2;
    write_request(act, len, true);
}

// Encodes a search or change under a new message id and writes it, keeping the timer already
// running. State 6 or 10 then reads the write's outcome.
void lpool_act_request(lpool_action *act)
{
    lpool_conn *conn = act->conn;
    if (!conn) {
        lpool_act_complete(act);
        return;
    }
    size_t len = 0;
    int msgid = ++conn->msgid;
    int rc = -1;
    switch (act->type) {
    case ACT_SEARCH:
        rc = ldapasn_format(conn->buf, conn->bufsize, &len, "(d[seeddbfa])", msgid, 0x63, act->dn, act->scope,
                            act->sconf.deref, act->sconf.sizelimit, act->sconf.timelimit, act->sconf.typesonly,
                            act->filter, act->attrs ? act->attrs : "");
        break;
    case ACT_MODIFY:
    case ACT_ADD:
    case ACT_DELETE:
        rc = lpool_change_format(act, &len);
        break;
    default:
        vex_log(act->log, LOGCX_ERR, "Unknown modify action: %d\n", act->type);
        LPOOL_ASSERT(false, "Unknown modify action");
    }
    // A request that will not encode is blamed on the caller's parameters: LPOOL_EPARAM, with no
    // retry.
    if (rc != 0) {
        vex_log(act->log, LOGCX_ERR, "(ldap 0x%p 0x%p) %s format error for '%s'\n", static_cast<void *>(act),
                static_cast<void *>(conn), lpool_act_name(act),
                act->type == ACT_SEARCH ? (act->filter ? act->filter : "") : (act->dn ? act->dn : ""));
        lpool_act_fail_code(act, LPOOL_EPARAM);
        lpool_act_complete(act);
        return;
    }
    if (act->sconf.trace) {
        // Modify and add go through lpool_change_trace, which masks password values.
        if (act->type == ACT_SEARCH || act->type == ACT_DELETE)
            ldapasn_dump(act->log, LOGCX_DEBUG, '>', conn->buf, len);
        else
            lpool_change_trace(act, len);
    }
    act->state = act->type == ACT_SEARCH ? 6 : 10;
    write_request(act, len, false);
}

// Reads into the space behind the held bytes, offering all remaining room and wanting at least
// minimum; a minimum of 0 is taken as 1. Asynchronous reads finish through lpool_step_fn.
void lpool_act_read(lpool_action *act, uint32_t minimum, bool reply)
{
    lpool_conn *conn = act->conn;
    unsigned char *at = conn->buf + conn->held;
    uint32_t room = conn->bufsize - conn->held;
    if (minimum == 0)
        minimum = 1;
    if (act->pgd) {
        if (act->glue->read_async(conn->stream, at, static_cast<int>(room), static_cast<int>(minimum), &act->ret,
                                  act->pgd, lpool_step_fn, act) != 0)
            io_not_started(act);
        return;
    }
    // Collect at least `minimum` bytes: a reply split into small pieces is
    // read whole, and a peer that closed ends the read instead of spinning.
    std::optional<StreamDeadline> bound;
    if (conn->stream)
        bound.emplace(act, conn->stream);
    uint32_t got = 0;
    while (got < minimum) {
        // The reply form is used only for the first piece on a plain socket, and it reads at the
        // start of the free space.
        ptrdiff_t n = conn->stream      ? act->glue->read(conn->stream, at + got, static_cast<int>(room - got))
                      : reply && !got ? tsock_read_reply(conn->sock, at, room, act->deadline)
                                      : tsock_read(conn->sock, at + got, room - got, act->deadline);
        if (n > 0) {
            got += static_cast<uint32_t>(n);
            continue;
        }
        // A close after some bytes hands back what came, for read_done to frame or reject. A close
        // before any bytes reads as ASYNC_IO_CLOSED with ECONNRESET.
        if (n == 0 || n == ASYNC_IO_CLOSED) {
            act->sys_error = ECONNRESET;
            act->ret = got > 0 ? static_cast<int>(got) : ASYNC_IO_CLOSED;
        } else {
            act->sys_error = tsock_sys_errno();
            act->ret = ASYNC_IO_FAILED;
        }
        return;
    }
    act->ret = static_cast<int>(got);
}

// 0 when a connect to another host has been started, 1 when the operation must fail instead.
// Either way, a search's partial result is dropped first.
int lpool_act_retry(lpool_action *act)
{
    if (act->type == ACT_SEARCH && act->result && *act->result) {
        lpool_result_release(act->ppool, *act->result);
        *act->result = nullptr;
    }
    // The next host answers whole, its own references included: those of
    // this one would run twice.
    lpool_subsearch_finish(act);
    lpool_conn *conn = act->conn;
    if (!conn)
        return 1;
    // The current connection is never pooled again, whatever follows.
    conn->reusable = false;
    // tries is held against the host count of the operation's queue: with three hosts and three
    // tries made, no connect is started.
    if (act->tries >= lpool_queue_hosts(act).count)
        return 1;
    // Out of time: a synchronous read on the next host would time out at
    // once (reads wait until the operation's deadline), after a connect
    // nobody waits for.
    if (!act->pgd && deadline_passed(act))
        return 1;
    // A running timer gets the operation's cookie and timer_set is cleared, so the next write,
    // bind or request, arms a fresh timer for the new host.
    if (act->pgd && act->timer_set)
        act->glue->cookie(conn->handle, act->cookie);
    act->timer_set = false;
    lpool_conn_close_transport(act, conn);
    return lpool_act_connect(act, 0) == 0 ? 0 : 1;
}

// States: 1 connect done; 2 bind written; 3, 7 and 11 a read returned; 4 the bind result; 5 try
// the next host; 6 and 8 search; 10 and 12 change; 9 and 13 a failed read with no host left.
void lpool_act_step(lpool_action *act)
{
    // Loops while a state hands the turn straight to the next one; returns
    // when an asynchronous step has been started or the operation is
    // complete (it then holds no connection).
    for (;;) {
        lpool_conn *conn = act->conn;
        if (!conn)
            return;
        bool again = false;
        switch (act->state) {
        case 1:
            again = connect_done(act);
            break;
        case 2:
            // A failed bind write skips the read and tries the next host through state 5.
            if (act->ret < 0) {
                conn->reusable = false;
                int errnum = 0;
                const char *text = lpool_act_errtext(act, &errnum);
                vex_log(act->log, LOGCX_ERR, "(ldap 0x%p 0x%p) write for bind failed: %s (%d)\n",
                        static_cast<void *>(act), static_cast<void *>(conn), text, errnum);
                act->state = 5;
                again = true;
                break;
            }
            act->state = 3;
            // The answer is read from the buffer's head, at least 14 bytes, in the reply form.
            conn->held = 0;
            lpool_act_read(act, 14, true);
            again = went_on(act);
            break;
        case 3:
        case 7:
        case 11:
            again = read_done(act);
            break;
        case 4:
            again = bind_response(act);
            break;
        case 5:
            if (lpool_act_retry(act) != 0) {
                lpool_act_fail_code(act, LPOOL_ESERVER);
                lpool_act_complete(act);
                return;
            }
            again = went_on(act);
            break;
        case 6:
        case 8:
            again = lpool_search_step(act);
            break;
        case 10:
        case 12:
            again = lpool_change_step(act);
            break;
        case 9:
        case 13:
            // The connection stays out of the pool, ret -1 marks the failure, and the operation
            // completes.
            conn->reusable = false;
            act->ret = -1;
            lpool_act_complete(act);
            return;
        // Any other state leaves the machine without completing the operation.
        default:
            return;
        }
        if (!again)
            return;
    }
}
