// The pool object: creation, configuration, the socket context, the update
// server list, reference counting, the queues it owns, and the error texts.
#include <cstdio>
#include <cstring>

#include "lpool_internal.h"
#include "vex_assert.h"
#include "vex_lock.h"
#include "vex_log.h"
#include "vexcore/url.h"
#include "vexcore/ascii.h"

namespace {

// Defaults copied into the pool's configuration by lpool_new; lpool_setconfig later replaces all
// LPOOL_CONFIG_WORDS words at once, never single words.
constexpr int32_t default_config[LPOOL_CONFIG_WORDS] = {
    389, 636, 20, 3, 25, 2100, 10, 0, 0, 0, 0, 0, 900,
    LPOOL_ACTCONF_VERSION, 32767, 20, 0, 2, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0};

// Folds each byte through the ASCII lowercase table, so only ASCII letters compare without case;
// strings of different lengths are never equal.
bool equal_ignoring_case(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (ascii_convert_to_lowercase[static_cast<unsigned char>(a[i])] !=
            ascii_convert_to_lowercase[static_cast<unsigned char>(b[i])])
            return false;
    return true;
}

// Any failure to set up the queue's mutex or condition variable stops at the assertion, with the
// text given by the caller.
void init_queue_locks(lpool_queue *q, const char *mutex_text, const char *cond_text)
{
    LPOOL_ASSERT(p_thread_mutex_init(q->qmutex.native(), nullptr) == 0, mutex_text);
    LPOOL_ASSERT(p_thread_cond_init(&q->qcond, nullptr) == 0, cond_text);
}

// Frees the parameter arrays lpool_getsparams made: each carries, behind
// the slots it promised, the array it replaced and that array's size.
void free_sparams(lpool_ctx *ppool, char **array, int32_t count)
{
    // The chain always ends at the pool's inline slot, which is part of the pool and is not freed.
    // Example: arrays of 1 (inline), 3 and 5 slots: the 5-slot array is freed, its slot [5] gives
    // the 3-slot array and slot [6] gives 3; that one is freed, its slot [3] gives the inline
    // slot, and the loop stops.
    while (array != &ppool->sparam_inline) {
        char **previous = reinterpret_cast<char **>(array[count]);
        count = static_cast<int32_t>(reinterpret_cast<intptr_t>(array[count + 1]));
        vex_free(ppool->mem, array);
        array = previous;
    }
}

// The last reference is gone: no other thread reads the pool any more.
void destroy_pool(lpool_ctx *ppool) VEX_NO_THREAD_SAFETY_ANALYSIS
{
    // The three head queues live inside the pool and are only closed; the extra queues after them
    // came from lpool_use_queue and are closed and freed.
    for (lpool_queue *head : {&ppool->search, &ppool->auth, &ppool->mod}) {
        lpool_queue *extra = head->next;
        lpool_queue_close(ppool, head);
        while (extra) {
            lpool_queue *next = extra->next;
            lpool_queue_close(ppool, extra);
            vex_free(ppool->mem, extra);
            extra = next;
        }
    }
    // lpool_setsparams may have put a copied host list on the update queue; the pool's own text is
    // part of the pool allocation and must not be freed alone.
    if (ppool->mod.hosts != ppool->hosts)
        vex_free(ppool->mem, const_cast<char *>(ppool->mod.hosts));
    // Earlier update lists kept alive by lpool_setsparams for readers still holding them; the same
    // inline-text rule applies.
    while (lpool_retired *r = ppool->retired) {
        ppool->retired = r->next;
        if (r->hosts != ppool->hosts)
            vex_free(ppool->mem, r->hosts);
        vex_free(ppool->mem, r);
    }
    if (ppool->sparams)  // none when the pool was refused on creation
        free_sparams(ppool, ppool->sparams, ppool->nsparams);
    // Must run before pmutex is destroyed, since lpool_cache_replace takes that lock.
    lpool_cache_empty(ppool);
    ppool->pmutex.destroy();
    vex_free(ppool->mem, ppool->binddn);
    vex_free(ppool->mem, ppool->bindpw);
    // The memory context is read before the pool is freed, since the pool object is gone once
    // vex_free runs.
    memcx *mem = ppool->mem;
    // The counter was built with placement new in lpool_new, so its destructor is run by hand
    // before the raw memory goes.
    ppool->refcount.~atomic();
    vex_free(mem, ppool);
}

}  // namespace

