// Queues and connections: how an operation gets a connection (an idle one,
// a new one, or the next to come free), connects it to the next host, and
// at its end gives it back or hands it to the next waiting operation.
#include <cstring>

#include "lpool_internal.h"
#include "net/tsock_shim.h"
#include "vex_lock.h"
#include "vex_log.h"
#include "vexcore/tsock.h"

namespace {

// Substitutes the text "{null}" for a null pointer, so the %s fields of the log lines below never
// receive null.
const char *or_null(const char *s) { return s ? s : "{null}"; }

// The text a waiting or reusing operation is known by in the log.
const char *what_of(const lpool_action *act) { return act->type == ACT_SEARCH ? act->filter : act->dn; }

// Walks the wait list through a pointer to each link, so removing the head and removing a middle
// node are the same assignment. prev trails one node behind so wait_tail can be moved back when
// the last node goes. The caller must hold qmutex, and act must be on the list, which the assert
// checks.
void unlink_waiter(lpool_queue *q, lpool_action *act) VEX_REQUIRES(q->qmutex)
{
    lpool_action **link = &q->wait_head;
    lpool_action *prev = nullptr;
    while (*link && *link != act) {
        prev = *link;
        link = &(*link)->next;
    }
    // If act is not on the list, *link is null at this point, and the splice below would read
    // act->next through a node that was never linked.
    LPOOL_ASSERT(*link == act, "tmpact->next != (lpool_action *)0");
    *link = act->next;
    if (q->wait_tail == act)
        q->wait_tail = prev;
    // Clearing queued tells lpool_act_give_back not to unlink this action again. nwait is the
    // count that getconn_locked reports to asynchronous callers.
    act->next = nullptr;
    act->queued = false;
    --q->nwait;
}

// Adds at the tail while lpool_act_give_back serves wait_head, so waiters are served in arrival
// order.
void append_waiter(lpool_queue *q, lpool_action *act) VEX_REQUIRES(q->qmutex)
{
    act->next = nullptr;
    if (q->wait_tail)
        q->wait_tail->next = act;
    else
        q->wait_head = act;
    q->wait_tail = act;
    act->queued = true;
    ++q->nwait;
}

// Takes the first idle connection that has not expired; expired ones leave
// the queue on the way, onto *doomed, for the caller to close once it has
// let the lock go (closing releases the host's handle, which may wait).
lpool_conn *take_idle(lpool_action *act, lpool_queue *q, lpool_conn **doomed) VEX_REQUIRES(q->qmutex)
{
    // link always addresses the slot that holds c. Skipping moves link forward, while removing
    // rewrites *link, so the loop reads the following node from the same slot.
    lpool_conn **link = &q->idle_head;
    lpool_conn *prev = nullptr;
    while (lpool_conn *c = *link) {
        // An idle connection counts as expired only if it expires strictly before this operation
        // started. For example, expires 1000 and started 1001 is expired, but expires equal to
        // started is not.
        bool expired = c->expires < act->started;
        // A connection made before the socket context was attached has no
        // stream: it can serve synchronous operations only.
        if (!expired && act->pgd && !c->stream) {
            prev = c;
            link = &c->next;
            continue;
        }
        *link = c->next;
        // Removing the last node must pull idle_tail back to prev. Otherwise a later append would
        // link onto a node that is no longer in the queue.
        if (q->idle_tail == c)
            q->idle_tail = prev;
        c->next = nullptr;
        if (!expired)
            return c;
        vex_log(act->log, LOGCX_INFO, "(ldap 0x%p 0x%p) %s connection expired\n", static_cast<void *>(act),
                static_cast<void *>(c), lpool_act_name(act));
        // An expired connection no longer holds a place, so nconn drops now, under the lock.
        // lpool_act_getconn destroys the doomed list later.
        c->next = *doomed;
        *doomed = c;
        --q->nconn;
    }
    return nullptr;
}

// Makes the same glue->cookie call on the connection's handle that lpool_act_connect makes before
// arming a new timer. It is skipped unless the timer is set and a connection, glue and handle all
// exist. timer_set is cleared in every case.
void dispose_async_timer(lpool_action *act)
{
    if (act->timer_set && act->conn && act->glue && act->conn->handle)
        act->glue->cookie(act->conn->handle, act->cookie);
    act->timer_set = false;
}

// Timer callback armed by lpool_act_connect with the action as its argument. It marks the
// connection as not reusable, so lpool_act_give_back destroys it instead of pooling it. It then
// passes the action's cookie to glue->cookie on the dispatcher; lpool_act_timeout treats a value
// equal to act->cookie as a timeout.
void connect_timer_fired(void *arg)
{
    auto *act = static_cast<lpool_action *>(arg);
    if (act->conn)
        act->conn->reusable = false;
    act->timer_set = false;
    act->glue->cookie(act->pgd, act->cookie);
}

// Event handler of the block that lpool_conn_ensure_handle attaches to a handle. The block holds a
// pointer back to the connection. Events other than a release are ignored, and the handler returns
// 0 in every case.
int conn_user_slot_event(void *block, intptr_t value)
{
    // Released: the handle is gone. An engine that went away leaves the
    // handle to be released by its owner, the connection, which therefore
    // keeps it.
    if (value == ASYNC_EVENT_RELEASED) {
        lpool_conn *c = *static_cast<lpool_conn **>(block);
        // Clearing conn->handle keeps lpool_conn_destroy from releasing the same handle a second
        // time.
        if (c)
            c->handle = nullptr;
    }
    return 0;
}

}  // namespace

