// Referrals: an operation answered with code 10 and a URL starts again
// against the server the URL names, with the DN (and a search's filter)
// taken from it, at most a few times over, so that servers referring to
// each other cannot keep an operation forever.
#include <cstring>

#include "lpool_internal.h"
#include "vex_log.h"
#include "vexcore/ldapasn.h"
#include "vexcore/url.h"

namespace {

constexpr int max_referral_hops = 5;

char *copy_part(memcx *mem, const char *text, uint32_t len)
{
    auto *copy = static_cast<char *>(vex_alloc(mem, len + 1));
    if (copy) {
        std::memcpy(copy, text, len);
        copy[len] = '\0';
    }
    return copy;
}

}  // namespace

// A critical extension ("!" before its type) asks for behaviour this pool
// does not have: following the URL without it would change its meaning.
bool lpool_url_has_critical_extension(const url_record &rec)
{
    if (!rec.exts)
        return false;
    std::string_view exts(rec.exts, rec.exts_len);
    size_t at = 0;
    while (at <= exts.size()) {
        if (at < exts.size() && exts[at] == '!')
            return true;
        size_t comma = exts.find(',', at);
        if (comma == std::string_view::npos)
            break;
        at = comma + 1;
    }
    return false;
}

namespace {

// Takes what the URL says into the operation. False when it says nothing
// the operation can use, or memory ran out.
bool take_from_url(lpool_action *act, const url_record &rec, bool *took)
{
    memcx *mem = act->mem;
    if (act->type == ACT_AUTH) {
        if (rec.dn && rec.dn_len > 0) {
            char *dn = copy_part(mem, rec.dn, rec.dn_len);
            if (!dn)
                return false;
            vex_free(mem, act->referral_dn);
            act->referral_dn = dn;
            act->binddn = dn;
            *took = true;
        }
        return true;
    }
    if (rec.dn && rec.dn_len > 0) {
        char *dn = copy_part(mem, rec.dn, rec.dn_len);
        if (!dn)
            return false;
        vex_free(mem, act->dn);
        act->dn = dn;
        *took = true;
    }
    if (act->type == ACT_SEARCH && rec.filter && rec.filter != url_ldap_get_deffilter()) {
        char *filter = copy_part(mem, rec.filter, rec.filter_len);
        if (!filter)
            return false;
        vex_free(mem, act->filter);
        act->filter = filter;
        *took = true;
    }
    return true;
}

}  // namespace

std::string_view lpool_referral_url(ldapasn_ctx *ctx)
{
    int err = 0;
    if (!ldapasn_TLavail(ctx, &err))
        return {};
    uint32_t len = 0;
    const unsigned char *url = nullptr;
    if (ldapasn_TLV(ctx, 0xA3, nullptr, nullptr, nullptr, &err) != 0 ||
        ldapasn_TLV(ctx, 0x04, nullptr, &len, &url, &err) != 0)
        return {};
    return std::string_view(reinterpret_cast<const char *>(url), len);
}