// Returns a new terminated copy, or null when the allocation fails; text itself must not be null.
char *lpool_copy_text(memcx *mem, const char *text)
{
    size_t n = std::strlen(text);
    auto *copy = static_cast<char *>(vex_alloc(mem, n + 1));
    if (copy)
        std::memcpy(copy, text, n + 1);
    return copy;
}

void lpool_log_url_warnings(logcx *log, std::string_view url, uint32_t w)
{
    // A set bit adds its word with a trailing space, a clear bit adds an empty string, so the
    // format always gets nine texts.
    auto word = [w](uint32_t bit, const char *text) { return (w & bit) ? text : ""; };
    vex_log(log, LOGCX_WARNING, "LDAP URL '%.*s' warnings: %s%s%s%s%s%s%s%s%s\n", static_cast<int>(url.size()),
            url.data(), word(URL_WARN_SCHEME, "scheme "), word(URL_WARN_RELPATH, "relpath "),
            word(URL_WARN_USER, "user "), word(URL_WARN_PASSWORD, "password "), word(URL_WARN_HOST, "host "),
            word(URL_WARN_PORT, "port "), word(URL_WARN_BADHEX, "badhex "), word(URL_WARN_OVERFLOW, "overflow "),
            word(URL_WARN_LDAP_SCOPE, "ldap_scope "));
}

int lpool_count_hosts(std::string_view hosts)
{
    // Counts space-separated words by counting each space that starts a run of spaces. Example: "a
    // b  c" adds one at each of the first two spaces and none at the third, giving 3. A leading
    // space or a trailing run also adds one, and an empty list gives 1.
    int n = 1;
    for (size_t i = 0; i < hosts.size(); ++i)
        if (hosts[i] == ' ' && (i == 0 || hosts[i - 1] != ' '))
            ++n;
    return n;
}

lpool_hostlist lpool_queue_hosts(const lpool_action *act)
{
    lpool_queue *q = act->queue;
    // Only the update queue has its host list replaced (lpool_setsparams, under its queue mutex),
    // so other queues are read without a lock. A replaced text stays on the pool's retired list,
    // so the returned pointer stays valid while the pool lives.
    if (q != &act->ppool->mod)
        return {q->hosts, q->hostslen, q->nhosts, q->generation};
    vex_guard<vex_mutex> lock(q->qmutex);
    return {q->hosts, q->hostslen, q->nhosts, q->generation};
}

// Keeps the pointer without copying: the caller keeps the text alive. The generation is left
// untouched.
void lpool_queue_init(lpool_queue *q, const char *hosts, int len)
{
    q->hosts = hosts;
    q->hostslen = len;
    q->nhosts = lpool_count_hosts(std::string_view(hosts, static_cast<size_t>(len)));
}

int32_t lpool_config_word(lpool_ctx *ppool, int word)
{
    // lpool_cache_replace writes the whole configuration under this lock, so a word read here
    // never comes from a half-copied array.
    vex_guard<vex_mutex> lock(ppool->pmutex);
    return ppool->config[word];
}

void lpool_queue_close(lpool_ctx *ppool, lpool_queue *q)
{
    lpool_conn *idle = nullptr;
    {
        // The idle list is taken under the lock, and its connections are destroyed after the lock
        // is released.
        vex_guard<vex_mutex> lock(q->qmutex);
        idle = q->idle_head;
        q->idle_head = q->idle_tail = nullptr;
        q->nconn = 0;
    }
    lpool_conns_destroy(ppool, idle);
    // After this the queue's lock and condition are gone: the queue must not be used again unless
    // it is set up afresh.
    p_thread_cond_destroy(&q->qcond);
    q->qmutex.destroy();
}

