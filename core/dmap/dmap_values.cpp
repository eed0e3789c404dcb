// What a caller reads from an entry (names, attribute values, its own data)
// and from the map (the list of known attributes, the enumeration of every
// hosted domain).
#include <cstddef>
#include <cstring>

#include "dmap_internal.h"
#include "vex_assert.h"
#include "vex_memory.h"

namespace {

// Returns one of the entry's stored texts by slot, and its length when len is non-null; the
// pointer refers into the entry itself.
const char *text_of(const dmap_entry *e, int which, int *len)
{
    VEX_ASSERT(e != nullptr, "dmap");
    if (len)
        *len = e->lens[which];
    return e->texts[which];
}

// The attribute's index; registers a new name until a list exists.
int attribute_index(dmap *map, const char *attr, void *print_arg, int *index) VEX_REQUIRES(map->lock)
{
    int len = static_cast<int>(std::strlen(attr));
    dmap_node *node = nullptr;
    // Before a known list exists, DMAP_SET registers any name, so the lookup cannot miss;
    // afterwards DMAP_FIND makes an unlisted name fail with DMAP_ENOTLISTED.
    int code = dmap_table_op(attr, len, &map->attributes, map->has_known_attrs ? DMAP_FIND : DMAP_SET, &node,
                             nullptr, nullptr, 0, print_arg, map);
    if (code == DMAP_TABLE_NOTFOUND)
        return DMAP_ENOTLISTED;
    // Any other failure, such as a key too long or a full table, is reported as DMAP_ETOOLONG.
    if (code != DMAP_TABLE_DONE)
        return DMAP_ETOOLONG;
    *index = node->insertion;
    return DMAP_OK;
}

// The cached values of one node at `index`, read from the directory on first
// use. Null with *ok false when the slots cannot be allocated.
char **node_values(dmap_entry *e, bool base, int index, const char *attr, bool *ok) VEX_REQUIRES(e->map->lock)
{
    void *dir_node = base ? e->base_node : e->domain_node;
    // A missing directory node means no values, but leaves *ok untouched.
    if (!dir_node)
        return nullptr;
    void **&slots = base ? e->base_values : e->domain_values;
    if (!slots) {
        // Slots are allocated on first use, one per possible attribute index, and each starts
        // null, meaning not yet read.
        slots = static_cast<void **>(vex_alloc(nullptr, sizeof(void *) * DMAP_MAX_ATTRS));
        if (!slots) {
            *ok = false;
            return nullptr;
        }
        std::memset(slots, 0, sizeof(void *) * DMAP_MAX_ATTRS);
    }
    if (!slots[index]) {
        // The entry that is its own base node shares one list for both.
        void *shared = base && e->base_node == e->domain_node && e->domain_values ? e->domain_values[index] : nullptr;
        if (shared) {
            slots[index] = shared;
        } else {
            char **values = dmap_dir_values(e->map, dir_node, attr);
            // DMAP_ABSENT records that the directory had no values, so later calls for the same
            // attribute do not ask again.
            slots[index] = values ? static_cast<void *>(values) : DMAP_ABSENT;
        }
    }
    return slots[index] == DMAP_ABSENT ? nullptr : static_cast<char **>(slots[index]);
}

int read_values(dmap_entry *e, const char *attr, char ***values, int which, void *print_arg)
{
    VEX_ASSERT(e != nullptr && attr != nullptr && values != nullptr, "dmap");
    // The lock covers the attribute lookup and the slot cache, both of which the map shares.
    vex_guard<vex_mutex> guard(e->map->lock);
    *values = nullptr;
    int index = 0;
    int rc = attribute_index(e->map, attr, print_arg, &index);
    if (rc != DMAP_OK)
        return rc;
    bool ok = true;
    // The domain node is tried before the base node, and the first with values answers, so when
    // both have values the domain's are returned.
    for (int base = 0; base < 2; ++base) {
        if (!(which & (base ? DMAP_BASE_NODE : DMAP_DOMAIN_NODE)))
            continue;
        char **list = node_values(e, base != 0, index, attr, &ok);
        if (list) {
            *values = list;
            return DMAP_OK;
        }
    }
    // ok turns false only when the slots could not be allocated, which is reported as DMAP_ELDAP;
    // otherwise the result is DMAP_ENOENT.
    return ok ? DMAP_ENOENT : DMAP_ELDAP;
}

// Appends a name to the known list (a key of the attributes table).
void append_known(dmap *map, const dmap_node *node) VEX_REQUIRES(map->lock)
{
    // Stores the node's key pointer rather than a copy, and keeps the list null-terminated.
    map->known_attrs[map->known_count++] = node->key;
    map->known_attrs[map->known_count] = nullptr;
}

// 1 when the name is in the table (newly or already), 0 otherwise.
int add_attribute(dmap *map, const char *attr, void *print_arg, bool *added) VEX_REQUIRES(map->lock)
{
    dmap_node *node = nullptr;
    int code = dmap_table_op(attr, static_cast<int>(std::strlen(attr)), &map->attributes, DMAP_ADD, &node, nullptr,
                             nullptr, 0, print_arg, map);
    *added = code == DMAP_TABLE_DONE;
    if (*added)
        append_known(map, node);
    return code == DMAP_TABLE_DONE || code == DMAP_TABLE_EXISTS;
}

// The first listing starts from every name read so far and the map's own.
int start_known_list(dmap *map, void *print_arg) VEX_REQUIRES(map->lock)
{
    // Set first, so that from here on attribute_index looks names up instead of registering them.
    map->has_known_attrs = true;
    map->known_count = 0;
    map->known_attrs[0] = nullptr;
    // Every name already in the table, including those registered by earlier reads, enters the
    // list in chain order.
    if (map->attributes.chains)
        for (size_t i = 0, n = size_t(1) << map->attributes.bits; i < n; ++i)
            for (const dmap_node *node = map->attributes.chains[i]; node; node = node->next)
                append_known(map, node);
    const dmap_params *p = map->params;
    // The schema decides which of the map's own attributes are listed. Null and empty names are
    // skipped below, and a name already walked above gives EXISTS, so it is not listed twice.
    const char *own[] = {p->base_dn_attr, p->canonical_name_attr,
                         map->schema == 1 ? p->alias_attr : nullptr,
                         map->schema == 2 ? p->preferred_domain_attr : nullptr,
                         map->schema == 2 ? p->associated_domain_attr : nullptr};
    int result = 1;
    for (const char *name : own) {
        bool added;
        if (name && name[0] && !add_attribute(map, name, print_arg, &added))
            result = 0;
    }
    // Returns 0 when any own name could not be added; the others are still listed.
    return result;
}

}  // namespace

