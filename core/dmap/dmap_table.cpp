// The cache tables: chained hash tables keyed by case-folded text whose nodes
// expire by time-to-live and by generation. Stale nodes are removed lazily,
// when a lookup walks past them, so expiry costs nothing until then. Every
// call runs under the owning map's lock (the entry points say so to the
// analysis); the entries a table holds belong to that map, a tie the analysis
// cannot see, so the helpers that count their references are not analysed.
#include <cstddef>
#include <cstring>

#include "dmap_internal.h"
#include "vex_memory.h"
#include "vexcore/ascii.h"

namespace {

uint32_t rotl(uint32_t h, int n) { return (h << n) | (h >> (32 - n)); }

bool is_stale(const dmap_table *t, const dmap_node *node, int64_t now)
{
    return node->generation != t->generation || (t->ttl >= 0 && node->stamp + t->ttl < now);
}

void print_if(dmap *map, void *print_arg, int threshold, const char *text)
{
    if (map)
        DMAP_PRINT(map, print_arg, threshold, "%s", text);
}

void release_value(dmap_entry *value, void *print_arg) VEX_NO_THREAD_SAFETY_ANALYSIS
{
    if (value)
        dmap_entry_unref_locked(value, print_arg);
}

void free_user(dmap *map, void *user)
{
    if (user && map && map->user_free_fn)
        map->user_free_fn(user);
}

// The node takes its time and generation from the entry it names, so that
// an entry read before a generation change is stale the moment it is stored.
void stamp_from(dmap_node *node, dmap_entry *value)
{
    node->stamp = value->created;
    node->generation = value->generation;
}

// Quadruples the chains when the average chain passes 4 nodes. A failed
// allocation keeps the table as it is: it stays correct, only slower.
void grow(dmap_table *t)
{
    int bits = t->bits + 2;
    if (bits > DMAP_MAX_BITS || t->count <= (1 << bits))
        return;
    size_t n = size_t(1) << bits;
    auto *chains = static_cast<dmap_node **>(vex_alloc(nullptr, n * sizeof(dmap_node *)));
    if (!chains)
        return;
    std::memset(chains, 0, n * sizeof(dmap_node *));
    for (size_t i = 0, old = size_t(1) << t->bits; i < old; ++i) {
        for (dmap_node *node = t->chains[i], *next; node; node = next) {
            next = node->next;
            dmap_node **head = &chains[dmap_hash(node->key, node->keylen, bits)];
            node->next = *head;
            *head = node;
        }
    }
    vex_free(nullptr, t->chains);
    t->chains = chains;
    t->bits = bits;
}

bool ensure_chains(dmap_table *t)
{
    if (t->chains)
        return true;
    size_t n = size_t(1) << t->bits;
    t->chains = static_cast<dmap_node **>(vex_alloc(nullptr, n * sizeof(dmap_node *)));
    if (!t->chains)
        return false;
    std::memset(t->chains, 0, n * sizeof(dmap_node *));
    return true;
}

// A new node at the head of its chain. Out of memory reads as a full table:
// the caller's answer simply goes uncached.
int insert(dmap_table *t, const char *folded, int len, uint32_t chain, dmap_node **out, dmap_entry *value,
           void *user, int64_t now) VEX_NO_THREAD_SAFETY_ANALYSIS
{
    if (t->count >= t->max_count || !ensure_chains(t))
        return DMAP_TABLE_FULL;
    auto *node = static_cast<dmap_node *>(vex_alloc(nullptr, offsetof(dmap_node, key) + size_t(len) + 1));
    if (!node)
        return DMAP_TABLE_FULL;
    std::memcpy(node->key, folded, size_t(len));
    node->key[len] = '\0';
    node->keylen = len;
    node->insertion = t->count++;
    ++t->inserts;
    node->value = value;
    node->user = user;
    if (value) {
        ++value->refcount;
        stamp_from(node, value);
    } else {
        node->stamp = now;
        node->generation = t->generation;
    }
    node->next = t->chains[chain];
    t->chains[chain] = node;
    *out = node;
    grow(t);
    return DMAP_TABLE_DONE;
}

}  // namespace

uint32_t dmap_hash(const char *key, int len, int bits)
{
    const unsigned char *p = reinterpret_cast<const unsigned char *>(key);
    uint32_t h = static_cast<uint32_t>(len);
    int i = 0;
    for (; i + 4 <= len; i += 4) {
        h ^= uint32_t(p[i]) | uint32_t(p[i + 1]) << 8 | uint32_t(p[i + 2]) << 16 | uint32_t(p[i + 3]) << 24;
        h = rotl(h, 9);
    }
    for (; i < len; ++i) {
        h ^= static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(p[i])));
        h = rotl(h, 13);
    }
    h *= 0x71279461u;
    return h >> (32 - bits);
}