int lpool_use_queue(lpool_action *act, const char *hosts, int len, bool anonymous)
{
    lpool_ctx *ppool = act->ppool;
    std::string_view want(hosts, static_cast<size_t>(len));
    lpool_queue *start = act->queue;
    // Queues match on the anonymous flag and on the host text ignoring case; the same list used
    // with and without credentials gives two queues.
    auto same = [&](const lpool_queue *q) {
        return q->anonymous == anonymous &&
               equal_ignoring_case(std::string_view(q->hosts, static_cast<size_t>(q->hostslen)), want);
    };
    {
        // First pass under the pool lock: the common case finds an existing queue and allocates
        // nothing.
        vex_guard<vex_mutex> lock(ppool->pmutex);
        for (lpool_queue *q = start; q; q = q->next)
            if (same(q)) {
                act->queue = q;
                return 0;
            }
    }
    // One allocation holds the queue and, right after it, its terminated copy of the host list, so
    // freeing the queue frees the text too. On failure -1 is returned and act->queue stays as it
    // was.
    auto *fresh = static_cast<lpool_queue *>(vex_alloc(ppool->mem, sizeof(lpool_queue) + want.size() + 1));
    if (!fresh)
        return -1;
    std::memset(static_cast<void *>(fresh), 0, sizeof *fresh);
    char *text = reinterpret_cast<char *>(fresh + 1);
    std::memcpy(text, hosts, want.size());
    text[want.size()] = '\0';
    lpool_queue_init(fresh, text, len);
    fresh->anonymous = anonymous;
    init_queue_locks(fresh, "pthread_mutex_init(&newq->qmutex, 0) == 0",
                     "pthread_cond_init(&newq->qcond, 0) == 0");
    // Second pass: the allocation and lock setup ran unlocked, so the chain is searched again
    // before the new queue is linked in.
    vex_guard<vex_mutex> lock(ppool->pmutex);
    for (lpool_queue *q = start; q; q = q->next)
        if (same(q)) {
            // Another thread made the same queue meanwhile: use that one.
            p_thread_cond_destroy(&fresh->qcond);
            fresh->qmutex.destroy();
            vex_free(ppool->mem, fresh);
            act->queue = q;
            return 0;
        }
    // The new queue goes right after the starting queue, and the action moves to it.
    fresh->next = start->next;
    start->next = fresh;
    act->queue = fresh;
    return 0;
}

namespace {

// One host of a host list: its name and its port text (empty: the
// configured port), split at the first colon as connections split it.
struct host_and_port {
    std::string_view name;
    std::string_view port;
};

host_and_port split_host(std::string_view host)
{
    // Only the first colon splits, so "h:389" gives name "h" and port "389", and "h:" gives an
    // empty port, read later as the configured one.
    size_t colon = host.find(':');
    if (colon == std::string_view::npos)
        return {host, {}};
    return {host.substr(0, colon), host.substr(colon + 1)};
}

// Calls `each` for every host of a space-separated list until it answers true.
template <typename Fn>
bool any_host(std::string_view hosts, Fn each)
{
    size_t at = 0;
    // Runs of spaces are skipped, so `each` never sees an empty host; an empty or all-space list
    // calls it zero times and gives false.
    while (at < hosts.size()) {
        while (at < hosts.size() && hosts[at] == ' ')
            ++at;
        size_t end = hosts.find(' ', at);
        if (end == std::string_view::npos)
            end = hosts.size();
        if (end > at && each(hosts.substr(at, end - at)))
            return true;
        at = end;
    }
    return false;
}

// The same server: the same name ignoring case, and the same port once a
// missing one is read as the configured port.
bool same_server(std::string_view a, std::string_view b, std::string_view configured_port)
{
    // Ports compare as text: with the configured port "389", "LDAP1" and "ldap1:389" are the same
    // server, but "ldap1:0389" is not.
    host_and_port x = split_host(a), y = split_host(b);
    if (!equal_ignoring_case(x.name, y.name))
        return false;
    std::string_view px = x.port.empty() ? configured_port : x.port;
    std::string_view py = y.port.empty() ? configured_port : y.port;
    return px == py;
}

}  // namespace