// Creates a handle for the connection on the operation's dispatch engine, only when the connection
// has none yet. It stores a back-pointer to the connection in a block on that handle, so release
// events can reach the connection. It returns false if either allocation fails; conn->handle then
// stays null.
bool lpool_conn_ensure_handle(lpool_action *act)
{
    lpool_conn *conn = act->conn;
    // A connection that is reused or handed over keeps the handle it already has.
    if (conn->handle)
        return true;
    GDisp *handle = act->glue->handle_new(act->glue->disp_engine(act->pgd));
    if (!handle)
        return false;
    auto **slot = static_cast<lpool_conn **>(
        act->glue->block(handle, ASYNC_USER_SLOT_SIZE, nullptr, nullptr, conn_user_slot_event));
    if (!slot) {
        // A handle without the block could never report its release, so it is given back rather
        // than kept.
        act->glue->handle_release(handle);
        return false;
    }
    *slot = conn;
    conn->handle = handle;
    return true;
}

// Short name of the operation type, used in log lines. Any type not listed here logs as "unknown".
const char *lpool_act_name(const lpool_action *act)
{
    switch (act->type) {
    case ACT_SEARCH: return "search";
    case ACT_AUTH: return "auth";
    case ACT_MODIFY: return "modify";
    case ACT_ADD: return "add";
    case ACT_DELETE: return "delete";
    default: return "unknown";
    }
}

// Adapter that gives lpool_act_step the void* callback signature that glue->connect and
// glue->schedule take.
void lpool_step_fn(void *arg) { lpool_act_step(static_cast<lpool_action *>(arg)); }

// Closes the stream (only when glue exists) and the raw socket. Each is reset to its empty value,
// null or -1, so a second call does nothing. The handle is left alone: lpool_conn_destroy releases
// it separately.
void lpool_conn_close_transport(lpool_action *act, lpool_conn *conn)
{
    if (conn->stream && act->glue) {
        act->glue->stream_close(conn->stream, 1);
        conn->stream = nullptr;
    }
    if (conn->sock != -1) {
        tsock_sys_close(conn->sock);
        conn->sock = -1;
    }
}

// Destroys a next-linked list of connections when there is no operation to destroy them with. It
// uses a zeroed local action that carries the pool and its glue, the field that lpool_conn_destroy
// and the transport close read. next is saved first because destroying frees the node.
void lpool_conns_destroy(lpool_ctx *ppool, lpool_conn *list)
{
    lpool_action none{};
    none.ppool = ppool;
    none.glue = lpool_glue(ppool);
    while (list) {
        lpool_conn *next = list->next;
        lpool_conn_destroy(&none, list);
        list = next;
    }
}

// Releases the handle, closes the transport, and frees the buffer and then the connection from the
// connection's own allocator. nconn is not touched: each caller adjusts the count itself.
void lpool_conn_destroy(lpool_action *act, lpool_conn *conn)
{
    if (conn->handle && act->glue)
        act->glue->handle_release(conn->handle);
    conn->handle = nullptr;
    lpool_conn_close_transport(act, conn);
    // mem is copied out because conn itself is freed last.
    memcx *mem = conn->mem;
    vex_free(mem, conn->buf);
    vex_free(mem, conn);
}

void lpool_act_log_waiting(lpool_action *act, int waiting)
{
    // The operation that makes the queue length 1 logs a warning, and later ones log at info. With
    // 1 waiting the level is warning; with 3 waiting it is info.
    int level = waiting == 1 ? LOGCX_WARNING : LOGCX_INFO;
    // Auth operations are identified by bind DN. Others are identified by filter for a search or
    // by DN otherwise, through what_of.
    if (act->type == ACT_AUTH)
        vex_log(act->log, level, "(ldap 0x%p) %s auth waiting for connection; %d on queue\n",
                static_cast<void *>(act), or_null(act->binddn), waiting);
    else
        vex_log(act->log, level, "(ldap 0x%p) %s %s waiting for connection; %d on queue\n", static_cast<void *>(act),
                lpool_act_name(act), or_null(what_of(act)), waiting);
}