extern "C" const char *dmap_get_domain_name(const dmap_entry *entry, int *len)
{
    return text_of(entry, DMAP_TEXT_DOMAIN, len);
}

extern "C" const char *dmap_get_canonical_name(const dmap_entry *entry, int *len)
{
    return text_of(entry, DMAP_TEXT_CANONICAL, len);
}

extern "C" const char *dmap_get_lower_canonical_name(const dmap_entry *entry, int *len)
{
    return text_of(entry, DMAP_TEXT_LOWER_CANONICAL, len);
}

extern "C" const char *dmap_get_base_dn(const dmap_entry *entry, int *len)
{
    return text_of(entry, DMAP_TEXT_BASE_DN, len);
}

extern "C" const char *dmap_get_domain_dn(const dmap_entry *entry, int *len)
{
    return text_of(entry, DMAP_TEXT_DOMAIN_DN, len);
}

extern "C" int dmap_get_values(dmap_entry *entry, const char *attr, char ***values, int which, void *print_arg)
{
    // The list belongs to the entry's cache; dmap_get_values_copy gives one the caller owns.
    return read_values(entry, attr, values, which, print_arg);
}

extern "C" int dmap_get_values_copy(dmap_entry *entry, const char *attr, char ***values, intptr_t **lengths,
                                    int which, void *print_arg)
{
    char **list = nullptr;
    int rc = read_values(entry, attr, &list, which, print_arg);
    *values = nullptr;
    if (lengths)
        *lengths = nullptr;
    if (rc != DMAP_OK)
        return rc;
    // The list lives as long as the caller's reference: copied without the lock.
    size_t n = 0, text = 0;
    for (; list[n]; ++n)
        text += std::strlen(list[n]);
    // One allocation holds the pointer array, the text area, a word with the total size, and the
    // lengths ending in -1. The text area covers the text and its NULs, padded and rounded to 8
    // bytes. Example: for "ab" and "c" with 8-byte pointers, pointers is 24, area is (3+2+8)&~7 =
    // 8, and total is 24+8+8+24 = 64.
    size_t area = (text + n + 8) & ~size_t(7);
    size_t pointers = (n + 1) * sizeof(char *);
    size_t total = pointers + area + sizeof(intptr_t) + (n + 1) * sizeof(intptr_t);
    auto *block = static_cast<char *>(vex_alloc(nullptr, total));
    if (!block)
        return DMAP_ELDAP;
    auto **out = reinterpret_cast<char **>(block);
    char *at = block + pointers;
    auto *size_word = reinterpret_cast<intptr_t *>(block + pointers + area);
    intptr_t *lens = size_word + 1;
    *size_word = static_cast<intptr_t>(total);
    for (size_t i = 0; i < n; ++i) {
        size_t len = std::strlen(list[i]);
        std::memcpy(at, list[i], len + 1);
        out[i] = at;
        lens[i] = static_cast<intptr_t>(len);
        at += len + 1;
    }
    out[n] = nullptr;
    lens[n] = -1;
    *values = out;
    if (lengths)
        *lengths = lens;
    return DMAP_OK;
}

