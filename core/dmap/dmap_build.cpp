// Building a dmap_entry from a found directory entry: its names, its base DN
// and base node, the holder that keeps the directory results alive, and its
// registration under every name by which it can be found.
#include <cstddef>
#include <cstring>

#include "dmap_internal.h"
#include "vex_clock.h"
#include "vex_memory.h"
#include "vexcore/ascii.h"

namespace {

bool equal_nocase(const char *a, int alen, const char *b, int blen)
{
    if (alen != blen)
        return false;
    for (int i = 0; i < alen; ++i)
        if (ascii_convert_to_lowercase[static_cast<unsigned char>(a[i])] !=
            ascii_convert_to_lowercase[static_cast<unsigned char>(b[i])])
            return false;
    return true;
}

// 3: the same; 2: the domain name is the canonical name with some letters in
// upper case; 1: they differ in letter case otherwise; 0: different names.
// The last differing position decides between 1 and 2.
int canonical_flag(const char *a, int alen, const char *b, int blen)
{
    if (alen != blen)
        return 0;
    int flag = 3;
    for (int i = 0; i < alen; ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]);
        unsigned char y = static_cast<unsigned char>(b[i]);
        if (x == y)
            continue;
        if (ascii_convert_to_lowercase[x] == y)
            flag = 2;
        else if (ascii_convert_to_lowercase[x] == ascii_convert_to_lowercase[y])
            flag = 1;
        else
            return 0;
    }
    return flag;
}

// A new entry: no other thread sees it before it is registered.
dmap_entry *allocate_entry(const dmap_request *req, const dmap_build_state &t) VEX_NO_THREAD_SAFETY_ANALYSIS
{
    const char *src[DMAP_TEXT_COUNT] = {t.canonical, t.canonical, t.domain_name, t.base_dn, t.domain_dn};
    const int lens[DMAP_TEXT_COUNT] = {t.canonical_len, t.canonical_len, t.domain_len, t.base_len, t.domain_dn_len};
    size_t bytes = offsetof(dmap_entry, text_area);
    for (int len : lens)
        bytes += size_t(len) + 1;
    auto *e = static_cast<dmap_entry *>(vex_alloc(nullptr, bytes));
    if (!e)
        return nullptr;
    std::memset(static_cast<void *>(e), 0, offsetof(dmap_entry, text_area));
    char *at = e->text_area;
    for (int i = 0; i < DMAP_TEXT_COUNT; ++i) {
        std::memcpy(at, src[i], size_t(lens[i]));
        at[lens[i]] = '\0';
        if (i == DMAP_TEXT_LOWER_CANONICAL)
            ascii_lcase(at);
        e->texts[i] = at;
        e->lens[i] = lens[i];
        at += lens[i] + 1;
    }
    e->map = req->map;
    e->created = req->time;
    e->generation = req->generation;
    e->canonical_flag = canonical_flag(t.domain_name, t.domain_len, t.canonical, t.canonical_len);
    dmap_table_init(&e->user_info, DMAP_MAX_NODES, DMAP_INITIAL_BITS, -1);
    e->refcount = 1;
    return e;
}

// The base node: the domain entry itself, the one a scan's holder already
// found, or the single entry of a base-scope search. A base DN with no entry
// (or several) leaves no base node. 0 when it is known, 1 when the search
// runs asynchronously, -1 on failure.
int find_base_node(dmap_request *req, const char *dn, int dn_len)
{
    dmap *map = req->map;
    dmap_build_state &t = req->build;
    t.base_result = nullptr;
    t.base_node = nullptr;
    if (equal_nocase(dn, dn_len, t.base_dn, t.base_len)) {
        t.base_node = t.dir_entry;
        return 0;
    }
    if (req->holder_slot && *req->holder_slot) {
        t.base_node = (*req->holder_slot)->base_node;
        return 0;
    }
    DMAP_PRINT(map, req->print_arg, 2, "  Performing based search for DN %.*s\n", t.base_len, t.base_dn);
    t.searched = true;
    return dmap_request_search(req, t.base_dn, LDAP_CLIENT_SCOPE_BASE, "(objectclass=*)", &t.base_result,
                               DMAP_STEP_BASE_NODE_FOUND)
               ? 0
               : 1;
}