// Entry point of an operation. It asks lpool_act_getconn for a connection, then branches on the
// result: the operation either waits in the queue, fails on its deadline, makes a new connection,
// or reuses one by binding (auth) or sending its request.
void lpool_act_start(lpool_action *act)
{
    if (act->type != ACT_AUTH) {
        lpool_hostlist list = lpool_queue_hosts(act);
        vex_log(act->log, LOGCX_DEBUG, "(ldap 0x%p) new %s host '%.*s' baseDN '%s' filter '%s' bindDN '%s'\n",
                static_cast<void *>(act), lpool_act_name(act), list.len, list.hosts, or_null(act->dn),
                or_null(act->filter), or_null(act->binddn));
    }
    int waiting = lpool_act_getconn(act);
    // A positive result is the queue length. An asynchronous operation stays queued until
    // lpool_act_give_back hands it a connection, or a free place, and schedules it again.
    if (waiting > 0) {
        lpool_act_log_waiting(act, waiting);
        return;
    }
    if (waiting < 0) {
        lpool_act_complete(act);  // the wait ran into the deadline
        return;
    }
    // 0 with no connection means a place was reserved under the queue lock for a new connection.
    if (!act->conn) {
        lpool_act_newconn(act);
        return;
    }
    if (act->type == ACT_AUTH) {
        vex_log(act->log, LOGCX_INFO, "(ldap 0x%p 0x%p) %s reuse existing auth connection\n",
                static_cast<void *>(act), static_cast<void *>(act->conn), or_null(act->binddn));
        lpool_act_bind(act);
        return;
    }
    vex_log(act->log, LOGCX_INFO, "(ldap 0x%p 0x%p) %s reuse existing search connection\n",
            static_cast<void *>(act), static_cast<void *>(act->conn), or_null(act->filter));
    lpool_act_request(act);
}

namespace {

// lpool_act_getconn under its queue's lock; connections to close go onto
// *doomed.
int getconn_locked(lpool_action *act, lpool_queue *q, int32_t maxconn, lpool_conn **doomed)
    VEX_REQUIRES(q->qmutex)
{
    // Waits only when there is no idle connection and the count has reached the limit. For
    // example, with maxconn 4, nconn 4 and no idle connection, the operation is queued.
    if (!q->idle_head && q->nconn >= static_cast<uint32_t>(maxconn)) {
        append_waiter(q, act);
        // Asynchronous operations never block the thread. They stay queued, and
        // lpool_act_give_back resumes them.
        if (act->pgd)
            return q->nwait;
        // Wait until a connection is idle or a place for a new one is free.
        // Another operation may take what the wake-up announced, so look
        // again; the operation's deadline bounds the whole wait.
        p_thread_timespec_t until{act->deadline, 0};
        for (;;) {
            // The timed wait releases qmutex while sleeping and holds it again on return. until is
            // the deadline as an absolute time with a zero fractional part.
            int rc = p_thread_cond_timedwait(&q->qcond, q->qmutex.native(), &until);
            // The operation leaves the queue after every wake-up. If it must wait again, it goes
            // back in at the tail.
            unlink_waiter(q, act);
            // The condition is checked before the timeout code. A wake-up that finds room proceeds
            // even if the wait also timed out.
            if (q->idle_head || q->nconn < static_cast<uint32_t>(maxconn))
                break;
            if (rc == VEX_ETIMEDOUT) {
                lpool_act_fail_code(act, LPOOL_ETIMEOUT);
                // Pass the turn on: this waiter may have been the one signalled.
                if (q->wait_head && !q->wait_head->pgd)
                    p_thread_cond_signal(&q->qcond);
                return -1;
            }
            append_waiter(q, act);
        }
    }
    // Runs after any wait as well. It can still return null if every idle connection has expired
    // or lacks the stream an asynchronous operation needs.
    act->conn = take_idle(act, q, doomed);
    // This case is an asynchronous operation at the limit, where only stream-less idle connections
    // remain; take_idle has already removed the expired ones. Evicting the head and decrementing
    // lets the reservation below stay within the limit. For example, with maxconn 2 and nconn 2,
    // nconn goes to 1 after the eviction and back to 2 after the reservation.
    if (!act->conn && act->pgd && q->nconn >= static_cast<uint32_t>(maxconn) && q->idle_head) {
        // Only connections without a stream are idle, and they cannot serve
        // this operation: one gives its place up rather than the queue
        // growing past its limit.
        lpool_conn *c = q->idle_head;
        q->idle_head = c->next;
        if (q->idle_tail == c)
            q->idle_tail = nullptr;
        c->next = *doomed;
        *doomed = c;
        --q->nconn;
    }
    if (!act->conn) {
        // The place of the connection about to be made is taken now, under
        // the lock: counted only when the connect starts, several operations
        // could each see room for one more.
        ++q->nconn;
        act->reserved = true;
    }
    return 0;
}

}  // namespace

