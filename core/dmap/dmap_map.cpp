// The map object: its parameter record, creation with the template entry,
// disposal, entry and holder release, error texts and statistics.
#include <cstddef>
#include <cstring>
#include <new>

#include "dmap_internal.h"
#include "vex_assert.h"
#include "vex_memory.h"

namespace {

// The parameter record is treated as an array of words, and lens is indexed by a word's place in
// that record. Text i therefore has its length at lens[10 + i], while words 0 to 9 keep the 0 set
// by the memset in copy_params.
constexpr int FIRST_TEXT_FIELD = 10;
constexpr int TEXT_FIELDS = 16;

// The record seen as its 27 words: 10 plain words, 16 texts, the terminator.
const char **text_fields(dmap_params *p) { return &p->extra1; }

// Built once by an immediately invoked lambda, and p{} zeroes every field not named here. The
// caller must still supply an LDAP client or a pool, because dmap_initialize_domain_map refuses a
// record that has neither.
const dmap_params default_params = [] {
    dmap_params p{};
    p.schema = 1;
    p.cache_ttl = 900;
    p.ldap_port = 389;
    p.search_timeout = 6000;
    p.extra1 = "";
    p.extra2 = "";
    p.extra3 = "";
    p.root_dn = "o=internet";
    p.domain_filter = "(|(objectclass=inetDomain)(objectclass=inetdomainalias))";
    p.org_filter = "(objectclass=velManagedOrganization)";
    p.preferred_domain_attr = "velPreferredDomain";
    p.associated_domain_attr = "associatedDomain";
    p.template_dn = "";
    p.search_filter_attr = "inetDomainSearchFilter";
    p.base_dn_attr = "inetDomainBaseDn";
    p.canonical_name_attr = "inetCanonicalDomainName";
    p.alias_attr = "aliasedObjectName";
    p.admin_filter = "(&(objectclass=groupOfUniqueNames)(objectclass=inetMailAdministrator))";
    p.member_attr = "uniqueMember";
    p.uid_attr = "uid";
    return p;
}();

// One block: the record (plain words as given, text fields pointing at the
// copies that follow), the text lengths, then the texts. A missing text is
// copied as "".
dmap_param_block *copy_params(const dmap_params *in)
{
    // Works on a local copy so that a null text can be replaced by "" without writing into the
    // caller's record. bytes adds the length of each text plus its terminating NUL to the size of
    // the block header.
    dmap_params src = *in;
    size_t bytes = sizeof(dmap_param_block);
    const char **texts = text_fields(&src);
    for (int i = 0; i < TEXT_FIELDS; ++i) {
        if (!texts[i])
            texts[i] = "";
        bytes += std::strlen(texts[i]) + 1;
    }
    auto *block = static_cast<dmap_param_block *>(vex_alloc(nullptr, bytes));
    if (!block)
        return nullptr;
    block->params = src;
    // Resets the 27th word to null, so the copied record is terminated whatever the caller stored
    // there.
    block->params.terminator = nullptr;
    std::memset(block->lens, 0, sizeof block->lens);
    // The texts start right after the header, and each out[i] points into this same allocation.
    // This is why a single vex_free of param_copy releases the record and every text together.
    char *at = reinterpret_cast<char *>(block + 1);
    const char **out = text_fields(&block->params);
    for (int i = 0; i < TEXT_FIELDS; ++i) {
        size_t n = std::strlen(texts[i]);
        std::memcpy(at, texts[i], n + 1);
        out[i] = at;
        block->lens[FIRST_TEXT_FIELD + i] = static_cast<int>(n);
        at += n + 1;
    }
    return block;
}

// A holder's base_result may be the very same result, so it is freed separately only when it
// differs; otherwise one result would be freed twice.
void free_results(dmap *map, dmap_result_holder *h)
{
    if (h->base_result && h->base_result != h->result)
        dmap_dir_free_result(map, h->base_result);
    if (h->result)
        dmap_dir_free_result(map, h->result);
}

// Each slot holds either null, the DMAP_ABSENT marker, or a value list. A base slot that shares
// its domain slot's list is skipped, so each list is freed only once.
void free_value_slots(dmap_entry *e) VEX_REQUIRES(e->map->lock)
{
    dmap *map = e->map;
    for (int i = 0; i < DMAP_MAX_ATTRS; ++i) {
        void *d = e->domain_values ? e->domain_values[i] : nullptr;
        void *b = e->base_values ? e->base_values[i] : nullptr;
        if (d && d != DMAP_ABSENT)
            dmap_dir_free_values(map, static_cast<char **>(d));
        if (b && b != DMAP_ABSENT && b != d)
            dmap_dir_free_values(map, static_cast<char **>(b));
    }
    vex_free(nullptr, e->domain_values);
    vex_free(nullptr, e->base_values);
}

// Reads the filter template from the configured template entry. Any failure
// leaves the map without a template; so does a template too long to hold,
// which would otherwise be used cut.
void load_template(dmap *map, void *print_arg)
{
    const dmap_params *p = map->params;
    // An empty template_dn means no template is configured, and template_filter_len then stays 0
    // from the map's memset.
    if (!p->template_dn[0])
        return;
    DMAP_PRINT(map, print_arg, 2, "  Performing based search for config templates at DN %.*s\n",
               map->param_copy->lens[18], p->template_dn);
    void *result = nullptr;
    int code = dmap_dir_search(map, p->template_dn, LDAP_CLIENT_SCOPE_BASE, "(objectclass=*)", nullptr, &result);
    dmap_dir_print_returned(map, print_arg, 2, code);
    if (code != 0) {
        dmap_dir_free_result(map, result);
        return;
    }
    // The result is kept even when it holds no single entry, and dmap_dispose_domain_map frees it.
    map->template_result = result;
    // A filter is read only when exactly one entry came back and a search_filter_attr is
    // configured. Otherwise domain_search_of builds its own filter from the preferred and
    // associated attributes.
    if (dmap_dir_count(map, result) != 1 || !p->search_filter_attr[0])
        return;
    int len = dmap_dir_single_value(map, dmap_dir_first(map, result), p->search_filter_attr, map->template_filter);
    // A negative length leaves an empty template, so later lookups build their own filter rather
    // than using a partial one.
    if (len < 0) {
        map->template_filter[0] = '\0';
        len = 0;
    }
    map->template_filter_len = len;
}

// Every output pointer is optional, and the function always returns 0.
int statistics(dmap *map, const dmap_table *t, int *nodes, double *capacity_pct, double *chains_pct,
               double *average_chain, int *longest_chain, int *hits, int *misses, int *inserts, int *deletes,
               int *expired)
{
    // Read under the lock: the chains may be regrown or unlinked meanwhile.
    vex_guard<vex_mutex> guard(map->lock);
    dmap_table_stats s = dmap_table_statistics(t);
    if (nodes) *nodes = s.nodes;
    if (capacity_pct) *capacity_pct = s.capacity_pct;
    if (chains_pct) *chains_pct = s.chains_pct;
    if (average_chain) *average_chain = s.average_chain;
    if (longest_chain) *longest_chain = s.longest_chain;
    if (hits) *hits = t->hits;
    if (misses) *misses = t->misses;
    if (inserts) *inserts = t->inserts;
    if (deletes) *deletes = t->deletes;
    if (expired) *expired = t->expired;
    return 0;
}

}  // namespace