// Reads the base-node search's answer into the build state.
bool take_base_node(dmap_request *req)
{
    dmap *map = req->map;
    dmap_build_state &t = req->build;
    if (!t.searched)
        return true;
    t.searched = false;
    int code = req->code;
    dmap_dir_print_returned(map, req->print_arg, 2, code);
    int count = code == 0 ? dmap_dir_count(map, t.base_result) : code == 32 ? 0 : -1;
    if (count < 0) {
        dmap_dir_free_result(map, t.base_result);
        t.base_result = nullptr;
        DMAP_PRINT(map, req->print_arg, 0, "  Error getting attributes from base node\n");
        return false;
    }
    if (count == 1)
        t.base_node = dmap_dir_first(map, t.base_result);
    if (count == 1 && !t.base_node) {
        dmap_dir_free_result(map, t.base_result);
        t.base_result = nullptr;
        DMAP_PRINT(map, req->print_arg, 0, "  Error accessing base node entry\n");
        return false;
    }
    if (count != 1) {
        dmap_dir_free_result(map, t.base_result);
        t.base_result = nullptr;
    }
    return true;
}

// Stores the entry under one name of `table` (a node takes a reference).
void set_name(dmap_request *req, dmap *map, dmap_table *table, dmap_entry *e, const char *key, int len)
    VEX_REQUIRES(map->lock)
{
    dmap_node *node;
    dmap_entry *value = e;
    dmap_table_op(key, len, table, DMAP_SET, &node, &value, nullptr, req->time, req->print_arg, map);
}

// Registers the entry under its names; every node takes a reference.
void register_entry(dmap_request *req, dmap_entry *e)
{
    dmap *map = req->map;
    vex_guard<vex_mutex> guard(map->lock);
    ++e->holder->refcount;
    set_name(req, map, &map->domains, e, e->texts[DMAP_TEXT_DOMAIN], e->lens[DMAP_TEXT_DOMAIN]);
    if (req->alias_len > 0)
        set_name(req, map, &map->domains, e, req->alias_name, req->alias_len);
    for (char **v = req->values; v && *v; ++v)
        set_name(req, map, &map->domains, e, *v, static_cast<int>(std::strlen(*v)));
    if (e->canonical_flag != 0)
        set_name(req, map, &map->basedns, e, e->texts[DMAP_TEXT_BASE_DN], e->lens[DMAP_TEXT_BASE_DN]);
}

}  // namespace