// Resets the per-attempt fields and obtains a cookie for an asynchronous operation that has none.
// A cookie of 0 is taken as "none yet". It reads the limit, runs the locked part, and destroys the
// doomed connections only after the lock is released. It returns what getconn_locked returned.
int lpool_act_getconn(lpool_action *act)
{
    act->state = 0;
    act->tries = 0;
    act->conn = nullptr;
    act->timer_set = false;
    act->queued = false;
    if (act->pgd && act->cookie == 0)
        act->cookie = act->glue->cookie_new(act->pgd);
    lpool_queue *q = act->queue;
    int32_t maxconn = lpool_config_word(act->ppool, CFG_MAXCONN);
    lpool_conn *doomed = nullptr;
    int rc;
    {
        vex_guard<vex_mutex> lock(q->qmutex);
        rc = getconn_locked(act, q, maxconn, &doomed);
    }
    // These connections were already removed from nconn under the lock, so destroying them does
    // not touch the count.
    while (doomed) {
        lpool_conn *next = doomed->next;
        lpool_conn_destroy(act, doomed);
        doomed = next;
    }
    return rc;
}

// Allocates and zeroes a connection and its buffer, with sock set to -1 as "no socket". The
// connection is attached to the action before connecting, because lpool_act_connect reads
// act->conn. An asynchronous operation also needs a handle first. Any failure logs the same
// message, fails with LPOOL_ENOMEM and completes the operation.
void lpool_act_newconn(lpool_action *act)
{
    lpool_ctx *ppool = act->ppool;
    auto *conn = static_cast<lpool_conn *>(vex_alloc(ppool->mem, sizeof(lpool_conn)));
    unsigned char *buf = static_cast<unsigned char *>(vex_alloc(ppool->mem, LPOOL_BUFSIZE));
    bool ok = conn && buf;
    if (ok) {
        std::memset(static_cast<void *>(conn), 0, sizeof *conn);
        conn->mem = ppool->mem;
        conn->sock = -1;
        conn->bufsize = LPOOL_BUFSIZE;
        conn->buf = buf;
        act->conn = conn;
        if (act->pgd)
            ok = lpool_conn_ensure_handle(act);
        if (ok)
            ok = lpool_act_connect(act, act->started) == 0;
    } else {
        // Reached when either allocation failed. Whichever one succeeded is freed here, and conn
        // is nulled so the failure path does not touch it.
        vex_free(ppool->mem, conn);
        vex_free(ppool->mem, buf);
        conn = nullptr;
    }
    if (!ok) {
        vex_log(act->log, LOGCX_ERR, "Failed to create LDAP connection due to memory shortage\n");
        // On these failure paths counted is still false. lpool_act_give_back therefore returns a
        // place reserved in getconn and destroys the unreusable connection without decrementing a
        // second time.
        if (conn)
            conn->reusable = false;
        lpool_act_fail_code(act, LPOOL_ENOMEM);
        lpool_act_complete(act);
    }
}

