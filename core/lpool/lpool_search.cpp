// Searches: the exported calls, the operation record they make, the cache
// in front of the network, and the handling of search responses.
#include <cstring>
#include <string_view>

#include "lpool_internal.h"
#include "vex_lock.h"
#include "vex_log.h"
#include "vexcore/ldapasn.h"
#include "vexcore/url.h"

namespace {

// Starts LDAP searches and handles their responses. lpool_search and lpool_urlsearch each fill a
// SearchArgs record and pass it to start_search. start_search builds the operation, picks its
// hosts, answers from the cache when it can, and otherwise starts the operation; for a synchronous
// caller it also drives the operation to its end. As the operation advances, lpool_search_step
// reads message heads and search_response decodes each message: it adds entries, queues
// continuation references as sub-searches, and handles the final result. lpool_subsearch_start
// runs each queued reference through the same start_search path, and lpool_search_done fills the
// cache. default_filter is used when no filter is given.
constexpr const char *default_filter = "(objectclass=*)";

// Returns a NUL-terminated copy of `text` from `mem`, or null when the allocation fails; callers
// treat null as out of memory. An empty view still gives a one-byte empty string.
char *copy_view(memcx *mem, std::string_view text)
{
    auto *copy = static_cast<char *>(vex_alloc(mem, text.size() + 1));
    if (copy) {
        std::memcpy(copy, text.data(), text.size());
        copy[text.size()] = '\0';
    }
    return copy;
}

// Whether an LDAP URL writes a scope (its third '?' part is not empty):
// the parser gives base for a missing one as for "base" itself.
bool url_names_scope(std::string_view url)
{
    size_t at = url.find("://");
    at = at == std::string_view::npos ? 0 : at + 3;
    at = url.find('/', at);
    if (at == std::string_view::npos)
        return false;
    for (int part = 0; part < 2; ++part) {
        at = url.find('?', at);
        if (at == std::string_view::npos)
            return false;
        ++at;
    }
    return at < url.size() && url[at] != '?';
}

// Everything start_search needs for one search. The caller's five fields come positionally through
// aggregate initialization and the rest by assignment. start_search copies base and filter, so
// those views need to last only through that call.
struct SearchArgs {
    // How the search runs, as the exported calls take it.
    const lpool_actconf *sconf;
    memcx *mem;
    GDisp *pgd;
    lpool_callback callback;
    void *cbarg;
    // What it asks.
    const char *hosts = nullptr;
    int hostslen = 0;
    std::string_view base{};
    int32_t scope = 0;
    // A view with null data means no filter, and start_search then uses default_filter; an empty
    // view with non-null data is kept as it is.
    std::string_view filter{};
    char *attrs = nullptr;  // owned; handed to the operation
    int depth = 0;          // sub-search nesting: 0 for the caller's own search
    bool referred = false;  // `hosts` came from a server, not from the caller
};

// The end of an operation that never reached the network.
void complete_early(lpool_action *act) { lpool_act_complete(act); }

}  // namespace