int lpool_follow_referral(lpool_action *act, std::string_view url)
{
    void *a = static_cast<void *>(act);
    void *c = static_cast<void *>(act->conn);
    if (++act->hops > max_referral_hops) {
        vex_log(act->log, LOGCX_ERR, "(ldap 0x%p 0x%p) referral hop limit reached '%.*s'\n", a, c,
                static_cast<int>(url.size()), url.data());
        return -1;
    }
    // Parsed in a copy: the URL lies in the connection's buffer, which the
    // connection takes along when it goes back to its queue.
    char *text = copy_part(act->mem, url.data(), static_cast<uint32_t>(url.size()));
    if (!text)
        return -1;
    url_record rec{};
    uint32_t flags = URL_PARSE_NUL | URL_PARSE_SECURE_VARIANT | URL_PARSE_HOST_SPACES | URL_PARSE_HOSTPORT;
    int rc = url_parse(&rec, text, static_cast<ptrdiff_t>(url.size()), "ldap", nullptr, flags);
    int result = -1;
    bool took = false;
    bool trusted = rc == 0 && rec.host_len > 0 && lpool_hosts_trusted(act->ppool, std::string_view(rec.host, rec.host_len));
    if (rc != 0) {
        vex_log(act->log, LOGCX_ERR, "Invalid LDAP URL '%.*s'\n", static_cast<int>(url.size()), url.data());
    } else {
        if (rec.warnings)
            lpool_log_url_warnings(act->log, url, rec.warnings);
        // A port the parser refused, or an extension this pool cannot
        // honour, would send the operation where nobody meant it to go.
        if ((rec.warnings & URL_WARN_PORT) || lpool_url_has_critical_extension(rec)) {
            vex_log(act->log, LOGCX_ERR, "Invalid LDAP URL '%.*s'\n", static_cast<int>(url.size()), url.data());
        } else if (rec.host_len > 0 && act->type != ACT_SEARCH && !trusted) {
            // Checked before anything is taken from the URL: the operation
            // ends as it stands.
            vex_log(act->log, LOGCX_ERR,
                    "(ldap 0x%p 0x%p) referral to host '%.*s' not followed: not one of the pool's hosts\n", a, c,
                    static_cast<int>(rec.host_len), rec.host);
        } else if (!take_from_url(act, rec, &took)) {
            // memory ran out: unusable
        } else if (!took && rec.host_len == 0) {
            vex_log(act->log, LOGCX_ERR, "(ldap 0x%p 0x%p) ERROR: empty referral URL '%.*s'\n", a, c,
                    static_cast<int>(url.size()), url.data());
        } else {
            result = 0;
        }
    }
    if (result == 0) {
        // The new queue first: the connection goes back to the old one.
        lpool_queue *from = act->queue;
        if (rec.host_len > 0 && !lpool_move_to_referred(act, std::string_view(rec.host, rec.host_len), trusted)) {
            result = -1;
        } else {
            lpool_queue *to = act->queue;
            act->queue = from;
            lpool_act_give_back(act);
            act->queue = to;
        }
    }
    url_cleanup(&rec);
    vex_free(act->mem, text);
    return result;
}

namespace {

constexpr int max_subsearch_depth = 5;

void free_family(lpool_subfamily *family)
{
    family->mu.destroy();
    vex_free(family->mem, family);
}

// Gives back what one sub-search holds, when nothing will use it again.
void free_sub(lpool_ctx *ppool, async_glue *glue, memcx *mem, lpool_subsearch *sub)
{
    if (sub->handle)
        glue->handle_release(sub->handle);
    lpool_result_release(ppool, sub->result);
    vex_free(mem, sub);
}

// Takes the sub-searches off a search that ends. Those that have called back
// are merged (or dropped) and freed here; those still running belong to
// themselves from now on and free themselves when they call back.
void free_subs(lpool_action *act, bool merge)
{
    lpool_subsearch *sub = act->subs;
    lpool_subfamily *family = act->family;
    act->subs = nullptr;
    act->family = nullptr;
    bool family_done = true;
    if (family) {
        vex_guard<vex_mutex> hold(family->mu);
        family->parent = nullptr;
        family_done = family->out == 0;
        lpool_subsearch **link = &sub;
        while (*link) {
            if ((*link)->called_back)
                link = &(*link)->next;
            else
                *link = (*link)->next;  // still running: it is on its own now
        }
    }
    while (sub) {
        lpool_subsearch *next = sub->next;
        // A sub-search that failed contributes nothing: its bare code
        // must not become the search's answer.
        if (merge && act->result && sub->result && sub->result->nentries > 0) {
            lpool_result_merge(act->result, sub->result);
            sub->result = nullptr;
        }
        free_sub(act->ppool, act->glue, act->mem, sub);
        sub = next;
    }
    if (family && family_done)
        free_family(family);
}

// Every sub-search has ended: merge, then end the parent as any search.
void subs_complete(lpool_action *act)
{
    free_subs(act, true);
    lpool_search_done(act);
}

void subs_complete_fn(void *act) { subs_complete(static_cast<lpool_action *>(act)); }

// One sub-search has called back (or was given up). The last one of a parent
// still waiting completes it on the parent's own dispatcher.
void sub_done_async(void *arg)
{
    auto *sub = static_cast<lpool_subsearch *>(arg);
    lpool_subfamily *family = sub->family;
    bool family_done = false;
    {
        vex_guard<vex_mutex> hold(family->mu);
        lpool_action *parent = family->parent;
        bool last = --family->out == 0;
        if (parent) {
            sub->called_back = true;
            // Under the lock: once it is let go the parent may end and go.
            if (last)
                parent->glue->schedule(parent->pgd, subs_complete_fn, parent);
            return;
        }
        family_done = last;
    }
    // The parent has gone: this record is the sub-search's own. The pool
    // outlives the callback (the operation holds a reference until after).
    free_sub(family->ppool, family->glue, family->mem, sub);
    if (family_done)
        free_family(family);
}

}  // namespace