bool lpool_hosts_trusted(lpool_ctx *ppool, std::string_view hosts)
{
    vex_guard<vex_mutex> lock(ppool->pmutex);
    char port_text[16];
    // A missing port in either list is read as the secure port when CFG_SECURE is set, otherwise
    // as the plain one.
    int32_t port = ppool->config[CFG_SECURE] ? ppool->config[CFG_SECURE_PORT] : ppool->config[CFG_PORT];
    int n = std::snprintf(port_text, sizeof port_text, "%d", static_cast<int>(port));
    std::string_view configured(port_text, n > 0 ? static_cast<size_t>(n) : 0);
    auto named_by_pool = [&](std::string_view host) {
        // Every queue of all three chains counts, except anonymous ones: a list reached without
        // credentials does not make its hosts trusted.
        for (lpool_queue *head : {&ppool->search, &ppool->auth, &ppool->mod})
            for (lpool_queue *q = head; q; q = q->next) {
                // The update list may be replaced, but only under this lock.
                if (q->anonymous)
                    continue;
                std::string_view list(q->hosts, static_cast<size_t>(q->hostslen));
                if (any_host(list, [&](std::string_view own) { return same_server(own, host, configured); }))
                    return true;
            }
        return false;
    };
    // Trusted only when the list names at least one host and every one of them appears in a
    // non-anonymous queue. Example: with the pool named "a b", "B" is trusted, "b c" is not, and
    // "" is not.
    bool any = false;
    bool stranger = any_host(hosts, [&](std::string_view host) {
        any = true;
        return !named_by_pool(host);
    });
    return any && !stranger;
}

bool lpool_move_to_referred(lpool_action *act, std::string_view hosts, bool trusted)
{
    // Only a search may go to an untrusted host list, and it goes there anonymously (last
    // argument).
    LPOOL_ASSERT(trusted || act->type == ACT_SEARCH, "trusted || act->type == ACT_SEARCH");
    if (lpool_use_queue(act, hosts.data(), static_cast<int>(hosts.size()), !trusted) != 0)
        return false;
    // Other action types keep the identity they already have.
    if (act->type == ACT_SEARCH) {
        // A search's identity follows its queue: a trusted host may have
        // been reached anonymously on the way.
        act->binddn = trusted ? act->ppool->binddn : nullptr;
        act->bindpw = trusted ? act->ppool->bindpw : nullptr;
    }
    return true;
}

