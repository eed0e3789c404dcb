// The two lookups: a domain by name (following one level of alias and
// caching negative answers) and a domain by DN (walking up the DN until a
// search finds the domains whose base DN it is). Both answer from the cache
// under the map's lock and search without it.
#include <cstring>

#include "dmap_internal.h"
#include "vex_assert.h"
#include "vex_clock.h"

namespace {

void start_request(dmap_request *req, dmap *map, void *print_arg)
{
    std::memset(static_cast<void *>(req), 0, sizeof *req);
    req->map = map;
    req->print_arg = print_arg;
}

// Runs a search and counts its entries. A count that cannot be had is an
// error of its own (-4), not an empty answer that would be cached.
struct search_outcome {
    int code;   // 0, or the failing LDAP code, or DMAP_ELDAP
    int count;
};

search_outcome search_and_count(dmap_request *req, const char *base, int scope, const char *filter, int threshold,
                                bool say_failure)
{
    dmap *map = req->map;
    dmap_attr_snapshot attrs;
    dmap_snapshot_attrs(map, &attrs);
    DMAP_PRINT(map, req->print_arg, 1, "  Performing LDAP search on baseDN %.*s scope %d filter %.*s\n",
               static_cast<int>(std::strlen(base)), base, scope, static_cast<int>(std::strlen(filter)), filter);
    dmap_print_attrs(map, req->print_arg, 2, &attrs);
    int code = dmap_dir_search(map, base, scope, filter, attrs.names, &req->result);
    dmap_dir_print_returned(map, req->print_arg, threshold, code);
    if (code == 0) {
        int count = dmap_dir_count(map, req->result);
        return count < 0 ? search_outcome{DMAP_ELDAP, 0} : search_outcome{0, count};
    }
    if (say_failure && !map->pool)
        DMAP_PRINT(map, req->print_arg, 0, "Search failed with error code %d\n", code);
    dmap_dir_free_result(map, req->result);
    req->result = nullptr;
    return code == 32 ? search_outcome{0, 0} : search_outcome{code, 0};
}

void drop_result(dmap_request *req)
{
    dmap_dir_free_result(req->map, req->result);
    req->result = nullptr;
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

void negative_answer(dmap_request *req, const char *name, int len)
{
    dmap_cache_negative(req, name, len);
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

int domain_search(dmap_request *req, dmap_entry **out)
{
    dmap *map = req->map;
    for (;;) {
        char filter[DMAP_TEXT_ROOM];
        char base[DMAP_TEXT_ROOM];
        int scope = 0;
        if (!domain_search_of(req, filter, base, &scope))
            return DMAP_ETOOLONG;
        search_outcome found = search_and_count(req, base, scope, filter, 1, false);
        if (found.code != 0)
            return found.code;
        DMAP_PRINT(map, req->print_arg, 1, "  %d entries returned\n", found.count);
        req->time = vex_clock_now();
        if (found.count != 1) {
            if (found.count > 1)
                DMAP_PRINT(map, req->print_arg, 0, "  Multiple entries invalid; all entries ignored\n");
            DMAP_PRINT(map, req->print_arg, 0, "  Creating negative cache entry for %.*s\n", req->name_len,
                       req->name);
            negative_answer(req, req->name, req->name_len);
            return DMAP_ENOENT;
        }
        void *dir_entry = dmap_dir_first(map, req->result);
        if (!dir_entry) {
            DMAP_PRINT(map, req->print_arg, 0, "  Cannot get first entry of result!\n");
            return DMAP_ELDAP;
        }
        if (map->schema == 2)
            take_organization_names(req, dir_entry);
        dmap_entry *built = nullptr;
        dmap_build_outcome outcome = dmap_build_entry(req, dir_entry, &built);
        dmap_dir_free_values(map, req->values);
        req->values = nullptr;
        if (outcome == dmap_build_outcome::failed) {
            DMAP_PRINT(map, req->print_arg, 0, "Attempt to create domain entry failed\n");
            return DMAP_ELDAP;
        }
        if (outcome == dmap_build_outcome::entry) {
            *out = built;
            return DMAP_OK;
        }
        if (map->schema != 1 || !map->params->alias_attr[0]) {
            DMAP_PRINT(map, req->print_arg, 0,
                       "  %.*s exists but doesn't point at a valid entry; add negative cache entry\n", req->name_len,
                       req->name);
            negative_answer(req, req->name, req->name_len);
            return DMAP_ENOENT;
        }
        if (req->alias_len > 0) {
            DMAP_PRINT(map, req->print_arg, 0,
                       "  Alias for %.*s exists but doesn't point at a valid entry; add negative cache entry\n",
                       req->alias_len, req->alias_name);
            negative_answer(req, req->alias_name, req->alias_len);
            return DMAP_ENOENT;
        }
        if (!follow_alias(req, dir_entry))
            return DMAP_ENOENT;
        drop_result(req);
    }
}

// ---- by DN ----

// Builds the search of one pass for req's DN; 1 built, 0 skipped, -1 refused.
int basedn_search_of(dmap_request *req, const char *dn, int dn_len, const char *escaped, int escaped_len, int pass,
                     char *filter, char *base, int *scope)
{
    dmap *map = req->map;
    const dmap_params *p = map->params;
    const int *lens = map->param_copy->lens;
    if (map->schema != 1 && map->schema != 2)
        return -1;
    const char *templ = map->schema == 1 ? p->domain_filter : p->org_filter;
    int templ_len = map->schema == 1 ? lens[14] : lens[15];
    filter[0] = '\0';
    if (pass == 1) {
        if (map->schema == 1)
            return 0;
        *scope = LDAP_CLIENT_SCOPE_BASE;
        std::memcpy(base, dn, size_t(dn_len) + 1);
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

// Builds every domain of a search result under one holder and chooses the
// one canonical for the base DN (the last in result order).
int scan_domains(dmap_request *req, dmap_entry **out)
{
    dmap *map = req->map;
    void *result = req->result;
    void *dir_entry = dmap_dir_first(map, result);
    if (!dir_entry) {
        DMAP_PRINT(map, req->print_arg, 0, "Severe error: Cannot access entry!\n");
        return DMAP_ELDAP;
    }
    req->time = vex_clock_now();
    req->holder_slot = &req->holder;
    dmap_entry *chosen = nullptr;
    int status = DMAP_OK;
    for (; dir_entry; dir_entry = dmap_dir_next(map, dir_entry)) {
        DMAP_PRINT(map, req->print_arg, 3, "Scanning results\n");
        bool named = scanned_name(req, dir_entry);
        if (!named) {
            dmap_dir_free_values(map, req->values);
            req->values = nullptr;
            continue;
        }
        DMAP_PRINT(map, req->print_arg, 1, "Result domain %.*s\n", req->name_len, req->name);
        dmap_entry *built = nullptr;
        dmap_build_outcome outcome = dmap_build_entry(req, dir_entry, &built);
        dmap_dir_free_values(map, req->values);
        req->values = nullptr;
        if (outcome == dmap_build_outcome::failed) {
            DMAP_PRINT(map, req->print_arg, 0, "Attempt to create domain entry failed\n");
            if (chosen)
                dmap_release_domain(chosen, req->print_arg);
            chosen = nullptr;
            status = DMAP_ELDAP;
            break;
        }
        if (!built)
            continue;
        if (built->canonical_flag == 0) {
            dmap_release_domain(built, req->print_arg);
            continue;
        }
        if (chosen) {
            DMAP_PRINT(map, req->print_arg, 0, "Duplicate canonical domains found: %.*s and %.*s\n",
                       chosen->lens[DMAP_TEXT_DOMAIN_DN], chosen->texts[DMAP_TEXT_DOMAIN_DN],
                       built->lens[DMAP_TEXT_DOMAIN_DN], built->texts[DMAP_TEXT_DOMAIN_DN]);
            dmap_release_domain(chosen, req->print_arg);
        }
        chosen = built;
    }
    if (req->holder) {
        // The holder now owns the search result; the scan's reference goes.
        dmap_lock_guard guard(map);
        dmap_holder_unref_locked(map, req->holder, req->print_arg);
        req->holder = nullptr;
    }
    if (status == DMAP_OK && !chosen)
        status = DMAP_ENOENT;
    *out = chosen;
    return status;
}

int basedn_search(dmap_request *req, char *dn, int dn_len, dmap_entry **out)
{
    dmap *map = req->map;
    for (;;) {
        char escaped[DMAP_TEXT_ROOM];
        int escaped_len = dmap_escape_filter_value(dn, dn_len, escaped);
        if (escaped_len < 0)
            return DMAP_ETOOLONG;
        for (int pass = 0; pass < 2; ++pass) {
            char filter[DMAP_TEXT_ROOM];
            char base[DMAP_TEXT_ROOM];
            int scope = 0;
            int built = basedn_search_of(req, dn, dn_len, escaped, escaped_len, pass, filter, base, &scope);
            if (built < 0)
                return DMAP_ETOOLONG;
            if (built == 0)
                continue;
            search_outcome found = search_and_count(req, base, scope, filter, 1, true);
            if (found.code != 0)
                return found.code;
            if (found.count > 0)
                return scan_domains(req, out);
            drop_result(req);
        }
        if (!dmap_strip_first_rdn(dn, &dn_len)) {
            DMAP_PRINT(map, req->print_arg, 0, "No result; return failure\n");
            return DMAP_ENOENT;
        }
        DMAP_PRINT(map, req->print_arg, 2, "No result produced; remove a component and try again\n");
    }
}

int finish(dmap_request *req, int status, dmap_entry **out, int *status_out, dmap_callback_fn callback,
           void *callback_arg, const char *what)
{
    drop_result(req);
    dmap_dir_free_values(req->map, req->values);
    if (status != DMAP_OK)
        *out = nullptr;
    if (status_out)
        *status_out = status;
    if (callback)
        callback(callback_arg);
    dmap *map = req->map;
    if (status == DMAP_OK && map->print_fn && map->debug_level.load(std::memory_order_relaxed) > 1) {
        int refcount;
        {
            dmap_lock_guard guard(map);
            refcount = (*out)->refcount;
        }
        DMAP_PRINT(map, req->print_arg, 1, "%s returning entry %.*s refcount %d\n", what,
                   (*out)->lens[DMAP_TEXT_DOMAIN], (*out)->texts[DMAP_TEXT_DOMAIN], refcount);
    }
    return status;
}

}  // namespace

extern "C" int dmap_locate_domain(dmap *map, const char *name, int namelen, dmap_entry **entry, void *print_arg,
                                  GDisp *, dmap_callback_fn callback, void *callback_arg, int *status)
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
            dmap_lock_guard guard(map);
            req.generation = map->domains.generation;
            dmap_node *node;
            found = dmap_table_op(req.name, len, &map->domains, DMAP_FIND, &node, &cached, nullptr, req.time,
                                  print_arg, map);
            if (found == DMAP_TABLE_DONE && cached)
                refcount = ++cached->refcount;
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
            rc = domain_search(&req, entry);
        }
    }
    return finish(&req, rc, entry, status, callback, callback_arg, "dmap_locate_domain");
}

extern "C" int dmap_locate_basedn(dmap *map, const char *dn, int dnlen, dmap_entry **entry, void *print_arg, GDisp *,
                                  dmap_callback_fn callback, void *callback_arg, int *status)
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
    char full[DMAP_TEXT_ROOM];
    int full_len = dmap_canonicalize_dn(dn, dnlen, full);
    char key[DMAP_TEXT_ROOM];
    std::memcpy(key, full, size_t(full_len) + 1);
    int key_len = full_len;
    req.time = vex_clock_now();
    dmap_entry *cached = nullptr;
    {
        dmap_lock_guard guard(map);
        req.generation = map->basedns.generation;
        dmap_node *node;
        int found;
        do {
            found = dmap_table_op(key, key_len, &map->basedns, DMAP_FIND, &node, &cached, nullptr, req.time,
                                  print_arg, map);
        } while ((found != DMAP_TABLE_DONE || !cached) && dmap_strip_first_rdn(key, &key_len));
        if (cached)
            ++cached->refcount;
    }
    int rc;
    if (cached) {
        *entry = cached;
        rc = DMAP_OK;
    } else {
        DMAP_PRINT(map, print_arg, 1, "No entry for this DN found in the cache\n");
        rc = basedn_search(&req, full, full_len, entry);
    }
    return finish(&req, rc, entry, status, callback, callback_arg, "dmap_locate_basedn");
}