namespace {

// False when memory ran out before the operation existed (an asynchronous
// caller's callback is scheduled).
bool start_search(lpool_ctx *ppool, lpool_result **out, SearchArgs &a)
{
    // When the operation cannot be created, the attribute list owned by this call is freed and
    // lpool_early_callback reports the failure.
    lpool_action *act = lpool_act_new(ppool, a.sconf, a.mem, a.pgd, a.callback, a.cbarg, 0);
    if (!act) {
        vex_free(a.mem, a.attrs);
        lpool_early_callback(ppool, a.pgd, a.callback, a.cbarg);
        return false;
    }
    // The result goes to the caller's slot: the exported call's `out`, or a sub-search's own
    // result field.
    act->result = out;
    act->attrs = a.attrs;
    act->scope = a.scope;
    act->depth = a.depth;
    // Nested searches (depth above 0) neither read nor fill the cache; lpool_search_done checks
    // the same flag.
    act->no_cache = a.depth > 0;
    act->type = ACT_SEARCH;
    act->queue = &ppool->search;
    act->dn = copy_view(a.mem, a.base);
    act->filter = copy_view(a.mem, a.filter.data() ? a.filter : std::string_view(default_filter));
    // A failed copy is reported below as LPOOL_ENOMEM once the operation exists, so even this
    // failure ends through the normal completion path.
    bool ok = act->dn && act->filter;
    if (ok && a.hosts && a.hostslen > 0) {
        std::string_view hosts(a.hosts, static_cast<size_t>(a.hostslen));
        // Hosts from a server go to lpool_move_to_referred, which is told whether the pool trusts
        // them; the caller's hosts pick a queue through lpool_use_queue, where nonzero means
        // failure. Both failures are reported as LPOOL_ENOMEM below.
        ok = a.referred ? lpool_move_to_referred(act, hosts, lpool_hosts_trusted(ppool, hosts))
                        : lpool_use_queue(act, a.hosts, a.hostslen) == 0;
    }
    if (ok && act->sconf.cache && !act->no_cache) {
        bool cached = false;
        {
            // Only the presence of the cache is read under the pool mutex; the key is built and
            // looked up after the lock is released.
            vex_guard<vex_mutex> lock(ppool->pmutex);
            cached = ppool->cache != nullptr;
        }
        if (cached) {
            // The key is built from act->queue's hosts as they stand after the host step above. A
            // failed key build counts as out of memory.
            act->key = lpool_cache_key(act, act->queue->hosts, act->queue->hostslen);
            ok = act->key != nullptr;
            // On a hit, the cached result goes to *out and the operation completes without being
            // started; a synchronous caller (no pgd) ends it here. On a miss, the key stays on the
            // operation until lpool_search_done.
            if (ok && (*out = lpool_cache_lookup(ppool, act->key, act->started))) {
                complete_early(act);
                if (!a.pgd)
                    lpool_act_end_sync(act);
                return true;
            }
        }
    }
    // Failures so far complete the operation with LPOOL_ENOMEM without touching the network;
    // otherwise the operation is started.
    if (!ok) {
        lpool_act_fail_code(act, LPOOL_ENOMEM);
        complete_early(act);
    } else {
        lpool_act_start(act);
    }
    // With a dispatcher, the operation continues asynchronously and the callback reports its end.
    // Without one, the operation is driven and ended here before the call returns.
    if (a.pgd)
        return true;
    lpool_act_drive(act);
    lpool_act_end_sync(act);
    return true;
}

// Moves on to the next message: bytes that arrived behind this one are
// handled at once when they hold a message head, else completed by a read.
bool next_message(lpool_action *act)
{
    lpool_conn *conn = act->conn;
    uint32_t total = static_cast<uint32_t>(act->ret);
    // act->ret is taken as the byte count now in the buffer and conn->msglen as the size of the
    // message just handled. Example: 300 bytes with a 260-byte message leave 40 extra bytes, which
    // are moved to the front.
    uint32_t extra = total > conn->msglen ? total - conn->msglen : 0;
    if (extra)
        std::memmove(conn->buf, conn->buf + conn->msglen, extra);
    act->state = 7;
    // With 12 or more leftover bytes, they are passed on at once through act->ret. With fewer,
    // they are kept in conn->held and the read asks for the rest of 12: 5 held means 7 more.
    if (extra >= 12) {
        conn->held = 0;
        act->ret = static_cast<int>(extra);
        return true;
    }
    conn->held = extra;
    lpool_act_read(act, 12 - extra);
    return went_on(act);
}

// Ends the search with a code: partial entries are dropped.
bool end_with(lpool_action *act, int code)
{
    // Records the failure code on the operation before moving it to state 9.
    lpool_act_fail_code(act, code);
    act->state = 9;
    return true;
}

// Retries the operation when lpool_act_retry returns 0, otherwise ends it with `code`. Used for
// message-id mismatches, failed writes and result codes of 80 and above.
bool retry_or_end(lpool_action *act, int code)
{
    if (lpool_act_retry(act) == 0)
        return went_on(act);
    return end_with(act, code);
}

// Decodes the message in conn->buf (conn->msglen bytes) and branches on its tag. An entry (0x64)
// is added to the result and the next message is read. A continuation reference (0x73) queues a
// sub-search. The final result (0x65) finishes the search, runs queued sub-searches, follows a
// referral, retries, or ends with the server's code. Returns false once the search is handed to
// completion, to sub-searches or to a restart.
bool search_response(lpool_action *act)
{
    lpool_conn *conn = act->conn;
    void *a = static_cast<void *>(act);
    void *c = static_cast<void *>(conn);
    if (act->sconf.trace) {
        vex_log(act->log, LOGCX_DEBUG, "(ldap 0x%p 0x%p) search response follows:\n", a, c);
        ldapasn_dump(act->log, LOGCX_DEBUG, '<', conn->buf, conn->msglen);
    }
    ldapasn_ctx ctx;
    ldapasn_init(&ctx, conn->buf, conn->msglen);
    ctx.errmsg = nullptr;
    int32_t msgid = 0, code = 0;
    int optag = 0;
    uint32_t diaglen = 0;
    const char *diag = nullptr;
    int err = 0;
    // Fills msgid and optag for every message; code and the diagnostic text are used only when the
    // tag is 0x65.
    ldapasn_result(&ctx, 0x65, &msgid, &optag, &code, &diaglen, &diag, &err);
    // The id check comes first for both entries and references, so a message of another request
    // leads to a retry instead of being decoded.
    if ((optag == 0x64 || optag == 0x73) && err == 0 && msgid != conn->msgid) {
        // An entry of another request must never join this result.
        vex_log(act->log, LOGCX_ERR, "(ldap 0x%p 0x%p) Search '%s' messageid mismatch: expected %d, saw %d\n", a, c,
                act->filter, conn->msgid, msgid);
        ldapasn_dump(act->log, LOGCX_ERR, '<', conn->buf, conn->msglen);
        return retry_or_end(act, LPOOL_EDECODING);
    }
    if (optag == 0x64 && err == 0) {
        // LPOOL_ENOMEM from the entry decoder ends the search as such; any other nonzero code is
        // treated as a decoding failure of this message.
        int rc = lpool_entry_decode(act, &ctx, &err);
        if (rc == LPOOL_ENOMEM)
            return end_with(act, LPOOL_ENOMEM);
        if (rc != 0) {
            vex_log(act->log, LOGCX_ERR, "(ldap 0x%p 0x%p) search unexpected response type: %02x\n", a, c, 0x64);
            ldapasn_dump(act->log, LOGCX_ERR, '<', conn->buf, conn->msglen);
            return end_with(act, LPOOL_EDECODING);
        }
        return next_message(act);
    }
    if (optag == 0x73 && err != 0) {
        vex_log(act->log, LOGCX_ERR, "(ldap 0x%p 0x%p) Search parse error: %s (%d)\n", a, c,
                ctx.errmsg ? ctx.errmsg : "", err);
        return end_with(act, LPOOL_EDECODING);
    }
    if (optag == 0x73) {
        uint32_t urllen = 0;
        const unsigned char *url = nullptr;
        // One URL, tagged 0x04, is read from the reference. lpool_subsearch_add queues it, and the
        // queue runs only after a successful final result.
        if (ldapasn_TLV(&ctx, 0x04, nullptr, &urllen, &url, &err) != 0) {
            vex_log(act->log, LOGCX_ERR, "(ldap 0x%p 0x%p) Search parse error: %s (%d)\n", a, c,
                    ctx.errmsg ? ctx.errmsg : "", err);
            return end_with(act, LPOOL_EDECODING);
        }
        vex_log(act->log, LOGCX_INFO, "(ldap 0x%p 0x%p) following continuation referral to '%.*s'\n", a, c,
                static_cast<int>(urllen), reinterpret_cast<const char *>(url));
        lpool_subsearch_add(act, std::string_view(reinterpret_cast<const char *>(url), urllen));
        return next_message(act);
    }
    // Reached for a final result, or for a message whose tag could not be read at all (optag still
    // 0 with an error). A read error ends the search as a decoding failure before the id is
    // checked.
    if (optag == 0x65 || (err != 0 && optag == 0)) {
        if (err != 0) {
            vex_log(act->log, LOGCX_ERR, "(ldap 0x%p 0x%p) Search parse error: %s (%d)\n", a, c,
                    ctx.errmsg ? ctx.errmsg : "", err);
            ldapasn_dump(act->log, LOGCX_ERR, '<', conn->buf, conn->msglen);
            return end_with(act, LPOOL_EDECODING);
        }
        if (msgid != conn->msgid) {
            vex_log(act->log, LOGCX_ERR, "(ldap 0x%p 0x%p) Search '%s' messageid mismatch: expected %d, saw %d\n", a,
                    c, act->filter, conn->msgid, msgid);
            ldapasn_dump(act->log, LOGCX_ERR, '<', conn->buf, conn->msglen);
            return retry_or_end(act, LPOOL_EDECODING);
        }
        if (code == 0) {
            if (act->subs) {
                // The connection is done with: sub-searches may need it.
                lpool_act_give_back(act);
                lpool_subsearch_run(act);
                return false;
            }
            lpool_search_done(act);
            return false;
        }
        // A referral is followed only for code 10 when lpool_referral_url finds a URL. Code 10
        // without a URL falls through to the error path below and ends with 10.
        std::string_view url = code == 10 ? lpool_referral_url(&ctx) : std::string_view();
        if (!url.empty()) {
            vex_log(act->log, LOGCX_INFO, "(ldap 0x%p 0x%p) Got search referral '%.*s'\n", a, c,
                    static_cast<int>(url.size()), url.data());
            if (*act->result) {
                // Entries of the referring server are not the answer.
                lpool_result_release(act->ppool, *act->result);
                *act->result = nullptr;
            }
            // A referral that can be followed restarts the same operation toward the new server;
            // otherwise the search ends with code 10.
            if (lpool_follow_referral(act, url) == 0) {
                lpool_act_start(act);
                return false;
            }
            return end_with(act, 10);
        }
        // Code 32 is logged as information and other codes as errors. Codes of 80 and above are
        // retried; lower ones end the search with that code, so 32 ends with 32.
        vex_log(act->log, code == 32 ? LOGCX_INFO : LOGCX_ERR, "(ldap 0x%p 0x%p) search error: %s (%.*s %d)\n", a, c,
                lpool_errstr(nullptr, code), static_cast<int>(diaglen), diag ? diag : "", code);
        if (code >= 80)
            return retry_or_end(act, code);
        return end_with(act, code);
    }
    // Any other tag, including 0 without a read error, is an unexpected response.
    vex_log(act->log, LOGCX_ERR, "(ldap 0x%p 0x%p) search unexpected response type: %02x\n", a, c, optag);
    ldapasn_dump(act->log, LOGCX_ERR, '<', conn->buf, conn->msglen);
    return end_with(act, LPOOL_EDECODING);
}

}  // namespace