void lpool_subsearch_add(lpool_action *act, std::string_view url)
{
    if (act->depth >= max_subsearch_depth) {
        vex_log(act->log, LOGCX_ERR, "(ldap 0x%p 0x%p) referral hop limit reached '%.*s'\n",
                static_cast<void *>(act), static_cast<void *>(act->conn), static_cast<int>(url.size()), url.data());
        return;
    }
    auto *sub = static_cast<lpool_subsearch *>(vex_alloc(act->mem, sizeof(lpool_subsearch) + url.size()));
    if (!sub) {
        vex_log(act->log, LOGCX_ERR, "(ldap 0x%p) couldn't start referral '%.*s'\n", static_cast<void *>(act),
                static_cast<int>(url.size()), url.data());
        return;
    }
    std::memset(static_cast<void *>(sub), 0, sizeof *sub);
    sub->urllen = static_cast<uint32_t>(url.size());
    std::memcpy(sub->url, url.data(), url.size());
    sub->url[url.size()] = '\0';
    // Newest first: the sub-searches' entries are merged in that order.
    sub->next = act->subs;
    act->subs = sub;
}

void lpool_subsearch_run(lpool_action *act)
{
    if (!act->pgd) {
        // One after the other on this thread; the parent holds no
        // connection now, so a full queue cannot hold them up for ever.
        for (lpool_subsearch *sub = act->subs; sub; sub = sub->next)
            lpool_subsearch_start(act, sub, nullptr, nullptr);
        subs_complete(act);
        return;
    }
    auto *family = static_cast<lpool_subfamily *>(vex_alloc(act->mem, sizeof(lpool_subfamily)));
    if (!family) {
        for (lpool_subsearch *sub = act->subs; sub; sub = sub->next)
            vex_log(act->log, LOGCX_ERR, "(ldap 0x%p) couldn't start referral '%.*s'\n", static_cast<void *>(act),
                    static_cast<int>(sub->urllen), sub->url);
        subs_complete(act);
        return;
    }
    std::memset(static_cast<void *>(family), 0, sizeof *family);
    family->ppool = act->ppool;
    family->glue = act->glue;
    family->mem = act->mem;
    int count = 0;
    for (lpool_subsearch *sub = act->subs; sub; sub = sub->next) {
        sub->family = family;
        ++count;
    }
    {
        vex_guard<vex_mutex> hold(family->mu);
        family->parent = act;
        family->out = count + 1;  // one for the starting loop itself
    }
    act->family = family;
    for (lpool_subsearch *sub = act->subs; sub; sub = sub->next) {
        sub->handle = act->glue->handle_new(act->glue->disp_engine(act->pgd));
        if (!sub->handle) {
            vex_log(act->log, LOGCX_ERR, "(ldap 0x%p) couldn't start referral '%.*s'\n", static_cast<void *>(act),
                    static_cast<int>(sub->urllen), sub->url);
            sub_done_async(sub);
            continue;
        }
        lpool_subsearch_start(act, sub, sub->handle, sub_done_async);
    }
    // The starting loop's own count: the parent completes after the last
    // sub-search, even when they all ended before this point.
    // This runs on the parent's dispatcher, so the parent is still there.
    bool last;
    {
        vex_guard<vex_mutex> hold(family->mu);
        last = --family->out == 0;
    }
    if (last)
        subs_complete(act);
    else
        vex_log(act->log, LOGCX_DEBUG, "(ldap 0x%p) waiting for continuation referrals\n", static_cast<void *>(act));
}

void lpool_subsearch_finish(lpool_action *act) { free_subs(act, false); }