// Returns -1 only when an asynchronous stream cannot be created, and 0 otherwise. The outcome is
// left in act->ret: immediately for a synchronous connect, or later through lpool_step_fn for an
// asynchronous one. It can be called again on the same connection to try the next host.
int lpool_act_connect(lpool_action *act, int64_t now)
{
    lpool_conn *conn = act->conn;
    lpool_ctx *ppool = act->ppool;
    if (act->pgd) {
        conn->stream = act->glue->stream_new();
        if (!conn->stream)
            return -1;
        act->glue->read_timeout(conn->stream, 30000);
        act->glue->write_timeout(conn->stream, 30000);
    }
    // A zero now means "read the clock". lpool_act_newconn passes act->started, so a connection's
    // lifetime counts from the start of the operation that made it.
    if (now == 0)
        now = vex_clock_now();
    int32_t connect_timeout = 0;
    {
        // Expiry, security, port and connect timeout are read under one lock, so they all come
        // from the same configuration.
        vex_guard<vex_mutex> lock(ppool->pmutex);
        conn->expires = now + ppool->config[CFG_LIFETIME];
        conn->secure = ppool->config[CFG_SECURE] != 0;
        conn->port = conn->secure ? ppool->config[CFG_SECURE_PORT] : ppool->config[CFG_PORT];
        connect_timeout = ppool->config[CFG_CONNECT_TIMEOUT];
    }
    // Pick the host after the `tries` already tried; ":port" overrides the port.
    lpool_queue *q = act->queue;
    lpool_hostlist list = lpool_queue_hosts(act);
    const char *p = list.hosts;
    const char *end = list.hosts + list.len;
    // Hosts are separated by spaces. The loop skips as many entries as tries counts. For example,
    // with "a:389 b c" and tries 1, p stops at "b". If tries exceeds the number of entries, p
    // reaches end and hostlen is 0.
    for (int skip = act->tries; skip > 0 && p < end; --skip) {
        while (p < end && *p != ' ')
            ++p;
        while (p < end && *p == ' ')
            ++p;
    }
    const char *host = p;
    while (p < end && *p != ' ')
        ++p;
    int hostlen = static_cast<int>(p - host);
    // Only digits are accepted after the colon. A non-digit sets 65536, which ends the loop.
    // "h:636" gives 636. "h:6x" and "h:70000" both give -1. "h:" gives 0.
    if (const void *colon = std::memchr(host, ':', static_cast<size_t>(hostlen))) {
        int colon_at = static_cast<int>(static_cast<const char *>(colon) - host);
        int port = 0;
        for (int i = colon_at + 1; i < hostlen && port <= 65535; ++i)
            port = host[i] >= '0' && host[i] <= '9' ? port * 10 + (host[i] - '0') : 65536;
        // A port nobody can connect to makes this host fail, not another port.
        conn->port = port > 65535 ? -1 : port;
        hostlen = colon_at;
    }
    // Each connection is counted once, however many hosts it tries. It either takes over the place
    // reserved in getconn or counts itself now, under the queue lock.
    if (!conn->counted) {
        if (act->reserved) {
            act->reserved = false;  // the place taken in getconn
        } else {
            vex_guard<vex_mutex> lock(q->qmutex);
            ++q->nconn;
        }
        conn->counted = true;
    }
    // Advancing tries makes the next call pick the following host. State 1 tells lpool_act_timeout
    // that a timeout means the connect timed out.
    ++act->tries;
    act->state = 1;
    conn->host = host;
    conn->hostlen = hostlen;
    // lpool_act_give_back closes a connection whose generation differs from the queue's current
    // generation, instead of pooling it.
    conn->generation = list.generation;
    conn->held = 0;
    conn->msgid = 0;
    if (act->pgd) {
        // On a retry, the timer of the previous attempt is cleared before a new one is armed on
        // the same handle.
        if (act->timer_set)
            act->glue->cookie(conn->handle, act->cookie);
        act->glue->attach(act->pgd, conn->handle);
        act->glue->timer(conn->handle, connect_timeout * 1000, connect_timer_fired, act);
        act->timer_set = true;
        // If the connect cannot be started, the failure is set as CONNECT_SOCKET and a step is
        // scheduled. The failure then goes through lpool_act_step like a finished connect.
        if (act->glue->connect(conn->stream, host, hostlen, conn->port, &act->ret, act->pgd, lpool_step_fn, act) !=
            0) {
            act->ret = CONNECT_SOCKET;
            act->glue->schedule(act->pgd, lpool_step_fn, act);
        }
        return 0;
    }
    // Copies the host into a NUL-terminated buffer, truncated to 255 characters.
    char name[256];
    size_t n = static_cast<size_t>(hostlen) < sizeof name - 1 ? static_cast<size_t>(hostlen) : sizeof name - 1;
    std::memcpy(name, host, n);
    name[n] = '\0';
    int code = -1;
    // A port of -1 skips the connect entirely. code then stays -1.
    conn->sock = conn->port >= 0 && conn->port <= 65535
                     ? tsock_connectbyname(name, static_cast<uint16_t>(conn->port), now + connect_timeout, &code)
                     : -1;
    // Log lines show a system error number; a lookup failure keeps the
    // resolver's code, which has a table of its own.
    act->sys_error = code == -7 ? TSOCK_ERRNO_TIMEDOUT : code <= -2 && code >= -5 ? code : tsock_sys_errno();
    act->ret = code == 0 ? CONNECT_OK : code == -7 ? CONNECT_CANCELLED : code <= -2 && code >= -5 ? CONNECT_LOOKUP
                                                                                                   : CONNECT_SOCKET;
    if (act->ret == CONNECT_OK && act->glue) {
        // Once the socket is wrapped, sock is set to -1. From then on only the stream is closed,
        // never the socket directly. If wrapping fails, the raw socket is kept.
        if (async_stream *s = act->glue->stream_wrap(static_cast<int>(conn->sock))) {
            conn->stream = s;
            act->glue->wrapped(s, 1);
            act->glue->read_timeout(s, 30000);
            act->glue->write_timeout(s, 30000);
            conn->sock = -1;
        }
    }
    return 0;
}

