// The two lookups: a domain by name (following one level of alias and
// caching negative answers) and a domain by DN (walking up the DN until a
// search finds the domains whose base DN it is). Both answer from the cache
// under the map's lock and search without it.
//
// Each lookup is a small state machine over its request (DMAP_STEP_): run
// synchronously it goes from start to answer in one call; run through the
// pool with a dispatcher, every pool search ends the call, and the pool's
// completion resumes the request on the dispatcher at the state it left.
#include <cstddef>
#include <cstring>

#include "dmap_internal.h"
#include "vex_assert.h"
#include "vex_clock.h"
#include "vexcore/lpool.h"

lpool_actconf dmap_search_conf(dmap *map);

namespace {

constexpr int PENDING = DMAP_PENDING;

// ---- pool searches run asynchronously ----

void resume(void *arg);

// The pool's completion: the next step may start another operation, so it
// is scheduled on the dispatcher rather than started inside this one.
void on_pool_done(void *arg)
{
    auto *req = static_cast<dmap_request *>(arg);
    req->code = lpool_result_info(static_cast<lpool_result *>(*req->pending_cell), nullptr, nullptr, nullptr,
                                  nullptr, nullptr);
    if (req->glue->schedule(req->disp, resume, req) != 0)
        resume(req);
}

}  // namespace

bool dmap_request_search(dmap_request *req, const char *base, int scope, const char *filter, void **cell,
                         int next_state)
{
    dmap *map = req->map;
    dmap_attr_snapshot attrs;
    dmap_snapshot_attrs(map, &attrs);
    dmap_print_attrs(map, req->print_arg, next_state == DMAP_STEP_BASE_NODE_FOUND ? 3 : 2, &attrs);
    if (!req->glue) {
        req->code = dmap_dir_search(map, base, scope, filter, attrs.names, cell);
        return true;
    }
    lpool_actconf conf = dmap_search_conf(map);
    req->state = next_state;
    req->pending_cell = cell;
    *cell = nullptr;
    // The pool calls back also when the search could not start (with no
    // result, which reads as 90), so the request always resumes.
    lpool_search(map->pool, reinterpret_cast<lpool_result **>(cell), nullptr, base, scope, filter, attrs.names, &conf,
                 nullptr, req->disp, on_pool_done, req);
    // From here on the request may be resuming on another thread.
    return false;
}