extern "C" void dmap_free_values(char **values)
{
    // The pointer array starts the block, so this one free also releases the texts and the
    // lengths.
    vex_free(nullptr, values);
}

extern "C" int dmap_list_known_attribute(dmap *map, const char *attr, void *print_arg)
{
    VEX_ASSERT(map != nullptr && attr != nullptr, "dmap");
    // An empty name is accepted and changes nothing.
    if (!attr[0])
        return 1;
    vex_guard<vex_mutex> guard(map->lock);
    // The first listing builds the list, but its result is returned only if the caller's own name
    // is also added.
    int result = map->has_known_attrs ? 1 : start_known_list(map, print_arg);
    bool added = false;
    if (!add_attribute(map, attr, print_arg, &added))
        return 0;
    // A new name changes what entries should hold. Bumping both generations makes every cached
    // domain and base-DN node stale at its next lookup.
    if (added && (map->domains.count > 0 || map->basedns.count > 0)) {
        DMAP_PRINT(map, print_arg, 2, "New attributes require generations be incremented\n");
        ++map->domains.generation;
        ++map->basedns.generation;
    }
    return result;
}

extern "C" int dmap_access_user_info(dmap_entry *entry, const char *key, int keylen, int op, void **user_data,
                                     void *print_arg)
{
    // A delete neither takes nor hands back data; every other operation does.
    VEX_ASSERT(entry != nullptr && (user_data != nullptr || op == DMAP_DELETE), "dmap");
    dmap *map = entry->map;
    vex_guard<vex_mutex> guard(map->lock);
    dmap_node *node = nullptr;
    dmap_entry *none = nullptr;
    // The user table holds no entry, so null is passed as the value and nodes carry only user
    // data; 0 is passed as the time.
    return dmap_table_op(key, keylen, &entry->user_info, op, &node, &none, user_data, 0, print_arg, map);
}

extern "C" int dmap_enumerate_domains(dmap *map, dmap_enumerate_fn fn, void *arg)
{
    VEX_ASSERT(map != nullptr && fn != nullptr, "dmap");
    const dmap_params *p = map->params;
    // Only schemas 1 and 2 have a filter and an attribute to enumerate by.
    if (map->schema != 1 && map->schema != 2)
        return -1;
    // %V stands for any domain here: every entry of the class is wanted.
    char filter[DMAP_TEXT_ROOM] = "";
    const char *templ = map->schema == 1 ? p->domain_filter : p->org_filter;
    if (dmap_expand_filter(filter, templ, static_cast<int>(std::strlen(templ)), "*", 1) < 0)
        return -1;
    const char *attr = map->schema == 1 ? p->alias_attr : p->preferred_domain_attr;
    // Only this one attribute is requested from the directory.
    char *attrs[2] = {const_cast<char *>(attr), nullptr};
    void *result = nullptr;
    int code = dmap_dir_search(map, p->root_dn, LDAP_CLIENT_SCOPE_SUBTREE, filter, attrs, &result);
    dmap_dir_print_returned(map, arg, 2, code);
    if (code != 0) {
        dmap_dir_free_result(map, result);
        // A result code of 32 is reported as zero domains; any other failure gives -1.
        return code == 32 ? 0 : -1;
    }
    int count = 0;
    for (void *e = dmap_dir_first(map, result); e; e = dmap_dir_next(map, e)) {
        char name[DMAP_TEXT_ROOM];
        int len = -1;
        if (map->schema == 2) {
            // An organisation naming several preferred domains is listed
            // under the first; one too long to hold is passed over.
            len = dmap_dir_first_value(map, e, attr, name);
        } else {
            // An entry with values in the alias attribute is skipped; all others are named from
            // their DN.
            char **alias = attr[0] ? dmap_dir_values(map, e, attr) : nullptr;
            bool is_alias = alias != nullptr;
            dmap_dir_free_values(map, alias);
            char dn[DMAP_TEXT_ROOM];
            int dn_len = is_alias ? -1 : dmap_dir_dn(map, e, dn);
            if (dn_len >= 0)
                len = dmap_dn_to_domain(map, dn, dn_len, name);
        }
        if (len < 0)
            continue;
        // A zero return from fn stops the walk, and that name is not counted.
        if (!fn(name, arg))
            break;
        ++count;
    }
    dmap_dir_free_result(map, result);
    // Returns the number of names that fn accepted.
    return count;
}