// Logs a summary line, then ends the operation. An asynchronous operation leaves its disposal to
// the glue; a synchronous one finishes directly.
void lpool_act_complete(lpool_action *act)
{
    lpool_conn *conn = act->conn;
    const char *secure = conn && conn->secure ? "secure " : "";
    if (act->type == ACT_SEARCH) {
        // act->result and act->lderr may be null; the log then shows 0 entries or result -2.
        lpool_result *r = act->result ? *act->result : nullptr;
        lpool_hostlist list = lpool_queue_hosts(act);
        // A search that got a connection logs that connection's host. Otherwise it logs the whole
        // host list.
        const char *hosts = conn ? conn->host : list.hosts;
        int hostslen = conn ? conn->hostlen : list.len;
        vex_log(act->log, LOGCX_DEBUG,
                "(ldap 0x%p 0x%p) completed %ssearch host '%.*s' baseDN '%s' filter '%s' bindDN '%s' entries %d "
                "first-entry '%s'\n",
                static_cast<void *>(act), static_cast<void *>(conn), secure, hostslen, hosts, or_null(act->dn),
                or_null(act->filter), or_null(act->binddn), r ? r->nentries : 0,
                r && r->nentries > 0 ? r->first.dn : "{none}");
    } else {
        lpool_hostlist list = lpool_queue_hosts(act);
        vex_log(act->log, LOGCX_DEBUG, "(ldap 0x%p 0x%p) completed %s%s host '%.*s' bindDN '%s' result %d\n",
                static_cast<void *>(act), static_cast<void *>(conn), secure, lpool_act_name(act), list.len,
                list.hosts, or_null(act->binddn), act->lderr ? *act->lderr : -2);
    }
    if (act->pgd)
        act->glue->complete_dispose(act->pgd);
    else
        lpool_act_finish(act);
}

// Frees the strings the operation owns and nulls them, then gives its connection back. key comes
// from the pool's allocator, and the rest comes from the operation's allocator.
void lpool_act_finish(lpool_action *act)
{
    lpool_ctx *ppool = act->ppool;
    memcx *mem = act->mem;
    lpool_subsearch_finish(act);
    vex_free(mem, act->dn);
    vex_free(mem, act->filter);
    vex_free(mem, act->attrs);
    vex_free(ppool->mem, act->key);
    vex_free(mem, act->mods);
    vex_free(mem, act->referral_dn);
    act->dn = act->filter = act->attrs = act->key = nullptr;
    act->mods = nullptr;
    if (act->referral_dn && act->type == ACT_AUTH)
        act->binddn = reinterpret_cast<const char *>(act + 1);  // back to the check's own copy
    act->referral_dn = nullptr;
    lpool_act_give_back(act);
}