// Finishes a successful search. An empty result slot gets a new result with code 0. A filled slot
// takes the cache key and, for a cacheable top-level search, goes into the cache. The operation
// completes in both cases.
void lpool_search_done(lpool_action *act)
{
    if (*act->result) {
        // Sub-searches never touch the cache; their parent goes in whole.
        // The key waits on the operation until now: a result given up on
        // the way (a retry, a referral) must not take it along.
        lpool_result *r = *act->result;
        // The key moves only to a result that has no key yet and lives in the pool's own memory
        // context; the result then owns it, and the operation's pointer is cleared so it is not
        // shared.
        if (act->key && !r->key && r->mem == act->ppool->mem) {
            r->key = act->key;
            act->key = nullptr;
        }
        if (act->sconf.cache && !act->no_cache)
            lpool_cache_insert(act->ppool, r);
    } else {
        *act->result = lpool_result_new_code(act->mem, 0);
    }
    lpool_act_complete(act);
}

// Runs one queued referral URL as a nested search for `parent`; the callback's argument is the
// sub-search itself. If the URL fails to parse, carries a port warning or a critical extension, or
// the attribute copy fails, the callback is called at once and sub->result is left untouched.
void lpool_subsearch_start(lpool_action *parent, lpool_subsearch *sub, GDisp *pgd, lpool_callback callback)
{
    std::string_view url(sub->url, sub->urllen);
    // Parsed in a copy: the parser cuts the text it parses, and the log
    // lines quote the URL whole.
    char *text = copy_view(parent->mem, url);
    url_record rec{};
    uint32_t flags = URL_PARSE_NUL | URL_PARSE_SECURE_VARIANT | URL_PARSE_HOST_SPACES | URL_PARSE_HOSTPORT;
    // When the copy fails, the URL counts as unparsed, but it is not logged as invalid below.
    bool parsed = text && url_parse(&rec, text, static_cast<ptrdiff_t>(url.size()), "ldap", nullptr, flags) == 0;
    if (parsed && rec.warnings)
        lpool_log_url_warnings(parent->log, url, rec.warnings);
    char *attrs = nullptr;
    bool usable = parsed && !(rec.warnings & URL_WARN_PORT) && !lpool_url_has_critical_extension(rec);
    if (text && !usable)
        vex_log(parent->log, LOGCX_ERR, "Invalid LDAP URL '%.*s'\n", static_cast<int>(url.size()), url.data());
    else if (usable && parent->attrs && !(attrs = copy_view(parent->mem, parent->attrs)))
        usable = false;
    if (!usable) {
        url_cleanup(&rec);
        vex_free(parent->mem, text);
        if (callback)
            callback(sub);  // finished at once, contributing nothing
        return;
    }
    // The parent's configuration, memory context and attribute list carry over; hosts, base, scope
    // and filter come from the URL.
    SearchArgs a{&parent->sconf, parent->mem, pgd, callback, sub};
    a.hosts = rec.host;
    a.hostslen = static_cast<int>(rec.host_len);
    // A URL without a DN searches from the empty base.
    a.base = rec.dn ? std::string_view(rec.dn, rec.dn_len) : std::string_view("");
    // The URL's own scope where it names one: a server refers a one-level
    // search to "dn??base" (RFC 4511 4.5.3), and the parent's scope would
    // search below what it meant.
    a.scope = url_names_scope(url) ? rec.scope : parent->scope;
    // The parser's default filter counts as none, so a URL without a filter keeps the parent's
    // filter instead of matching everything.
    a.filter = rec.filter && rec.filter != url_ldap_get_deffilter() ? std::string_view(rec.filter, rec.filter_len)
                                                                     : std::string_view(parent->filter);
    a.attrs = attrs;
    // Depth above 0 keeps the nested search out of the cache.
    a.depth = parent->depth + 1;
    a.referred = true;
    start_search(parent->ppool, &sub->result, a);  // schedules the callback when it cannot start
    // The record and the copy are released only after start_search has copied the base and filter
    // and used the hosts.
    url_cleanup(&rec);
    vex_free(parent->mem, text);
}

