// The pool's records and the operations its files share. One operation
// (lpool_action) runs through one state machine, synchronously on the
// caller's thread or asynchronously on a dispatcher of the socket context.
//
// Locks, and the order in which they nest (an outer one first):
//   lpool_ctx::pmutex -> lpool_queue::qmutex   (lpool_setsparams only)
//   lpool_queue::qmutex -> the socket context's dispatcher lock (hostkit's
//     handle -> dispatcher), never: a connection's handle is released, and
//     the socket context called, only with no queue lock held.
//   lpool_subfamily::mu is a leaf.
// pmutex guards the configuration, the cache table, the parameter arrays,
// the retired lists and the chain of extra queues; a queue's qmutex guards
// its lists and counters. A queue's host list is replaced under both and
// read under either. Neither is held across network I/O.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "vex_assert.h"
#include "vex_clock.h"
#include "vex_memory.h"
#include "vexcore/async_glue.h"
#include "vexcore/logcx.h"
#include "vexcore/lpool.h"
#include "vexcore/url.h"
#include "vexcore/p_thread.h"
#include "vex_codes.h"
#include "vex_lock.h"

#define LPOOL_ASSERT(cond, text) VEX_ASSERT_TEXT(cond, text, "lpool")

constexpr uint32_t LPOOL_RESULT_MAGIC = 0xECA86420u;
constexpr uint32_t LPOOL_ENTRY_MAGIC = 0x13579BDFu;
constexpr int LPOOL_BUFSIZE = 2048;
// A response announcing more than this is treated as undecodable rather
// than grown into: no directory answer this pool expects comes near it.
constexpr uint32_t LPOOL_MAX_MESSAGE = 64u << 20;

// Configuration words the pool reads.
enum : int {
    CFG_PORT = 0, CFG_SECURE_PORT = 1, CFG_MAXCONN = 2, CFG_TIMEOUT = 4, CFG_LIFETIME = 5,
    CFG_CONNECT_TIMEOUT = 6, CFG_SECURE = 8, CFG_CACHE_BUCKETS = 11, CFG_CACHE_TTL = 12, CFG_SCONF = 13
};

enum lpool_type : int32_t { ACT_SEARCH = 0, ACT_AUTH = 1, ACT_MODIFY = 2, ACT_ADD = 3, ACT_DELETE = 4 };

// Connect statuses in `ret` while in state 1.
enum : int { CONNECT_OK = 0, CONNECT_CANCELLED = 1, CONNECT_LOOKUP = 2, CONNECT_SOCKET = 3 };

struct lpool_conn;
struct lpool_action;

// A host list replaced by lpool_setsparams: operations and connections may
// still read it, so it stays until the pool is freed.
struct lpool_retired {
    lpool_retired *next;
    char *hosts;
};

// A queue's host list as one consistent reading.
struct lpool_hostlist {
    const char *hosts;
    int len;
    int count;
    uint32_t generation;
};

// What an asynchronous search shares with its running sub-searches. Either
// side may end first: the parent's dispatcher can be released (or its time
// run out) while a sub-search's completion is already on its way, and a
// sub-search's callback runs on a dispatcher of its own. Whoever is last
// frees the record; a sub-search that outlives its parent frees itself.
struct lpool_subfamily {
    vex_mutex mu;
    lpool_action *parent VEX_GUARDED_BY(mu);  // none once it has ended
    int out VEX_GUARDED_BY(mu);               // callbacks to come, and the starting loop
    // The parent's, for the sub-searches that outlive it.
    lpool_ctx *ppool;
    async_glue *glue;
    memcx *mem;
};

// A continuation reference of a search, run as a search of its own once the
// search's own answer is complete, and merged into its result.
struct lpool_subsearch {
    lpool_subsearch *next;
    lpool_subfamily *family;  // asynchronous parents only
    bool called_back;         // under the family's lock
    GDisp *handle;            // its dispatcher (asynchronous parents), or none
    lpool_result *result;     // what it found
    uint32_t urllen;
    char url[1];              // terminated, parsed in place when it starts
};