// Releases everything the operation holds. A reserved place goes back. A connection that must not
// be reused is destroyed. Then, under the lock, the operation leaves the queue, and a surviving
// connection goes to an asynchronous waiter, wakes a synchronous one, or becomes idle. Logging,
// destroying and scheduling happen after the lock is released.
void lpool_act_give_back(lpool_action *act)
{
    dispose_async_timer(act);
    lpool_conn *conn = act->conn;
    lpool_queue *q = act->queue;
    // A place taken for a connection that was never made goes back, and
    // the next waiting operation may use it.
    bool freed_place = act->reserved;
    if (freed_place) {
        vex_guard<vex_mutex> lock(q->qmutex);
        --q->nconn;
        act->reserved = false;
    }
    // With no connection, no queue entry and no freed place, nothing can change for any waiter.
    if (!conn && !act->queued && !freed_place)
        return;
    if (conn && !conn->reusable) {
        vex_log(act->log, LOGCX_INFO, "(ldap 0x%p 0x%p) %s connection closed\n", static_cast<void *>(act),
                static_cast<void *>(conn), lpool_act_name(act));
        bool counted = conn->counted;
        lpool_conn_destroy(act, conn);
        conn = nullptr;
        // Only a connection that was counted gave up a place. One that failed before
        // lpool_act_connect counted it leaves nconn alone.
        if (counted) {
            vex_guard<vex_mutex> lock(q->qmutex);
            --q->nconn;
        }
    }
    act->conn = nullptr;
    lpool_action *handed = nullptr;
    lpool_conn *stale = nullptr;
    bool wake_sync = false;
    {
        vex_guard<vex_mutex> lock(q->qmutex);
        if (act->queued)
            unlink_waiter(q, act);
        // A connection whose generation differs is closed, and its place is freed for the waiter.
        if (conn && conn->generation != q->generation) {
            // Made for a host list that has been replaced since.
            stale = conn;
            conn = nullptr;
            if (stale->counted)
                --q->nconn;
        }
        lpool_action *head = q->wait_head;
        if (conn && !conn->stream && head && head->pgd) {
            // No stream, no use to an asynchronous operation: its place
            // goes to the new connection the waiter makes.
            stale = conn;
            conn = nullptr;
            if (stale->counted)
                --q->nconn;
        }
        // The asynchronous head receives the connection even when it is null. Null sends it to
        // lpool_act_newconn, whose connect counts the new connection because no reservation is
        // set.
        if (head && head->pgd) {
            unlink_waiter(q, head);
            handed = head;
            handed->conn = conn;
            conn = nullptr;
        } else if (head) {
            wake_sync = true;
        }
        if (conn) {
            // Idle connections join at the tail while take_idle scans from the head, so the
            // longest-idle connection is offered first.
            conn->next = nullptr;
            if (q->idle_tail)
                q->idle_tail->next = conn;
            else
                q->idle_head = conn;
            q->idle_tail = conn;
        }
    }
    // The signal is sent after the lock is released, so the woken thread does not block on qmutex
    // straight away.
    if (wake_sync)
        p_thread_cond_signal(&q->qcond);
    if (stale) {
        vex_log(act->log, LOGCX_INFO, "(ldap 0x%p 0x%p) %s connection closed\n", static_cast<void *>(act),
                static_cast<void *>(stale), lpool_act_name(act));
        lpool_conn_destroy(act, stale);
    }
    if (handed) {
        vex_log(act->log, LOGCX_DEBUG, "(ldap 0x%p 0x%p) Resume GDisp 0x%p\n", static_cast<void *>(handed),
                static_cast<void *>(act->conn), static_cast<void *>(handed->pgd));
        if (handed->conn) {
            vex_log(act->log, LOGCX_DEBUG, "(ldap 0x%p 0x%p) %s connection reassign (ldap 0x%p 0x%p)\n",
                    static_cast<void *>(act), static_cast<void *>(handed->conn), lpool_act_name(handed),
                    static_cast<void *>(handed), static_cast<void *>(handed->conn));
            // The resumed operation runs on its own dispatcher: auth binds, and the others send
            // their request. The lambdas capture nothing, so they convert to plain function
            // pointers.
            handed->glue->schedule(handed->pgd,
                                   handed->type == ACT_AUTH ? [](void *a) { lpool_act_bind(static_cast<lpool_action *>(a)); }
                                                            : [](void *a) { lpool_act_request(static_cast<lpool_action *>(a)); },
                                   handed);
        } else {
            handed->glue->schedule(handed->pgd, [](void *a) { lpool_act_newconn(static_cast<lpool_action *>(a)); },
                                   handed);
        }
    }
}