// Advances a search from one of two points. In state 8 a whole message is in the buffer and
// search_response handles it; otherwise the write of the request has just ended.
bool lpool_search_step(lpool_action *act)
{
    lpool_conn *conn = act->conn;
    if (act->state == 8)
        return search_response(act);
    // State 6: the request has been written.
    if (act->ret < 0) {
        // After a failed write the connection is marked not reusable; then the search is retried
        // or ends with LPOOL_ELOCAL.
        conn->reusable = false;
        int errnum = 0;
        const char *text = lpool_act_errtext(act, &errnum);
        vex_log(act->log, LOGCX_ERR, "(ldap 0x%p 0x%p) write for search failed: %s (%d)\n",
                static_cast<void *>(act), static_cast<void *>(conn), text, errnum);
        return retry_or_end(act, LPOOL_ELOCAL);
    }
    // After a good write, the first read asks for a 12-byte head with nothing held.
    act->state = 7;
    conn->held = 0;
    lpool_act_read(act, 12, true);
    return went_on(act);
}

// Exported search by parts. The null-terminated `attrs` array is joined with commas:
// {"cn","mail",NULL} reserves 1+3+5 = 9 bytes and gives "cn,mail", and an empty array gives "". A
// null host keeps the pool's search queue, and a null filter selects the default filter.
extern "C" VEXCORE_API void lpool_search(lpool_ctx *ppool, lpool_result **out, const char *host, const char *base,
                                         int32_t scope, const char *filter, const char *const *attrs,
                                         const lpool_actconf *sconf, memcx *mem, GDisp *pgd,
                                         lpool_callback callback, void *cbarg)
{
    *out = nullptr;
    LPOOL_ASSERT(ppool != nullptr, "ppool != (lpool_ctx *)0");
    LPOOL_ASSERT(base != nullptr, "base != (char *)0");
    mem = vex_memcx_or_default(mem);
    char *joined = nullptr;
    if (attrs) {
        size_t len = 1;
        for (const char *const *p = attrs; *p; ++p)
            len += std::strlen(*p) + 1;
        joined = static_cast<char *>(vex_alloc(mem, len));
        // If the join cannot be allocated, lpool_early_callback reports the failure; *out is
        // already null.
        if (!joined) {
            lpool_early_callback(ppool, pgd, callback, cbarg);
            return;
        }
        char *dst = joined;
        for (const char *const *p = attrs; *p; ++p) {
            size_t n = std::strlen(*p);
            std::memcpy(dst, *p, n);
            dst += n;
            *dst++ = ',';
        }
        // Drops the trailing comma; with no names there is none to drop.
        if (dst != joined)
            --dst;
        LPOOL_ASSERT(static_cast<size_t>(dst - joined) < len, "(unsigned) (dst - newattr) < len");
        *dst = '\0';
    }
    SearchArgs a{sconf, mem, pgd, callback, cbarg};
    a.hosts = host;
    a.hostslen = host ? static_cast<int>(std::strlen(host)) : 0;
    a.base = base;
    a.scope = scope;
    // A null filter becomes a view with null data, which start_search replaces with
    // default_filter.
    a.filter = filter ? std::string_view(filter) : std::string_view();
    a.attrs = joined;
    start_search(ppool, out, a);
}