dmap_build_outcome dmap_build_entry(dmap_request *req, void *dir_entry, dmap_entry **built)
{
    dmap *map = req->map;
    const dmap_params *p = map->params;
    dmap_build_state &t = req->build;
    *built = nullptr;
    t.dir_entry = dir_entry;
    t.base_result = nullptr;
    t.base_node = nullptr;
    t.searched = false;
    if (req->name_len == 0) {
        DMAP_PRINT(map, req->print_arg, 0, "  Null or missing domain name!\n");
        return dmap_build_outcome::failed;
    }
    char dn[DMAP_TEXT_ROOM];
    int dn_len = dmap_dir_dn(map, dir_entry, dn);
    if (dn_len < 0) {
        DMAP_PRINT(map, req->print_arg, 0, "  Unable to get DN of entry\n");
        return dmap_build_outcome::failed;
    }

    t.domain_len = map->schema == 1 ? dmap_dn_to_domain(map, dn, dn_len, t.domain_name) : -1;
    if (t.domain_len < 0) {
        std::memcpy(t.domain_name, req->name, size_t(req->name_len) + 1);
        t.domain_len = req->name_len;
    }
    char raw_base[DMAP_TEXT_ROOM];
    // Of several base DNs the first counts; one too long to hold is refused
    // rather than used cut, an absent one is simply empty.
    int raw_len = dmap_dir_first_value(map, dir_entry, p->base_dn_attr, raw_base);
    if (raw_len == DMAP_VALUE_TOO_LONG) {
        DMAP_PRINT(map, req->print_arg, 0, "  Unable to find base DN for domain entry\n");
        return dmap_build_outcome::too_long;
    }
    if (raw_len < 0)
        raw_len = 0;
    t.base_len = dmap_canonicalize_dn(raw_base, raw_len, t.base_dn);
    t.domain_dn_len = dmap_canonicalize_dn(dn, dn_len, t.domain_dn);
    if (map->schema == 2 && t.base_len == 0) {
        std::memcpy(t.base_dn, t.domain_dn, size_t(t.domain_dn_len) + 1);
        t.base_len = t.domain_dn_len;
    }
    if (t.base_len == 0) {
        DMAP_PRINT(map, req->print_arg, 0, "  Unable to find base DN for domain entry\n");
        return dmap_build_outcome::none;
    }
    DMAP_PRINT(map, req->print_arg, 1, "Result baseDN %.*s\n", t.base_len, t.base_dn);
    int found = find_base_node(req, dn, dn_len);
    if (found > 0)
        return dmap_build_outcome::pending;
    if (found < 0)
        return dmap_build_outcome::failed;
    return dmap_build_resume(req, built);
}

dmap_build_outcome dmap_build_resume(dmap_request *req, dmap_entry **built)
{
    dmap *map = req->map;
    dmap_build_state &t = req->build;
    *built = nullptr;
    if (!take_base_node(req))
        return dmap_build_outcome::failed;

    t.canonical_len = dmap_dir_single_value(map, t.dir_entry, map->params->canonical_name_attr, t.canonical);
    if (t.canonical_len <= 0) {
        std::memcpy(t.canonical, t.domain_name, size_t(t.domain_len) + 1);
        t.canonical_len = t.domain_len;
    }
    dmap_entry *e = allocate_entry(req, t);
    dmap_result_holder *holder = nullptr;
    bool shared = req->holder_slot && *req->holder_slot;
    if (e && shared) {
        holder = *req->holder_slot;
    } else if (e) {
        holder = static_cast<dmap_result_holder *>(vex_alloc(nullptr, sizeof(dmap_result_holder)));
        if (!holder) {
            vex_free(nullptr, e);
            e = nullptr;
        }
    }
    if (!e) {
        dmap_dir_free_result(map, t.base_result);
        t.base_result = nullptr;
        return dmap_build_outcome::failed;
    }
    if (!shared) {
        holder->result = req->result;
        holder->base_result = t.base_node == t.dir_entry ? req->result : t.base_result;
        holder->base_node = t.base_node;
        holder->refcount = req->holder_slot ? 1 : 0;
        if (req->holder_slot)
            *req->holder_slot = holder;
        req->result = nullptr;
    }
    t.base_result = nullptr;  // the holder's now, or (shared) none was read
    e->holder = holder;
    e->domain_node = t.dir_entry;
    e->base_node = t.base_node;
    DMAP_PRINT(map, req->print_arg, 1, "Result canonical domain name %.*s, canonical flag %d\n",
               e->lens[DMAP_TEXT_CANONICAL], e->texts[DMAP_TEXT_CANONICAL], e->canonical_flag);
    register_entry(req, e);
    *built = e;
    return dmap_build_outcome::entry;
}

void dmap_cache_negative(dmap_request *req, const char *name, int len)
{
    dmap *map = req->map;
    vex_guard<vex_mutex> guard(map->lock);
    dmap_node *node;
    dmap_entry *none = nullptr;
    dmap_table_op(name, len, &map->domains, DMAP_SET, &node, &none, nullptr, req->time, req->print_arg, map);
}