// Event handler of the action's block, registered in lpool_act_new. A value equal to the cookie is
// a timeout and returns 1. Any other value ends the operation: it is finished, and the pool
// reference taken in lpool_act_new is dropped, with a return of 0.
int lpool_act_timeout(void *block, intptr_t value)
{
    auto *act = static_cast<lpool_action *>(block);
    if (value != act->cookie) {
        // Disposed of in the middle of an exchange (its handle released,
        // its engine gone): the connection may have a read pending and
        // must never serve another operation.
        bool dropped = value == ASYNC_EVENT_RELEASED || value == ASYNC_EVENT_SHUTDOWN;
        if (act->conn && dropped)
            act->conn->reusable = false;
        if (dropped)
            lpool_act_fail_code(act, LPOOL_ELOCAL);
        lpool_act_finish(act);
        // ppool is read before lpool_release, which drops the reference that act held.
        lpool_ctx *ppool = act->ppool;
        // The context frees a dropped operation without running its
        // callback; the caller must still hear of it, once.
        if (dropped && act->callback)
            act->callback(act->cbarg);
        lpool_release(ppool);
        return 0;
    }
    bool auth = act->type == ACT_AUTH;
    void *a = static_cast<void *>(act);
    void *c = static_cast<void *>(act->conn);
    // While connecting, the expiry goes to lpool_act_step. connect_timer_fired has already marked
    // the connection as not reusable.
    if (act->state == 1) {
        if (auth)
            vex_log(act->log, LOGCX_WARNING, "(ldap 0x%p 0x%p) auth connect timeout received %s\n", a, c,
                    or_null(act->binddn));
        else
            vex_log(act->log, LOGCX_INFO, "(ldap 0x%p 0x%p) connect timeout received %s\n", a, c,
                    or_null(act->filter));
        act->glue->schedule(act->pgd, lpool_step_fn, act);
        return 1;
    }
    if (auth)
        vex_log(act->log, LOGCX_ERR, "(ldap 0x%p 0x%p) auth timeout received %s\n", a, c, or_null(act->binddn));
    else
        vex_log(act->log, LOGCX_ERR, "(ldap 0x%p 0x%p) timeout received %s\n", a, c, or_null(act->filter));
    // Closing the transport now stops the exchange. Because reusable is false, lpool_act_give_back
    // destroys the connection instead of pooling it.
    if (act->conn) {
        act->conn->reusable = false;
        lpool_conn_close_transport(act, act->conn);
    }
    lpool_act_fail_code(act, LPOOL_ETIMEOUT);
    // Completion is scheduled on the dispatcher rather than run inside the handler.
    act->glue->schedule(act->pgd, [](void *a) { lpool_act_complete(static_cast<lpool_action *>(a)); }, act);
    return 1;
}

// Drives a synchronous operation. It steps until the operation no longer holds a connection, which
// lpool_act_give_back brings about by clearing act->conn.
void lpool_act_drive(lpool_action *act)
{
    while (act->conn)
        lpool_act_step(act);
}

// An asynchronous operation is allocated from its dispatcher's block with lpool_act_timeout as the
// event handler; a synchronous one comes from mem. extra adds space after the action. The block is
// zeroed and holds a pool reference. The default configuration is copied under pmutex, and a
// caller's sconf replaces it whole after the version check. The deadline is started plus the
// timeout.
lpool_action *lpool_act_new(lpool_ctx *ppool, const lpool_actconf *sconf, memcx *mem, GDisp *pgd,
                            lpool_callback callback, void *cbarg, size_t extra)
{
    async_glue *glue = lpool_glue(ppool);
    LPOOL_ASSERT(pgd == nullptr || glue != nullptr, "pgd == (GDisp *)0 || ppool->async != (struct async_glue *)0");
    size_t size = sizeof(lpool_action) + extra;
    auto *act = static_cast<lpool_action *>(pgd ? glue->block(pgd, size, callback, cbarg, lpool_act_timeout)
                                                : vex_alloc(mem, size));
    if (!act)
        return nullptr;
    std::memset(static_cast<void *>(act), 0, size);
    lpool_addref(ppool);  // the operation keeps its pool alive until it ends
    act->pgd = pgd;
    act->callback = callback;
    act->cbarg = cbarg;
    act->mem = mem;
    act->glue = glue;
    act->log = ppool->log;
    act->ppool = ppool;
    act->binddn = ppool->binddn;
    act->bindpw = ppool->bindpw;
    int32_t timeout = 0;
    {
        vex_guard<vex_mutex> lock(ppool->pmutex);
        std::memcpy(&act->sconf, &ppool->config[CFG_SCONF], sizeof act->sconf);
        timeout = ppool->config[CFG_TIMEOUT];
    }
    if (sconf) {
        LPOOL_ASSERT(sconf->sconf_version == LPOOL_ACTCONF_VERSION, "sconf->sconf_version == LPOOL_ACTCONF_VERSION");
        act->sconf = *sconf;
    }
    act->started = vex_clock_now();
    act->deadline = act->started + timeout;
    return act;
}

// Runs the caller's callback on its dispatcher without creating an operation. It does nothing for
// a synchronous caller or when the pool has no glue.
void lpool_early_callback(lpool_ctx *ppool, GDisp *pgd, lpool_callback callback, void *cbarg)
{
    async_glue *glue = lpool_glue(ppool);
    if (pgd && callback && glue)
        glue->schedule(pgd, callback, cbarg);
}

void lpool_act_end_sync(lpool_action *act)
{
    lpool_ctx *ppool = act->ppool;
    // The callback and its argument are copied before the action is freed. The callback runs last,
    // after the action is gone and its pool reference has been released.
    lpool_callback callback = act->callback;
    void *cbarg = act->cbarg;
    vex_free(act->mem, act);
    lpool_release(ppool);
    if (callback)
        callback(cbarg);
}