struct lpool_queue {
    vex_mutex qmutex;
    lpool_conn *idle_head VEX_GUARDED_BY(qmutex);
    lpool_conn *idle_tail VEX_GUARDED_BY(qmutex);
    lpool_action *wait_head VEX_GUARDED_BY(qmutex);
    lpool_action *wait_tail VEX_GUARDED_BY(qmutex);
    uint32_t nconn VEX_GUARDED_BY(qmutex);
    int32_t nwait VEX_GUARDED_BY(qmutex);
    lpool_queue *next;  // under the pool's pmutex
    const char *hosts;
    int hostslen;
    int nhosts;
    uint32_t generation;  // moves on when the host list is replaced
    // Made for a referral or continuation to a host outside the pool's own
    // host lists: its connections never carry the pool's credentials.
    bool anonymous;
    p_thread_cond_t qcond;  // waits on qmutex
};

struct lpool_ctx {
    vex_mutex pmutex;
    memcx *mem;
    lpool_queue search;
    lpool_queue auth;
    lpool_queue mod;
    char *binddn;
    char *bindpw;
    logcx *log;
    // Set by lpool_setsocket while other threads may start operations.
    std::atomic<async_glue *> async;
    // The array last handed out by lpool_getsparams; an array it replaced
    // stays (chained behind the slots it promised) until the pool goes, as a
    // caller on another thread may still be filling it.
    char **sparams VEX_GUARDED_BY(pmutex);
    int32_t nsparams VEX_GUARDED_BY(pmutex);
    char *sparam_inline;
    lpool_retired *retired VEX_GUARDED_BY(pmutex);  // replaced update-server lists, kept until the pool goes
    std::atomic<int32_t> refcount;
    lpool_result **cache VEX_GUARDED_BY(pmutex);
    int32_t cache_buckets VEX_GUARDED_BY(pmutex);  // size of `cache`, fixed when the table was made
    int32_t config[LPOOL_CONFIG_WORDS] VEX_GUARDED_BY(pmutex);
    char hosts[1];  // the creation host list, allocated inline
};

// The pool's socket context, or none (see lpool_setsocket).
inline async_glue *lpool_glue(const lpool_ctx *ppool) { return ppool->async.load(std::memory_order_acquire); }

struct lpool_conn {
    lpool_conn *next;
    memcx *mem;
    GDisp *handle;
    async_stream *stream;
    intptr_t sock;
    int64_t expires;
    const char *host;
    int hostlen;
    int port;
    bool reusable;
    bool secure;
    bool counted;  // holds a place in its queue's nconn
    uint32_t generation;  // of its queue's host list when it connected
    int32_t msgid;
    uint32_t held;
    uint32_t bufsize;
    uint32_t msglen;
    unsigned char *buf;
};

struct lpool_entry {
    uint32_t magic;
    int32_t dnlen;
    int32_t numattr;
    int32_t numval;
    uint32_t charsize;
    char *dn;
    lpool_entry *next;
    uint32_t *attrlen;
    char **attrval;
};

struct lpool_result {
    uint32_t magic;
    std::atomic<int32_t> refcount;
    int32_t nentries;
    int32_t nattrs;
    int32_t nvals;
    int32_t code;
    memcx *mem;
    int64_t cachetime;
    char *key;
    lpool_result *cachenext;
    lpool_entry *last;
    lpool_entry first;  // inline when the result has entries; the rest of it follows
};

struct lpool_action {
    lpool_action *next;
    GDisp *pgd;
    logcx *log;
    memcx *mem;
    const char *binddn;
    const char *bindpw;
    int32_t type;
    int32_t state;
    int ret;
    intptr_t cookie;
    int tries;
    bool timer_set;
    bool queued;
    bool reserved;   // holds a place in its queue's nconn for a connection not yet made
    bool started_io; // the operation reached the network
    lpool_conn *conn;
    lpool_ctx *ppool;
    lpool_queue *queue;
    async_glue *glue;
    int64_t started;
    int64_t deadline;
    int *lderr;
    void *mods;
    char *dn;
    int32_t scope;
    char *filter;
    char *attrs;
    char *key;
    lpool_actconf sconf;
    lpool_result **result;
    int sys_error;  // the error number of the last failed connect, read or write
    char *referral_dn;  // a credential check's DN taken from a referral
    lpool_subsearch *subs;       // continuation references, in arrival order
    lpool_subfamily *family;     // while asynchronous sub-searches run
    int depth;                   // sub-search nesting
    bool no_cache;               // a sub-search: the cache is its parent's business
    int hops;           // referrals followed so far
    lpool_callback callback;  // asynchronous: run by the socket context, or by
    void *cbarg;              // the pool when the context drops the operation
};