extern "C" VEXCORE_API int lpool_new(lpool_ctx **out, const char *hosts, const char *binddn,
                                     const char *bindpw, logcx *log, memcx *mem)
{
    *out = nullptr;
    if (!hosts)
        return -1;
    // The pool allocation carries hostslen bytes beyond the struct for the host text copied into
    // hosts below.
    mem = vex_memcx_or_default(mem);
    size_t hostslen = std::strlen(hosts);
    auto *ppool = static_cast<lpool_ctx *>(vex_alloc(mem, sizeof(lpool_ctx) + hostslen));
    if (!ppool)
        return -1;
    // The pool is zeroed first, then its two atomics are built in place, since a zeroed block is
    // not a constructed std::atomic.
    std::memset(static_cast<void *>(ppool), 0, sizeof(lpool_ctx));
    new (&ppool->refcount) std::atomic<int32_t>(1);
    ppool->mem = mem;
    new (&ppool->async) std::atomic<async_glue *>(nullptr);
    LPOOL_ASSERT(p_thread_mutex_init(ppool->pmutex.native(), nullptr) == 0, "pthread_mutex_init(&ppool->pmutex, 0) == 0");
    init_queue_locks(&ppool->search, "pthread_mutex_init(&ppool->search.qmutex, 0) == 0",
                     "pthread_cond_init(&ppool->search.qcond, 0) == 0");
    init_queue_locks(&ppool->auth, "pthread_mutex_init(&ppool->auth.qmutex, 0) == 0",
                     "pthread_cond_init(&ppool->auth.qcond, 0) == 0");
    init_queue_locks(&ppool->mod, "pthread_mutex_init(&ppool->mod.qmutex, 0) == 0",
                     "pthread_cond_init(&ppool->mod.qcond, 0) == 0");
    std::memcpy(ppool->hosts, hosts, hostslen + 1);
    // All three queues start on the same pool-owned host text; only the update queue's text is
    // replaced later.
    for (lpool_queue *q : {&ppool->search, &ppool->auth, &ppool->mod})
        lpool_queue_init(q, ppool->hosts, static_cast<int>(hostslen));
    // The log context is kept by pointer, not copied.
    ppool->log = log;
    // A credential that cannot be copied would leave the pool binding as
    // somebody else (anonymously): refuse the pool instead.
    if ((binddn && !(ppool->binddn = lpool_copy_text(mem, binddn))) ||
        (bindpw && !(ppool->bindpw = lpool_copy_text(mem, bindpw)))) {
        // The failure path goes through the same teardown as the last release; at this point
        // sparams is still null.
        destroy_pool(ppool);
        return -1;
    }
    // Slot 0 of the server parameters is the current update list, starting as the pool's own
    // hosts.
    ppool->sparam_inline = ppool->hosts;
    {
        // Nobody else sees the pool yet; the lock keeps the rule simple.
        vex_guard<vex_mutex> lock(ppool->pmutex);
        ppool->sparams = &ppool->sparam_inline;
        ppool->nsparams = 1;
        std::memcpy(ppool->config, default_config, sizeof default_config);
    }
    *out = ppool;
    return 0;
}

extern "C" VEXCORE_API int lpool_getconfig(lpool_ctx *ppool, void *config, int version)
{
    // A version other than LPOOL_CONFIG_VERSION, or a null pool or buffer, gives -1 and copies
    // nothing.
    if (version != LPOOL_CONFIG_VERSION || !ppool || !config)
        return -1;
    vex_guard<vex_mutex> lock(ppool->pmutex);
    std::memcpy(config, ppool->config, sizeof ppool->config);
    return 0;
}

extern "C" VEXCORE_API int lpool_setconfig(lpool_ctx *ppool, const void *config, int version)
{
    if (version != LPOOL_CONFIG_VERSION || !ppool || !config)
        return -1;
    // The caller's words are copied first, so its buffer is read once and outside any lock.
    int32_t words[LPOOL_CONFIG_WORDS];
    std::memcpy(words, config, sizeof words);
    // No connection could ever be opened: every operation would wait forever.
    if (words[CFG_MAXCONN] <= 0)
        return -1;
    lpool_result **table = nullptr;
    // The bucket table is allocated and zeroed before any lock is taken. Example: 64 buckets gives
    // 64 null chain heads; zero or a negative count leaves the cache off.
    if (words[CFG_CACHE_BUCKETS] > 0) {
        size_t bytes = sizeof(lpool_result *) * static_cast<size_t>(words[CFG_CACHE_BUCKETS]);
        table = static_cast<lpool_result **>(vex_alloc(ppool->mem, bytes));
        if (table)
            std::memset(table, 0, bytes);  // on failure the cache stays off
    }
    // The cache starts empty after every change, at its new size.
    lpool_cache_replace(ppool, table, words[CFG_CACHE_BUCKETS], words);
    return 0;
}

extern "C" VEXCORE_API void lpool_setsocket(lpool_ctx *ppool, async_glue *socketcx)
{
    LPOOL_ASSERT(ppool != nullptr, "ppool != (lpool_ctx *)0");
    // Only socket contexts whose leading label lies in the accepted range are taken; anything else
    // stops at the assertion.
    LPOOL_ASSERT(socketcx && socketcx->label >= ASYNC_SOCKETCTX_LABEL_V1 &&
                     socketcx->label <= ASYNC_SOCKETCTX_LABEL_COMPAT,
                 "* (unsigned long *) socketcx >= ASYNC_SOCKETCTX_LABEL_V1 && * (unsigned long *) socketcx <= "
                 "ASYNC_SOCKETCTX_LABEL_COMPAT");
    vex_guard<vex_mutex> lock(ppool->pmutex);
    // The release store pairs with acquire loads elsewhere, so a thread that sees the pointer also
    // sees the context as it was set up.
    ppool->async.store(socketcx, std::memory_order_release);
}