void dmap_table_init(dmap_table *table, int max_count, int bits, int ttl)
{
    std::memset(table, 0, sizeof *table);
    table->max_count = max_count;
    table->bits = bits < DMAP_INITIAL_BITS ? DMAP_INITIAL_BITS : bits;
    table->ttl = ttl;
}

int dmap_table_op(const char *key, int keylen, dmap_table *t, int op, dmap_node **out, dmap_entry **value,
                  void **user, int64_t now, void *print_arg, dmap *map) VEX_NO_THREAD_SAFETY_ANALYSIS
{
    if (keylen > DMAP_MAXTEXT)
        return DMAP_TABLE_TOOLONG;
    if (keylen < 0)
        keylen = 0;
    char folded[DMAP_TEXT_ROOM];
    for (int i = 0; i < keylen; ++i)
        folded[i] = static_cast<char>(ascii_convert_to_lowercase[static_cast<unsigned char>(key[i])]);
    uint32_t chain = dmap_hash(folded, keylen, t->bits);
    if (map)
        DMAP_PRINT(map, print_arg, 4, "  %d is hash chain value for %.*s\n", static_cast<int>(chain), keylen, folded);

    dmap_entry *given = value ? *value : nullptr;
    void *given_user = user ? *user : nullptr;
    dmap_node *match = nullptr;
    dmap_node **link = t->chains ? &t->chains[chain] : nullptr;
    while (link && *link) {
        dmap_node *node = *link;
        if (is_stale(t, node, now)) {
            print_if(map, print_arg, 3, "  Disposing of timed out entry\n");
            --t->count;
            ++t->expired;
            *link = node->next;
            release_value(node->value, print_arg);
            vex_free(nullptr, node);
            continue;
        }
        if (node->keylen == keylen && std::memcmp(node->key, folded, size_t(keylen)) == 0) {
            match = node;
            break;
        }
        link = &node->next;
    }
    if (match)
        ++t->hits;
    else if (op == DMAP_FIND || op == DMAP_DELETE)
        ++t->misses;

    int code = DMAP_TABLE_DONE;
    dmap_node *result = match;
    switch (op) {
    case DMAP_FIND:
        code = match ? DMAP_TABLE_DONE : DMAP_TABLE_NOTFOUND;
        break;
    case DMAP_ADD:
        if (match)
            code = DMAP_TABLE_EXISTS;
        else
            code = insert(t, folded, keylen, chain, &result, given, given_user, now);
        break;
    case DMAP_SET:
        if (!match) {
            code = insert(t, folded, keylen, chain, &result, given, given_user, now);
        } else if (match->value != given) {
            // Storing the same entry again takes no second reference.
            dmap_entry *old = match->value;
            match->value = given;
            if (given) {
                ++given->refcount;
                stamp_from(match, given);
            }
            release_value(old, print_arg);
        }
        break;
    case DMAP_DELETE:
        if (!match) {
            code = DMAP_TABLE_NOTFOUND;
            break;
        }
        ++t->deletes;
        --t->count;
        *link = match->next;
        release_value(match->value, print_arg);
        free_user(map, match->user);
        vex_free(nullptr, match);
        result = nullptr;
        break;
    default:
        code = DMAP_TABLE_NOTFOUND;
        result = nullptr;
        break;
    }
    if (code != DMAP_TABLE_DONE && code != DMAP_TABLE_EXISTS && op != DMAP_FIND)
        result = nullptr;
    if (op == DMAP_FIND && !match)
        result = nullptr;
    if (out)
        *out = result;
    if (value)
        *value = result ? result->value : nullptr;
    if (user)
        *user = result ? result->user : nullptr;
    return code;
}

void dmap_table_clear(dmap_table *t, void *print_arg, dmap *map)
{
    if (!t->chains)
        return;
    for (size_t i = 0, n = size_t(1) << t->bits; i < n; ++i) {
        for (dmap_node *node = t->chains[i], *next; node; node = next) {
            next = node->next;
            release_value(node->value, print_arg);
            free_user(map, node->user);
            vex_free(nullptr, node);
        }
    }
    vex_free(nullptr, t->chains);
    t->chains = nullptr;
    t->count = 0;
}

dmap_table_stats dmap_table_statistics(const dmap_table *t)
{
    dmap_table_stats s{};
    int in_use = 0;
    if (t->chains) {
        for (size_t i = 0, n = size_t(1) << t->bits; i < n; ++i) {
            int len = 0;
            for (const dmap_node *node = t->chains[i]; node; node = node->next)
                ++len;
            s.nodes += len;
            in_use += len > 0;
            if (len > s.longest_chain)
                s.longest_chain = len;
        }
    }
    s.capacity_pct = t->max_count > 1 ? double(s.nodes) / double(t->max_count - 1) * 100.0 : 0.0;
    s.chains_pct = double(in_use) / double(1 << t->bits) * 100.0;
    s.average_chain = in_use ? double(s.nodes) / double(in_use) : 0.0;
    return s;
}