// --- lpool.cpp: the pool object ---------------------------------------------
// A terminated copy from `mem`, or none.
char *lpool_copy_text(memcx *mem, const char *text);
// Logs the "LDAP URL '...' warnings:" line of a parsed URL.
void lpool_log_url_warnings(logcx *log, std::string_view url, uint32_t warnings);
int32_t lpool_config_word(lpool_ctx *ppool, int word);
int lpool_count_hosts(std::string_view hosts);
void lpool_queue_init(lpool_queue *q, const char *hosts, int len);
// The host list of an operation's queue; the update servers' list can be
// replaced while operations run, so it is read under its queue's lock.
lpool_hostlist lpool_queue_hosts(const lpool_action *act);
void lpool_queue_close(lpool_ctx *ppool, lpool_queue *q);
// Moves the operation to the queue of an explicit host list (made on first
// use). An anonymous queue is a different queue from a trusted one of the
// same list: pooled connections keep the identity they were bound with.
int lpool_use_queue(lpool_action *act, const char *hosts, int len, bool anonymous = false);
// Whether every host of `hosts` is named by one of the pool's own host
// lists (creation, update, and explicit lists of the caller's operations):
// only those hosts ever see the pool's bind DN and password.
bool lpool_hosts_trusted(lpool_ctx *ppool, std::string_view hosts);
// Moves an operation that a referral or continuation sends to `hosts`
// (`trusted`: as lpool_hosts_trusted answered). Only a search may go to an
// untrusted host, and it goes anonymously. False when memory ran out.
bool lpool_move_to_referred(lpool_action *act, std::string_view hosts, bool trusted);

// --- lpool_cache.cpp --------------------------------------------------------
lpool_result *lpool_cache_lookup(lpool_ctx *ppool, const char *key, int64_t now);
void lpool_cache_insert(lpool_ctx *ppool, lpool_result *result);
void lpool_cache_empty(lpool_ctx *ppool);
// Installs a new bucket table (and, when given, configuration words) under
// the lock, then empties the old table.
void lpool_cache_replace(lpool_ctx *ppool, lpool_result **table, int32_t buckets, const int32_t *config);
// Drops the cache's reference on every result of a detached table and frees it.
void lpool_cache_free(lpool_ctx *ppool, lpool_result **table, int32_t buckets);
char *lpool_cache_key(lpool_action *act, const char *hosts, int hostslen);

// --- lpool_result.cpp -------------------------------------------------------
lpool_result *lpool_result_new_code(memcx *mem, int code);
// Decodes the SearchResultEntry the reader stands in (at its objectName) and
// appends it to *result. 0, the reader's code (<0), or LPOOL_ENOMEM.
struct ldapasn_ctx;
int lpool_entry_decode(lpool_action *act, ldapasn_ctx *ctx, int *err);
// Appends the entries of `extra` (a sub-search's result) to *into and frees
// it. When memory runs out both are dropped: *into becomes none, read as 90.
void lpool_result_merge(lpool_result **into, lpool_result *extra);