extern "C" VEXCORE_API char **lpool_getsparams(lpool_ctx *ppool, int count)
{
    if (!ppool || count <= 0)
        return nullptr;
    // One slot is always the pool's inline slot, so no lock or allocation is needed.
    if (count == 1)
        return &ppool->sparam_inline;
    {
        vex_guard<vex_mutex> lock(ppool->pmutex);
        // An array at least as large as asked for is handed out as it is; a smaller request never
        // shrinks it.
        if (count <= ppool->nsparams)
            return ppool->sparams;
    }
    // Two slots more than promised: the array this one replaces, and its
    // size. The old one stays until the pool goes, since the caller that
    // asked for it may still be filling it on another thread.
    size_t bytes = sizeof(char *) * (static_cast<size_t>(count) + 2);
    auto **grown = static_cast<char **>(vex_alloc(ppool->mem, bytes));
    if (!grown)
        return nullptr;
    // Zeroed, so slots the old array lacked start null.
    std::memset(grown, 0, bytes);
    vex_guard<vex_mutex> lock(ppool->pmutex);
    if (count <= ppool->nsparams) {
        // Another thread grew it meanwhile.
        vex_free(ppool->mem, grown);
        return ppool->sparams;
    }
    char **old = ppool->sparams;
    // Slots the caller filled in the smaller array stay where they were.
    std::memcpy(grown, old, sizeof(char *) * static_cast<size_t>(ppool->nsparams));
    // Slot 0 is set again from the inline slot, which lpool_setsparams updates. Example: growing
    // from 1 to 3 slots gives five pointers: [0] the update list, [1] and [2] null, [3] the inline
    // slot's address, [4] the count 1, the chain free_sparams walks.
    grown[0] = ppool->sparam_inline;
    grown[count] = reinterpret_cast<char *>(old);
    grown[count + 1] = reinterpret_cast<char *>(static_cast<intptr_t>(ppool->nsparams));
    ppool->sparams = grown;
    ppool->nsparams = count;
    return grown;
}

extern "C" VEXCORE_API int lpool_setsparams(lpool_ctx *ppool, char **params, int count)
{
    if (!ppool || !params || count <= 0)
        return LPOOL_EPARAM;
    // A missing update list means the pool's own hosts; the caller's array is written here.
    if (!params[0])
        params[0] = ppool->hosts;
    std::string_view want(params[0]);
    {
        vex_guard<vex_mutex> lock(ppool->pmutex);
        // Nothing changes when the requested list is already in use, by pointer or by text
        // ignoring case.
        if (params[0] == ppool->mod.hosts ||
            equal_ignoring_case(std::string_view(ppool->mod.hosts, static_cast<size_t>(ppool->mod.hostslen)), want))
            return 0;
    }
    // The pool's own text needs no copy; any other list is copied so the caller's text may go.
    char *copy = params[0] == ppool->hosts ? ppool->hosts : lpool_copy_text(ppool->mem, params[0]);
    auto *retired = static_cast<lpool_retired *>(vex_alloc(ppool->mem, sizeof(lpool_retired)));
    // On failure nothing has changed yet and LPOOL_ENOMEM is returned.
    if (!copy || !retired) {
        if (copy != ppool->hosts)
            vex_free(ppool->mem, copy);
        vex_free(ppool->mem, retired);
        return LPOOL_ENOMEM;
    }
    const char *old = nullptr;
    lpool_conn *stale = nullptr;
    {
        // Lock order is the pool lock, then the update queue's lock.
        vex_guard<vex_mutex> lock(ppool->pmutex);
        vex_guard<vex_mutex> qlock(ppool->mod.qmutex);
        old = ppool->mod.hosts;
        uint32_t generation = ppool->mod.generation + 1;
        lpool_queue_init(&ppool->mod, copy, static_cast<int>(want.size()));
        // Connections busy now lead to the old servers too: they close
        // when they come back instead of serving another change.
        ppool->mod.generation = generation;
        // The old text stays alive on the retired list until the pool is destroyed, since
        // lpool_queue_hosts may have returned it to a running action.
        retired->hosts = const_cast<char *>(old);
        retired->next = ppool->retired;
        ppool->retired = retired;
        ppool->sparam_inline = copy;
        // Idle connections still lead to the old servers, whose text is
        // about to go: they must not serve a change again.
        stale = ppool->mod.idle_head;
        // Each idle connection counted in nconn leaves that count as it is taken off the idle
        // list.
        for (lpool_conn *c = stale; c; c = c->next)
            --ppool->mod.nconn;
        ppool->mod.idle_head = ppool->mod.idle_tail = nullptr;
    }
    // The connections are destroyed after both locks are released.
    lpool_conns_destroy(ppool, stale);
    return 0;
}