namespace {

void start_request(dmap_request *req, dmap *map, void *print_arg)
{
    // Only the words: every lookup starts here, most end in the cache.
    std::memset(static_cast<void *>(req), 0, offsetof(dmap_request, name));
    req->name[0] = req->alias_name[0] = req->dn[0] = '\0';
    req->map = map;
    req->print_arg = print_arg;
}

void drop_result(dmap_request *req)
{
    dmap_dir_free_result(req->map, req->result);
    req->result = nullptr;
}

void print_search(dmap_request *req, const char *base, int scope, const char *filter)
{
    DMAP_PRINT(req->map, req->print_arg, 1, "  Performing LDAP search on baseDN %.*s scope %d filter %.*s\n",
               static_cast<int>(std::strlen(base)), base, scope, static_cast<int>(std::strlen(filter)), filter);
}

// The count of a finished search, or a status to end with: a failed search
// ends with its code (32 counts as nothing found); a count that cannot be
// had is an error of its own (-4), never an empty answer to be cached.
bool searched_count(dmap_request *req, bool say_failure, int *count, int *status)
{
    dmap *map = req->map;
    dmap_dir_print_returned(map, req->print_arg, 1, req->code);
    *count = 0;
    if (req->code == 0) {
        *count = dmap_dir_count(map, req->result);
        if (*count < 0) {
            *status = DMAP_ELDAP;
            return false;
        }
        return true;
    }
    if (say_failure && !map->pool)
        DMAP_PRINT(map, req->print_arg, 0, "Search failed with error code %d\n", req->code);
    drop_result(req);
    if (req->code == 32)
        return true;
    *status = req->code;
    return false;
}

// ---- by name ----

// The filter and base of the domain search for req->name; false when no
// search can be built.
bool domain_search_of(dmap_request *req, char *filter, char *base, int *scope)
{
    dmap *map = req->map;
    const dmap_params *p = map->params;
    const int *lens = map->param_copy->lens;
    filter[0] = '\0';
    if (map->schema == 1) {
        *scope = LDAP_CLIENT_SCOPE_BASE;
        return dmap_expand_filter(filter, p->domain_filter, lens[14], req->name, req->name_len) >= 0 &&
               dmap_domain_to_dn(map, req->name, req->name_len, base) >= 0;
    }
    if (map->schema != 2)
        return false;
    *scope = LDAP_CLIENT_SCOPE_SUBTREE;
    if (lens[13] > DMAP_MAXTEXT)
        return false;
    std::memcpy(base, p->root_dn, size_t(lens[13]) + 1);
    if (map->template_filter_len > 0)
        return dmap_expand_filter(filter, map->template_filter, map->template_filter_len, req->name,
                                  req->name_len) >= 0;
    if (lens[16] + lens[15] + lens[17] + 2 * req->name_len + 12 > DMAP_MAXTEXT)
        return false;
    char *f = filter;
    auto put = [&f](const char *s, int n) {
        std::memcpy(f, s, size_t(n));
        f += n;
    };
    const bool org = lens[15] > 0, assoc = lens[17] > 0;
    put("(", 1);
    if (org) {
        put("&", 1);
        put(p->org_filter, lens[15]);
        put("(", 1);
    }
    if (assoc) {
        put("|(", 2);
        put(p->associated_domain_attr, lens[17]);
        put("=", 1);
        put(req->name, req->name_len);
        put(")(", 2);
    }
    put(p->preferred_domain_attr, lens[16]);
    put("=", 1);
    put(req->name, req->name_len);
    put(")", 1);
    if (assoc)
        put(")", 1);
    if (org)
        put(")", 1);
    *f = '\0';
    return true;
}

// Schema 2: the found organization is known by its preferred domain; its
// associated domains become further names of the entry.
void take_organization_names(dmap_request *req, void *dir_entry)
{
    dmap *map = req->map;
    const dmap_params *p = map->params;
    int len = dmap_dir_single_value(map, dir_entry, p->preferred_domain_attr, req->name);
    req->name_len = len < 0 ? 0 : len;
    req->name[req->name_len] = '\0';
    if (req->name_len > 0 && p->associated_domain_attr[0])
        req->values = dmap_dir_values(map, dir_entry, p->associated_domain_attr);
}

void free_values(dmap_request *req)
{
    dmap_dir_free_values(req->map, req->values);
    req->values = nullptr;
}

// Follows an alias entry's target DN: true with req->name now the target's
// domain and req->alias_name the name first asked for.
bool follow_alias(dmap_request *req, void *dir_entry)
{
    dmap *map = req->map;
    char **values = dmap_dir_values(map, dir_entry, map->params->alias_attr);
    // A target DN too long to hold is refused, never followed cut.
    bool ok = values && values[0] && std::strlen(values[0]) <= DMAP_MAXTEXT;
    char target[DMAP_TEXT_ROOM];
    int len = -1;
    if (ok) {
        std::memcpy(req->alias_name, req->name, size_t(req->name_len) + 1);
        req->alias_len = req->name_len;
        len = dmap_dn_to_domain(map, values[0], static_cast<int>(std::strlen(values[0])), target);
    }
    dmap_dir_free_values(map, values);
    if (len < 0)
        return false;
    std::memcpy(req->name, target, size_t(len) + 1);
    req->name_len = len;
    DMAP_PRINT(map, req->print_arg, 1, "  Alias found pointing to %.*s domain\n", req->name_len, req->name);
    return true;
}

// What a finished build means for a lookup by name; PENDING to search again
// (an alias was followed).
int domain_built(dmap_request *req, dmap_build_outcome outcome, dmap_entry *built)
{
    dmap *map = req->map;
    free_values(req);
    if (outcome == dmap_build_outcome::failed || outcome == dmap_build_outcome::too_long) {
        DMAP_PRINT(map, req->print_arg, 0, "Attempt to create domain entry failed\n");
        return outcome == dmap_build_outcome::too_long ? DMAP_ETOOLONG : DMAP_ELDAP;
    }
    if (outcome == dmap_build_outcome::entry) {
        *req->out_entry = built;
        return DMAP_OK;
    }
    if (map->schema != 1 || !map->params->alias_attr[0]) {
        DMAP_PRINT(map, req->print_arg, 0,
                   "  %.*s exists but doesn't point at a valid entry; add negative cache entry\n", req->name_len,
                   req->name);
        dmap_cache_negative(req, req->name, req->name_len);
        return DMAP_ENOENT;
    }
    if (req->alias_len > 0) {
        DMAP_PRINT(map, req->print_arg, 0,
                   "  Alias for %.*s exists but doesn't point at a valid entry; add negative cache entry\n",
                   req->alias_len, req->alias_name);
        dmap_cache_negative(req, req->alias_name, req->alias_len);
        return DMAP_ENOENT;
    }
    if (!follow_alias(req, req->build.dir_entry))
        return DMAP_ENOENT;
    drop_result(req);
    req->state = DMAP_STEP_DOMAIN_SEARCH;
    return PENDING;
}

// A lookup by name from req->state on: its status, or PENDING while a pool
// search runs.
int run_domain(dmap_request *req)
{
    dmap *map = req->map;
    for (;;) {
        dmap_entry *built = nullptr;
        dmap_build_outcome outcome;
        switch (req->state) {
        case DMAP_STEP_DOMAIN_SEARCH: {
            char filter[DMAP_TEXT_ROOM];
            char base[DMAP_TEXT_ROOM];
            int scope = 0;
            if (!domain_search_of(req, filter, base, &scope))
                return DMAP_ETOOLONG;
            print_search(req, base, scope, filter);
            req->state = DMAP_STEP_DOMAIN_FOUND;
            if (!dmap_request_search(req, base, scope, filter, &req->result, DMAP_STEP_DOMAIN_FOUND))
                return PENDING;
            continue;
        }
        case DMAP_STEP_DOMAIN_FOUND: {
            int count = 0, status = 0;
            if (!searched_count(req, false, &count, &status))
                return status;
            DMAP_PRINT(map, req->print_arg, 1, "  %d entries returned\n", count);
            req->time = vex_clock_now();
            if (count != 1) {
                if (count > 1)
                    DMAP_PRINT(map, req->print_arg, 0, "  Multiple entries invalid; all entries ignored\n");
                DMAP_PRINT(map, req->print_arg, 0, "  Creating negative cache entry for %.*s\n", req->name_len,
                           req->name);
                dmap_cache_negative(req, req->name, req->name_len);
                return DMAP_ENOENT;
            }
            void *dir_entry = dmap_dir_first(map, req->result);
            if (!dir_entry) {
                DMAP_PRINT(map, req->print_arg, 0, "  Cannot get first entry of result!\n");
                return DMAP_ELDAP;
            }
            if (map->schema == 2)
                take_organization_names(req, dir_entry);
            outcome = dmap_build_entry(req, dir_entry, &built);
            break;
        }
        case DMAP_STEP_BASE_NODE_FOUND:
            outcome = dmap_build_resume(req, &built);
            break;
        default:
            return DMAP_ELDAP;
        }
        if (outcome == dmap_build_outcome::pending)
            return PENDING;
        int status = domain_built(req, outcome, built);
        if (status != PENDING)
            return status;
    }
}

// ---- by DN ----

// Builds the search of one pass for req->dn; 1 built, 0 skipped, -1 refused.
int dn_search_of(dmap_request *req, const char *escaped, int escaped_len, char *filter, char *base, int *scope)
{
    dmap *map = req->map;
    const dmap_params *p = map->params;
    const int *lens = map->param_copy->lens;
    if (map->schema != 1 && map->schema != 2)
        return -1;
    const char *templ = map->schema == 1 ? p->domain_filter : p->org_filter;
    int templ_len = map->schema == 1 ? lens[14] : lens[15];
    filter[0] = '\0';
    if (req->pass == 1) {
        if (map->schema == 1)
            return 0;
        *scope = LDAP_CLIENT_SCOPE_BASE;
        std::memcpy(base, req->dn, size_t(req->dn_len) + 1);
        return dmap_expand_filter(filter, templ, templ_len, "*", 1) >= 0 ? 1 : -1;
    }
    if (lens[20] + templ_len + escaped_len + 6 > DMAP_MAXTEXT || lens[13] > DMAP_MAXTEXT)
        return -1;
    int n = 0;
    auto put = [&](const char *s, int len) {
        std::memcpy(filter + n, s, size_t(len));
        n += len;
        filter[n] = '\0';
    };
    put("(&(", 3);
    put(p->base_dn_attr, lens[20]);
    put("=", 1);
    put(escaped, escaped_len);
    put(")", 1);
    n = dmap_expand_filter(filter, templ, templ_len, "*", 1);
    if (n < 0 || n >= DMAP_MAXTEXT)
        return -1;
    put(")", 1);
    *scope = LDAP_CLIENT_SCOPE_SUBTREE;
    std::memcpy(base, p->root_dn, size_t(lens[13]) + 1);
    return 1;
}

// The domain name of a scanned entry, with schema 2's associated domains.
bool scanned_name(dmap_request *req, void *dir_entry)
{
    dmap *map = req->map;
    req->alias_len = 0;
    if (map->schema == 2) {
        take_organization_names(req, dir_entry);
        return req->name_len > 0;
    }
    char dn[DMAP_TEXT_ROOM];
    int dn_len = dmap_dir_dn(map, dir_entry, dn);
    if (dn_len < 0)
        return false;
    DMAP_PRINT(map, req->print_arg, 1, "Result DN %s\n", dn);
    int len = dmap_dn_to_domain(map, dn, dn_len, req->name);
    req->name_len = len < 0 ? 0 : len;
    return len > 0;
}

// Takes one built entry into the scan; false when the scan must stop.
bool scan_built(dmap_request *req, dmap_build_outcome outcome, dmap_entry *built, int *status)
{
    free_values(req);
    if (outcome == dmap_build_outcome::failed || outcome == dmap_build_outcome::too_long) {
        DMAP_PRINT(req->map, req->print_arg, 0, "Attempt to create domain entry failed\n");
        if (req->chosen)
            dmap_release_domain(req->chosen, req->print_arg);
        req->chosen = nullptr;
        *status = outcome == dmap_build_outcome::too_long ? DMAP_ETOOLONG : DMAP_ELDAP;
        return false;
    }
    if (!built)
        return true;
    if (built->canonical_flag == 0) {
        dmap_release_domain(built, req->print_arg);
        return true;
    }
    if (req->chosen) {
        DMAP_PRINT(req->map, req->print_arg, 0, "Duplicate canonical domains found: %.*s and %.*s\n",
                   req->chosen->lens[DMAP_TEXT_DOMAIN_DN], req->chosen->texts[DMAP_TEXT_DOMAIN_DN],
                   built->lens[DMAP_TEXT_DOMAIN_DN], built->texts[DMAP_TEXT_DOMAIN_DN]);
        dmap_release_domain(req->chosen, req->print_arg);
    }
    req->chosen = built;
    return true;
}

// Ends a scan: the holder keeps the search result from now on.
int end_scan(dmap_request *req, int status)
{
    dmap *map = req->map;
    if (req->holder) {
        vex_guard<vex_mutex> guard(map->lock);
        dmap_holder_unref_locked(map, req->holder, req->print_arg);
        req->holder = nullptr;
    }
    if (status == DMAP_OK && !req->chosen)
        status = DMAP_ENOENT;
    if (status == DMAP_OK)
        *req->out_entry = req->chosen;
    return status;
}

// Builds every domain of a search result under one holder and chooses the
// one canonical for the base DN (the last in result order).
int run_scan(dmap_request *req)
{
    dmap *map = req->map;
    int status = DMAP_OK;
    for (;;) {
        dmap_entry *built = nullptr;
        dmap_build_outcome outcome;
        if (req->state == DMAP_STEP_BASE_NODE_FOUND) {
            outcome = dmap_build_resume(req, &built);
        } else {
            void *dir_entry = req->current_entry;
            if (!dir_entry)
                return end_scan(req, status);
            DMAP_PRINT(map, req->print_arg, 3, "Scanning results\n");
            if (!scanned_name(req, dir_entry)) {
                free_values(req);
                req->current_entry = dmap_dir_next(map, dir_entry);
                continue;
            }
            DMAP_PRINT(map, req->print_arg, 1, "Result domain %.*s\n", req->name_len, req->name);
            outcome = dmap_build_entry(req, dir_entry, &built);
        }
        if (outcome == dmap_build_outcome::pending)
            return PENDING;
        req->state = DMAP_STEP_SCAN;
        if (!scan_built(req, outcome, built, &status))
            return end_scan(req, status);
        req->current_entry = dmap_dir_next(map, req->current_entry);
    }
}

int run_dn(dmap_request *req)
{
    dmap *map = req->map;
    for (;;) {
        switch (req->state) {
        case DMAP_STEP_DN_SEARCH: {
            if (req->pass == 2) {
                if (!dmap_strip_first_rdn(req->dn, &req->dn_len)) {
                    DMAP_PRINT(map, req->print_arg, 0, "No result; return failure\n");
                    return DMAP_ENOENT;
                }
                DMAP_PRINT(map, req->print_arg, 2, "No result produced; remove a component and try again\n");
                req->pass = 0;
            }
            char escaped[DMAP_TEXT_ROOM];
            int escaped_len = dmap_escape_filter_value(req->dn, escaped);
            if (escaped_len < 0)
                return DMAP_ETOOLONG;
            char filter[DMAP_TEXT_ROOM];
            char base[DMAP_TEXT_ROOM];
            int scope = 0;
            int built = dn_search_of(req, escaped, escaped_len, filter, base, &scope);
            if (built < 0)
                return DMAP_ETOOLONG;
            if (built == 0) {
                ++req->pass;
                continue;
            }
            print_search(req, base, scope, filter);
            req->state = DMAP_STEP_DN_FOUND;
            if (!dmap_request_search(req, base, scope, filter, &req->result, DMAP_STEP_DN_FOUND))
                return PENDING;
            continue;
        }
        case DMAP_STEP_DN_FOUND: {
            int count = 0, status = 0;
            if (!searched_count(req, true, &count, &status))
                return status;
            if (count <= 0) {
                drop_result(req);
                ++req->pass;
                req->state = DMAP_STEP_DN_SEARCH;
                continue;
            }
            req->current_entry = dmap_dir_first(map, req->result);
            if (!req->current_entry) {
                DMAP_PRINT(map, req->print_arg, 0, "Severe error: Cannot access entry!\n");
                return DMAP_ELDAP;
            }
            req->time = vex_clock_now();
            req->holder_slot = &req->holder;
            req->state = DMAP_STEP_SCAN;
            return run_scan(req);
        }
        case DMAP_STEP_SCAN:
        case DMAP_STEP_BASE_NODE_FOUND:
            return run_scan(req);
        default:
            return DMAP_ELDAP;
        }
    }
}

int run(dmap_request *req)
{
    return req->holder_slot ? run_dn(req) : run_domain(req);
}

// Hands an asynchronous lookup's answer over and ends its block: the
// dispatcher runs the caller's callback and frees the block afterwards.
void complete_async(dmap_request *req, int status)
{
    drop_result(req);
    free_values(req);
    if (status != DMAP_OK)
        *req->out_entry = nullptr;
    *req->out_status = status;
    req->glue->complete(req->disp);
}

void resume(void *arg)
{
    auto *req = static_cast<dmap_request *>(arg);
    int status = run(req);
    if (status != PENDING)
        complete_async(req, status);
}

// Runs a lookup that missed the cache: in a block of the glue when the
// caller asked for an asynchronous lookup and one can be had (*async set;
// the block then answers through the glue), else here.
int search_directory(dmap_request *prepared, dmap_entry **out, int *status, GDisp *disp, dmap_callback_fn callback,
                     void *callback_arg, bool *async)
{
    dmap *map = prepared->map;
    prepared->out_entry = out;
    *async = false;
    void *block = nullptr;
    if (status && disp && callback && map->pool && map->glue)
        block = map->glue->block(disp, sizeof(dmap_request), callback, callback_arg, nullptr);
    if (!block)
        return run(prepared);
    auto *req = static_cast<dmap_request *>(block);
    std::memcpy(static_cast<void *>(req), prepared, sizeof *req);
    req->glue = map->glue;
    req->disp = disp;
    req->out_status = status;
    if (req->holder_slot)
        req->holder_slot = &req->holder;
    *status = PENDING;
    *async = true;
    int rc = run(req);
    if (rc != PENDING)
        complete_async(req, rc);
    return rc;
}

int finish(dmap_request *req, int status, dmap_entry **out, int *status_out, dmap_callback_fn callback,
           void *callback_arg, const char *what)
{
    drop_result(req);
    free_values(req);
    if (status != DMAP_OK)
        *out = nullptr;
    if (status_out)
        *status_out = status;
    // The callback may release the entry and clear *out: what the report
    // needs is taken first.
    dmap *map = req->map;
    bool report = status == DMAP_OK && map->print_fn && map->debug_level.load(std::memory_order_relaxed) > 1;
    char name[DMAP_TEXT_ROOM];
    int name_len = 0, refcount = 0;
    if (report) {
        const dmap_entry *e = *out;
        name_len = e->lens[DMAP_TEXT_DOMAIN];
        std::memcpy(name, e->texts[DMAP_TEXT_DOMAIN], size_t(name_len));
        vex_guard<vex_mutex> guard(e->map->lock);
        refcount = e->refcount;
    }
    if (callback)
        callback(callback_arg);
    if (report)
        DMAP_PRINT(map, req->print_arg, 1, "%s returning entry %.*s refcount %d\n", what, name_len, name, refcount);
    return status;
}

}  // namespace

