// The result cache: a table of sorted chains of recent search results,
// shared by reference with every caller that asks the same question.
#include <cstdio>
#include <cstring>

#include "lpool_internal.h"
#include "vex_lock.h"
#include "vexcore/ascii.h"

namespace {

// Folds one byte through the ASCII lowercase table, as the pool's other case-insensitive
// comparisons do.
inline unsigned char fold(char c) { return ascii_convert_to_lowercase[static_cast<unsigned char>(c)]; }

// Keys that differ only in case must meet in one bucket, so the hash sees
// them folded as the comparison does.
uint32_t key_hash(const char *key)
{
    uint32_t h = 0;
    // h = h*17 + 5*folded byte, with the byte read as signed. Example: "Ab" folds to "ab": 97*5 =
    // 485, then 485*17 + 98*5 = 8735.
    for (; *key; ++key)
        h = h * 17 + static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(fold(*key))) * 5);
    return h;
}

int key_compare(const char *a, const char *b)
{
    for (;; ++a, ++b) {
        // Returns the difference of the first unequal folded bytes, or 0 at the common end; the
        // chains are kept ascending in this order.
        int d = fold(*a) - fold(*b);
        if (d != 0 || *a == '\0')
            return d;
    }
}

}  // namespace

char *lpool_cache_key(lpool_action *act, const char *hosts, int hostslen)
{
    // Base and filter lead, as "%s*%s"; everything else that changes the
    // answer follows, so that a subtree search is never answered with a
    // base search's entries.
    const lpool_actconf &c = act->sconf;
    const char *format = "%s*%s*%d*%d*%d*%d*%.*s*%s";
    const char *attrs = act->attrs ? act->attrs : "";
    // The first call only measures the key; the second writes it into a buffer of exactly that
    // size plus the terminator. Null on a format error or failed allocation.
    int n = std::snprintf(nullptr, 0, format, act->dn, act->filter, act->scope, c.deref, c.typesonly, c.sizelimit,
                          hostslen, hosts, attrs);
    if (n < 0)
        return nullptr;
    auto *key = static_cast<char *>(vex_alloc(act->ppool->mem, static_cast<size_t>(n) + 1));
    if (key)
        std::snprintf(key, static_cast<size_t>(n) + 1, format, act->dn, act->filter, act->scope, c.deref,
                      c.typesonly, c.sizelimit, hostslen, hosts, attrs);
    return key;
}

lpool_result *lpool_cache_lookup(lpool_ctx *ppool, const char *key, int64_t now)
{
    lpool_result *expired = nullptr;
    lpool_result *found = nullptr;
    {
        vex_guard<vex_mutex> lock(ppool->pmutex);
        if (!ppool->cache)
            return nullptr;
        int64_t ttl = ppool->config[CFG_CACHE_TTL];
        lpool_result **link = &ppool->cache[key_hash(key) % static_cast<uint32_t>(ppool->cache_buckets)];
        while (lpool_result *r = *link) {
            // Stale entries met before the match are unlinked on the way; entries after the match
            // are left for a later lookup.
            if (r->cachetime + ttl < now) {
                *link = r->cachenext;
                r->cachenext = expired;  // released outside the lock
                expired = r;
                continue;
            }
            // A hit gains a reference for the caller and its time is refreshed, so the time to
            // live counts from its last use.
            if (key_compare(r->key, key) == 0) {
                r->refcount.fetch_add(1, std::memory_order_relaxed);
                r->cachetime = now;
                found = r;
                break;
            }
            link = &r->cachenext;
        }
    }
    // Releasing may free results, so it runs after the pool lock is released.
    while (expired) {
        lpool_result *next = expired->cachenext;
        expired->cachenext = nullptr;
        lpool_result_release(ppool, expired);
        expired = next;
    }
    return found;
}

void lpool_cache_insert(lpool_ctx *ppool, lpool_result *result)
{
    // Results without a key or without entries are never cached.
    if (!result || !result->key || result->nentries == 0)
        return;
    vex_guard<vex_mutex> lock(ppool->pmutex);
    if (!ppool->cache)
        return;
    lpool_result **link = &ppool->cache[key_hash(result->key) % static_cast<uint32_t>(ppool->cache_buckets)];
    // Walks the sorted chain to the first larger key, so the new result keeps the chain in order.
    for (; *link; link = &(*link)->cachenext) {
        int d = key_compare((*link)->key, result->key);
        if (d == 0)
            return;  // already cached: the first answer stays
        if (d > 0)
            break;
    }
    result->cachenext = *link;
    *link = result;
    // The cache holds its own reference, released by lpool_cache_lookup on expiry or by
    // lpool_cache_free.
    result->refcount.fetch_add(1, std::memory_order_relaxed);
    result->cachetime = vex_clock_now();
}

void lpool_cache_free(lpool_ctx *ppool, lpool_result **table, int32_t buckets)
{
    if (!table)
        return;
    // Each cached result loses the reference the cache held; results still held by callers live
    // on.
    for (int32_t i = 0; i < buckets; ++i) {
        lpool_result *r = table[i];
        while (r) {
            lpool_result *next = r->cachenext;
            r->cachenext = nullptr;
            lpool_result_release(ppool, r);
            r = next;
        }
    }
    vex_free(ppool->mem, table);
}

void lpool_cache_replace(lpool_ctx *ppool, lpool_result **table, int32_t buckets, const int32_t *config)
{
    lpool_result **old = nullptr;
    int32_t old_buckets = 0;
    {
        vex_guard<vex_mutex> lock(ppool->pmutex);
        old = ppool->cache;
        old_buckets = ppool->cache_buckets;
        // A null table always means zero buckets, which lookup and insert read as the cache being
        // off.
        ppool->cache = table;
        ppool->cache_buckets = table ? buckets : 0;
        if (config)
            std::memcpy(ppool->config, config, sizeof ppool->config);
    }
    // The old table is released outside the lock, since releasing results may free them.
    lpool_cache_free(ppool, old, old_buckets);
}

void lpool_cache_empty(lpool_ctx *ppool) { lpool_cache_replace(ppool, nullptr, 0, nullptr); }