// A non-null address used only as a marker that a value slot is known to be absent. It is compared
// by address and is never passed to a free function.
void *const DMAP_ABSENT = const_cast<char *>("absent");

// The caller must hold map->lock. When the last reference is dropped, the holder's results are
// freed and then the holder itself.
void dmap_holder_unref_locked(dmap *map, dmap_result_holder *holder, void *print_arg)
{
    if (--holder->refcount > 0)
        return;
    DMAP_PRINT(map, print_arg, 3, "  Also deleting result associated with domain\n");
    free_results(map, holder);
    vex_free(nullptr, holder);
}

// The name is read before the decrement so that the log line still has it. On the last reference
// the steps run in order: value slots, then the holder reference, then user_info, then the entry
// itself.
void dmap_entry_unref_locked(dmap_entry *e, void *print_arg)
{
    dmap *map = e->map;
    const char *name = e->texts[DMAP_TEXT_CANONICAL];
    int len = e->lens[DMAP_TEXT_CANONICAL];
    if (--e->refcount > 0) {
        DMAP_PRINT(map, print_arg, 3, "Dispose decremented refcount for domain entry %.*s to %d\n", len, name,
                   e->refcount);
        return;
    }
    DMAP_PRINT(map, print_arg, 3, "Disposing of domain entry for %.*s\n", len, name);
    free_value_slots(e);
    if (e->holder)
        dmap_holder_unref_locked(e->map, e->holder, print_arg);
    dmap_table_clear(&e->user_info, print_arg, e->map);
    vex_free(nullptr, e);
}