extern "C" int dmap_locate_domain(dmap *map, const char *name, int namelen, dmap_entry **entry, void *print_arg,
                                  GDisp *disp, dmap_callback_fn callback, void *callback_arg, int *status)
{
    VEX_ASSERT(map != nullptr && entry != nullptr, "dmap");
    dmap_request req;
    start_request(&req, map, print_arg);
    *entry = nullptr;
    DMAP_PRINT(map, print_arg, 1, "dmap_locate_domain called with domain %.*s\n", namelen > 0 ? namelen : 0,
               name ? name : "");
    int len = namelen > 0 && name ? dmap_fix_domain_name(name, namelen, req.name) : DMAP_NAME_EMPTY;
    int rc;
    if (len == DMAP_NAME_ILLEGAL) {
        DMAP_PRINT(map, print_arg, 0, "  Illegal character found in domain name\n");
        rc = DMAP_ENOENT;
    } else if (len == DMAP_NAME_TOOLONG) {
        DMAP_PRINT(map, print_arg, 0, "  Domain name too long to be legal\n");
        rc = DMAP_ETOOLONG;
    } else if (len == DMAP_NAME_EMPTY) {
        DMAP_PRINT(map, print_arg, 0, "  Domain name is empty\n");
        rc = DMAP_ENOENT;
    } else {
        req.name_len = len;
        DMAP_PRINT(map, print_arg, 2, "  Fixed up domain now %.*s\n", len, req.name);
        req.time = vex_clock_now();
        dmap_entry *cached = nullptr;
        int found, refcount = 0;
        {
            vex_guard<vex_mutex> guard(map->lock);
            req.generation = map->domains.generation;
            dmap_node *node;
            found = dmap_table_op(req.name, len, &map->domains, DMAP_FIND, &node, &cached, nullptr, req.time,
                                  print_arg, map);
            if (found == DMAP_TABLE_DONE && cached)
                refcount = dmap_entry_ref_locked(map, cached);
        }
        if (found == DMAP_TABLE_DONE && !cached) {
            DMAP_PRINT(map, print_arg, 1, "Negative cache entry found\n");
            rc = DMAP_ENOENT;
        } else if (found == DMAP_TABLE_DONE) {
            DMAP_PRINT(map, print_arg, 2, "  Found in domain name table, refcount now %d\n", refcount);
            *entry = cached;
            rc = DMAP_OK;
        } else {
            DMAP_PRINT(map, print_arg, 2, "No entry for this domain found in the cache\n");
            req.state = DMAP_STEP_DOMAIN_SEARCH;
            bool async = false;
            rc = search_directory(&req, entry, status, disp, callback, callback_arg, &async);
            if (async)
                return rc;
        }
    }
    return finish(&req, rc, entry, status, callback, callback_arg, "dmap_locate_domain");
}