extern "C" VEXCORE_API void lpool_addref(lpool_ctx *ppool)
{
    if (ppool)
        ppool->refcount.fetch_add(1, std::memory_order_relaxed);
}

extern "C" VEXCORE_API void lpool_release(lpool_ctx *ppool)
{
    if (!ppool)
        return;
    // acq_rel makes every thread's writes before its release visible to the one thread that
    // reaches zero and destroys the pool.
    int32_t left = ppool->refcount.fetch_sub(1, std::memory_order_acq_rel) - 1;
    LPOOL_ASSERT(left >= 0, "ppool->refcount > 0");
    if (left == 0)
        destroy_pool(ppool);
}

extern "C" VEXCORE_API const char *lpool_errstr(void *i18n_context, int code)
{
    // Only a null context is accepted; the returned text is static and must not be freed.
    LPOOL_ASSERT(i18n_context == nullptr, "i18n_context == (void *)0");
    switch (code) {
    case -1: return "connection timed out";
    case 0: return "success";
    case 1: return "operations error";
    case 2: return "protocol error";
    case 3: return "time limit exceeded";
    case 4: return "size limit exceeded";
    case 5: return "compare false";
    case 6: return "compare true";
    case 7: return "authentication method not supported";
    case 8: return "strong authentication required";
    case 10: return "referral";
    case 11: return "administrative limit exceeded";
    case 12: return "unavailable critical extension";
    case 13: return "confidentiality required";
    case 14: return "SASL bind in progress";
    case 16: return "no such attribute";
    case 17: return "undefined attribute type";
    case 18: return "inappropriate matching";
    case 19: return "constraint violation";
    case 20: return "attribute or value already exists";
    case 21: return "invalid attribute syntax";
    case 32: return "no such object";
    case 33: return "alias problem";
    case 34: return "invalid DN syntax";
    case 36: return "alias dereferencing problem";
    case 48: return "inappropriate authentication";
    case 49: return "invalid credentials";
    case 50: return "insufficient access rights";
    case 51: return "server is busy";
    case 52: return "server is unavailable";
    case 53: return "unwilling to perform operation";
    case 54: return "loop detected";
    case 64: return "naming violation";
    case 65: return "objectClass violation";
    case 66: return "not allowed on non-leaf";
    case 67: return "not allowed on relative DN";
    case 68: return "entry already exists";
    case 69: return "objectClass modification prohibited";
    case 71: return "affects multiple DSAs";
    case 80: return "other server error";
    case 82: return "Local error";
    case 83: return "Problem encoding LDAP data locally";
    case 84: return "Problem decoding LDAP data locally";
    case 85: return "Timed out";
    case 89: return "Bad parameter to an LDAP routine";
    case 90: return "Insufficient available memory";
    case 91: return "Could not connect to the LDAP server";
    case 95: return "More results to return";
    // Any code not listed, including negatives other than -1, gives "unknown error".
    default: return "unknown error";
    }
}