// Copies known_count + 1 pointers, which includes the list's null terminator, while holding the
// lock. This lets a search use the names after the lock is released. When no attributes are known,
// names stays null and dmap_print_attrs prints nothing.
void dmap_snapshot_attrs(dmap *map, dmap_attr_snapshot *snap)
{
    vex_guard<vex_mutex> guard(map->lock);
    if (!map->has_known_attrs) {
        snap->names = nullptr;
        return;
    }
    std::memcpy(snap->list, map->known_attrs, sizeof(char *) * size_t(map->known_count + 1));
    snap->names = const_cast<char **>(snap->list);
}

void dmap_print_attrs(dmap *map, void *print_arg, int threshold, const dmap_attr_snapshot *snap)
{
    if (!snap->names)
        return;
    DMAP_PRINT(map, print_arg, threshold, "  Asking for attributes: \n");
    for (char **n = snap->names; *n; ++n)
        DMAP_PRINT(map, print_arg, threshold, "    %s\n", *n);
}

// Returns a heap copy of the defaults. The caller adjusts it and hands it to
// dmap_initialize_domain_map, which takes ownership of it.
extern "C" dmap_params *dmap_initialize_parameters(void)
{
    auto *p = static_cast<dmap_params *>(vex_alloc(nullptr, sizeof(dmap_params)));
    if (p)
        *p = default_params;
    return p;
}

extern "C" dmap *dmap_initialize_domain_map(dmap_params *params, void *print_arg)
{
    if (!params)
        return nullptr;
    dmap_param_block *copy = copy_params(params);
    // The caller's record is freed even if creation later fails, so the caller must not use it
    // after this call.
    vex_free(nullptr, params);
    if (!copy)
        return nullptr;
    const dmap_params *p = &copy->params;
    // Without a pool or a client the map could read nothing.
    auto *map = p->ldap_client || p->pool ? static_cast<dmap *>(vex_alloc(nullptr, sizeof(dmap))) : nullptr;
    if (!map) {
        vex_free(nullptr, copy);
        return nullptr;
    }
    std::memset(static_cast<void *>(map), 0, sizeof *map);
    // The atomic is constructed in the zeroed memory. Its level is forced to 0 when there is no
    // print_fn, the same rule dmap_set_debug applies.
    new (&map->debug_level) std::atomic<int>(p->print_fn ? static_cast<int>(p->debug_level) : 0);
    map->param_copy = copy;
    map->params = p;
    map->print_fn = p->print_fn;
    map->user_free_fn = p->user_free_fn;
    map->client = p->ldap_client;
    map->pool = p->pool;
    map->glue = p->glue;
    map->schema = static_cast<int>(p->schema);
    map->cache_ttl = static_cast<int>(p->cache_ttl);
    dmap_table_init(&map->domains, DMAP_MAX_NODES, DMAP_INITIAL_BITS, map->cache_ttl);
    dmap_table_init(&map->basedns, DMAP_MAX_NODES, DMAP_INITIAL_BITS, map->cache_ttl);
    dmap_table_init(&map->attributes, DMAP_MAX_ATTRS, DMAP_INITIAL_BITS, -1);
    map->root_rdn_count = dmap_split_dn(p->root_dn, copy->lens[13], map->root_rdn_text, map->root_rdns);
    // search_timeout is split into whole seconds and microseconds. For example, 6000 gives 60 s
    // and 0 µs, while 6050 gives 60 s and 500000 µs.
    map->timeout.seconds = static_cast<long>(p->search_timeout / 100);
    map->timeout.microseconds = static_cast<long>(p->search_timeout % 100) * 10000;
    load_template(map, print_arg);
    return map;
}