// --- lpool_conn.cpp: queues, connections, start and end ----------------------
void lpool_act_start(lpool_action *act);
// The "waiting for connection" line of the operation's kind.
void lpool_act_log_waiting(lpool_action *act, int waiting);
int lpool_act_getconn(lpool_action *act);
void lpool_act_newconn(lpool_action *act);
int lpool_act_connect(lpool_action *act, int64_t now);
void lpool_act_complete(lpool_action *act);
void lpool_act_finish(lpool_action *act);
// Cancels the operation's timer and gives its connection back to its queue,
// or hands it to the next waiting operation.
void lpool_act_give_back(lpool_action *act);
int lpool_act_timeout(void *block, intptr_t value);
void lpool_conn_destroy(lpool_action *act, lpool_conn *conn);
// Closes a chain of connections (linked by `next`) that left their queue;
// with no queue lock held.
void lpool_conns_destroy(lpool_ctx *ppool, lpool_conn *list);
// Gives the operation's connection a handle on the operation's engine (made
// synchronously, it has none yet). False when none could be made.
bool lpool_conn_ensure_handle(lpool_action *act);
void lpool_conn_close_transport(lpool_action *act, lpool_conn *conn);
const char *lpool_act_name(const lpool_action *act);
// Runs a synchronous operation's machine until it gives its connection back.
void lpool_act_drive(lpool_action *act);
// A new operation record with `extra` bytes behind it: through the socket
// context with a dispatcher, else from `mem`; zeroed, holding a reference on
// the pool, with the configuration, credentials and deadline filled in.
lpool_action *lpool_act_new(lpool_ctx *ppool, const lpool_actconf *sconf, memcx *mem, GDisp *pgd,
                            lpool_callback callback, void *cbarg, size_t extra);
// A synchronous operation's end: the record goes, then the callback runs.
void lpool_act_end_sync(lpool_action *act);
// The end of an asynchronous call that failed before or at its start (no
// memory, a refused parameter, a question answered without asking): the
// caller's callback runs once, through the dispatcher, never inside the
// call. Without a dispatcher (or callback) it does nothing: a synchronous
// caller reads the outcome when the call returns.
void lpool_early_callback(lpool_ctx *ppool, GDisp *pgd, lpool_callback callback, void *cbarg);

// --- lpool_exchange.cpp: the state machine ------------------------------------
void lpool_act_bind(lpool_action *act);
void lpool_act_request(lpool_action *act);
void lpool_act_step(lpool_action *act);
int lpool_act_retry(lpool_action *act);
// `reply`: the first read after a request, whose answer cannot have come yet.
void lpool_act_read(lpool_action *act, uint32_t minimum, bool reply = false);
// The operation's failure code reaches its caller.
void lpool_act_fail_code(lpool_action *act, int code);
const char *lpool_act_errtext(lpool_action *act, int *errnum);
void lpool_hexdump(logcx *log, const unsigned char *buf, size_t len);

// --- lpool_change.cpp ---------------------------------------------------------
// Encodes the change request (the message id already taken). 0 or -1.
int lpool_change_format(lpool_action *act, size_t *len);
// Dumps the encoded change request to the log, password values masked.
void lpool_change_trace(lpool_action *act, size_t len);
// States 10 and 12 of a change; answers whether the machine goes on at once.
bool lpool_change_step(lpool_action *act);

// --- lpool_referral.cpp -------------------------------------------------------
// The first URL of the referral element that follows a result's diagnostic
// message, or an empty view.
std::string_view lpool_referral_url(struct ldapasn_ctx *ctx);
// Moves the operation to the server a referral names. 0: ready to start
// again; -1: the referral is unusable (logged).
int lpool_follow_referral(lpool_action *act, std::string_view url);
// Records a continuation reference of a search.
void lpool_subsearch_add(lpool_action *act, std::string_view url);
// Whether a parsed URL carries an extension marked critical, which the pool
// cannot honour.
bool lpool_url_has_critical_extension(const url_record &rec);
// Runs the recorded sub-searches (synchronously, one after the other, or on
// dispatchers of their own) and then completes the search with them merged.
void lpool_subsearch_run(lpool_action *act);
// Merges and frees the continuation sub-searches of a finishing search.
void lpool_subsearch_finish(lpool_action *act);

// --- lpool_search.cpp -------------------------------------------------------
// States 6 and 8 of a search; answers whether the machine goes on at once.
bool lpool_search_step(lpool_action *act);
// A search's successful end: the cache, the empty result, completion.
void lpool_search_done(lpool_action *act);
// Starts the search a continuation reference names, with the parent's
// scope, attributes and configuration; `callback(sub)` ends it.
void lpool_subsearch_start(lpool_action *parent, lpool_subsearch *sub, GDisp *pgd, lpool_callback callback);
// Whether the machine goes on at once after a step was started: it has
// already happened when the operation is synchronous.
inline bool went_on(const lpool_action *act) { return act->pgd == nullptr; }

// Scheduling trampolines for the socket context (slot 5 and continuations).
void lpool_step_fn(void *act);