extern "C" int dmap_locate_basedn(dmap *map, const char *dn, int dnlen, dmap_entry **entry, void *print_arg,
                                  GDisp *disp, dmap_callback_fn callback, void *callback_arg, int *status)
{
    VEX_ASSERT(map != nullptr && entry != nullptr, "dmap");
    dmap_request req;
    start_request(&req, map, print_arg);
    *entry = nullptr;
    if (dnlen < 0 || !dn)
        dnlen = 0;
    DMAP_PRINT(map, print_arg, 1, "dmap_locate_basedn called with baseDN %.*s\n", dnlen, dn ? dn : "");
    // A DN too long to hold would be looked up cut, possibly as its parent.
    if (dnlen > DMAP_MAXTEXT)
        return finish(&req, DMAP_ETOOLONG, entry, status, callback, callback_arg, "dmap_locate_basedn");
    // A NUL within the given length names no entry: the texts below are
    // terminated, and the DN would be looked up as what comes before it.
    if (dnlen > 0 && std::memchr(dn, '\0', size_t(dnlen))) {
        DMAP_PRINT(map, print_arg, 1, "baseDN holds a NUL byte: no such entry\n");
        return finish(&req, DMAP_ENOENT, entry, status, callback, callback_arg, "dmap_locate_basedn");
    }
    req.dn_len = dmap_canonicalize_dn(dn, dnlen, req.dn);
    char key[DMAP_TEXT_ROOM];
    std::memcpy(key, req.dn, size_t(req.dn_len) + 1);
    int key_len = req.dn_len;
    req.time = vex_clock_now();
    dmap_entry *cached = nullptr;
    {
        vex_guard<vex_mutex> guard(map->lock);
        req.generation = map->basedns.generation;
        dmap_node *node;
        int found;
        do {
            found = dmap_table_op(key, key_len, &map->basedns, DMAP_FIND, &node, &cached, nullptr, req.time,
                                  print_arg, map);
        } while ((found != DMAP_TABLE_DONE || !cached) && dmap_strip_first_rdn(key, &key_len));
        if (cached)
            dmap_entry_ref_locked(map, cached);
    }
    int rc;
    if (cached) {
        *entry = cached;
        rc = DMAP_OK;
    } else {
        DMAP_PRINT(map, print_arg, 1, "No entry for this DN found in the cache\n");
        req.state = DMAP_STEP_DN_SEARCH;
        req.holder_slot = &req.holder;  // marks the request as a lookup by DN
        bool async = false;
        rc = search_directory(&req, entry, status, disp, callback, callback_arg, &async);
        if (async)
            return rc;
    }
    return finish(&req, rc, entry, status, callback, callback_arg, "dmap_locate_basedn");
}