extern "C" void dmap_dispose_domain_map(dmap *map, void *print_arg)
{
    if (!map)
        return;
    DMAP_PRINT(map, print_arg, 3, "dmap_dispose_domain_map called to delete map\n");
    {
        // The tables are cleared under the lock because releasing entries requires it. Only after
        // that are the template result, the lock and the parameter block freed; every text in
        // map->params points into that block.
        vex_guard<vex_mutex> guard(map->lock);
        dmap_table_clear(&map->domains, print_arg, map);
        dmap_table_clear(&map->basedns, print_arg, map);
        dmap_table_clear(&map->attributes, print_arg, map);
    }
    dmap_dir_free_result(map, map->template_result);
    map->lock.destroy();
    vex_free(nullptr, map->param_copy);
    // The atomic's destructor runs to match the placement new in dmap_initialize_domain_map before
    // the memory is freed.
    map->debug_level.~atomic();
    vex_free(nullptr, map);
}

extern "C" void dmap_release_domain(dmap_entry *entry, void *print_arg)
{
    VEX_ASSERT(entry != nullptr, "dmap");
    // The lock taken is the one belonging to the map the entry came from, not one held by the
    // caller.
    vex_guard<vex_mutex> guard(entry->map->lock);
    dmap_entry_unref_locked(entry, print_arg);
}

extern "C" void dmap_set_debug(dmap *map, int level)
{
    if (map)
        map->debug_level.store(map->print_fn ? level : 0, std::memory_order_relaxed);
}

extern "C" const char *dmap_err2string(int code)
{
    // The map's own codes get fixed texts. Any other code is passed to the directory's error text
    // with no map, for example 32 from a failed search.
    switch (code) {
    case DMAP_OK: return "No error";
    case DMAP_ENOENT: return "No entry";
    case DMAP_ETOOLONG: return "Identifier too long";
    case DMAP_ENOTLISTED: return "Attribute not listed";
    case DMAP_ELDAP: return "LDAP error";
    default: return dmap_dir_errtext(nullptr, code);
    }
}

extern "C" int dmap_domain_statistics(dmap *map, int *nodes, double *capacity_pct, double *chains_pct,
                                      double *average_chain, int *longest_chain, int *hits, int *misses,
                                      int *inserts, int *deletes, int *expired)
{
    // map must not be null, because its table is taken here before statistics() is called.
    return statistics(map, &map->domains, nodes, capacity_pct, chains_pct, average_chain, longest_chain, hits,
                      misses, inserts, deletes, expired);
}

extern "C" int dmap_basedn_statistics(dmap *map, int *nodes, double *capacity_pct, double *chains_pct,
                                      double *average_chain, int *longest_chain, int *hits, int *misses,
                                      int *inserts, int *deletes, int *expired)
{
    return statistics(map, &map->basedns, nodes, capacity_pct, chains_pct, average_chain, longest_chain, hits,
                      misses, inserts, deletes, expired);
}