// Exported search from one LDAP URL, which supplies hosts, base, scope, filter and attributes; a
// negative `urllen` means the URL is NUL-terminated. A null URL, a failed parse or a port warning
// is logged as an invalid URL and reported through the early callback.
extern "C" VEXCORE_API void lpool_urlsearch(lpool_ctx *ppool, lpool_result **out, const char *url,
                                            ptrdiff_t urllen, const lpool_actconf *sconf, memcx *mem, GDisp *pgd,
                                            lpool_callback callback, void *cbarg)
{
    *out = nullptr;
    LPOOL_ASSERT(ppool != nullptr, "ppool != (lpool_ctx *)0");
    mem = vex_memcx_or_default(mem);
    if (!url)
        urllen = 0;  // nothing to read, whatever length came with it
    else if (urllen < 0)
        urllen = static_cast<ptrdiff_t>(std::strlen(url));
    std::string_view text(url ? url : "", static_cast<size_t>(urllen));
    url_record rec{};
    uint32_t flags = URL_PARSE_ALLOC | URL_PARSE_SECURE_VARIANT | URL_PARSE_HOST_SPACES | URL_PARSE_HOSTPORT;
    // A null URL counts as a parse failure (-1).
    int rc = url ? url_parse(&rec, const_cast<char *>(url), urllen, "ldap", nullptr, flags) : -1;
    // A port the parser refused would send the search to a port nobody named.
    if (rc != 0 || (rec.warnings & URL_WARN_PORT)) {
        // Warnings are logged only when the parse itself succeeded.
        if (rc == 0)
            lpool_log_url_warnings(ppool->log, text, rec.warnings);
        vex_log(ppool->log, LOGCX_ERR, "Invalid LDAP URL '%.*s'\n", static_cast<int>(text.size()), text.data());
        url_cleanup(&rec);
        lpool_early_callback(ppool, pgd, callback, cbarg);
        return;
    }
    if (rec.warnings)
        lpool_log_url_warnings(ppool->log, text, rec.warnings);
    // The attribute part is copied because the record is cleaned up before this call returns,
    // while the operation keeps the list.
    char *attrs = nullptr;
    if (rec.attrs) {
        attrs = copy_view(mem, std::string_view(rec.attrs, rec.attrs_len));
        if (!attrs) {
            url_cleanup(&rec);
            lpool_early_callback(ppool, pgd, callback, cbarg);
            return;
        }
    }
    SearchArgs a{sconf, mem, pgd, callback, cbarg};
    a.hosts = rec.host;
    a.hostslen = static_cast<int>(rec.host_len);
    // Here, unlike in sub-searches, a missing filter gives the default filter and the URL's scope
    // is taken as given.
    a.base = rec.dn ? std::string_view(rec.dn, rec.dn_len) : std::string_view("");
    a.scope = rec.scope;
    a.filter = rec.filter ? std::string_view(rec.filter, rec.filter_len) : std::string_view();
    a.attrs = attrs;
    start_search(ppool, out, a);
    url_cleanup(&rec);
}
