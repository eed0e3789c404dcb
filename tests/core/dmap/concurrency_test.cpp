// Entries looked up, read and released on eight threads at once, each entry
// most often released by a thread other than the one that found it, while
// a listing makes every cached node stale in the middle of the run. Run
// under AddressSanitizer (use after free, leaks) and ThreadSanitizer.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dmap/dmap_internal.h"
#include "map_fixture.h"
#include "vexcore/lpool.h"

namespace {

// 200000 lookups over 8 threads is 25000 per thread. Over 10000 domains, each domain is picked
// about 20 times on average.
constexpr int kDomains = 10000;
constexpr int kThreads = 8;
constexpr int kLookups = 200000;

// Builds a dc=bulk root plus domains b0 to b9999, each its own base DN and described by its own
// name. So bN.bulk resolves to dc=bN,dc=bulk,o=internet and its base node reads back bN.
std::string bulk_ldif()
{
    std::string ldif = "dn: dc=bulk,o=internet\nobjectClass: domain\ndc: bulk\n\n";
    for (int i = 0; i < kDomains; ++i) {
        std::string dc = "b" + std::to_string(i);
        ldif += "dn: dc=" + dc + ",dc=bulk,o=internet\nobjectClass: domain\nobjectClass: inetDomain\ndc: " + dc +
                "\ninetDomainBaseDn: dc=" + dc + ",dc=bulk,o=internet\ndescription: " + dc + "\n\n";
    }
    return ldif;
}

// Entries in flight between threads: whoever puts one in usually takes out
// another thread's.
class Bag {
public:
    // Until 64 entries are held, a new entry is just stored. After that it replaces a slot chosen
    // by pick, and the displaced entry, usually found by another thread, is released after the
    // lock is dropped so no release runs while holding mu_.
    void swap_in(dmap_entry *e, unsigned pick)
    {
        dmap_entry *out = nullptr;
        {
            std::lock_guard<std::mutex> lock(mu_);
            if (entries_.size() < 64) {
                entries_.push_back(e);
                return;
            }
            size_t i = pick % entries_.size();
            out = entries_[i];
            entries_[i] = e;
        }
        dmap_release_domain(out, nullptr);
    }
    // Called only after every thread has joined, so it takes no lock.
    void drain()
    {
        for (dmap_entry *e : entries_)
            dmap_release_domain(e, nullptr);
        entries_.clear();
    }

private:
    std::mutex mu_;
    std::vector<dmap_entry *> entries_;
};

// Every reference left must be a table node's.
void expect_only_node_references(dmap *map)
{
    // Counts, for each entry, the nodes in both tables that point at it; a table has 1 << bits
    // chains. Once every caller reference is given back, each entry's refcount must equal that
    // count. The lower bound demands at least 5000 entries still cached.
    std::map<dmap_entry *, int> nodes;
    for (const dmap_table *t : {&map->domains, &map->basedns}) {
        if (!t->chains)
            continue;
        for (size_t i = 0, n = size_t(1) << t->bits; i < n; ++i)
            for (const dmap_node *node = t->chains[i]; node; node = node->next)
                if (node->value)
                    ++nodes[node->value];
    }
    int wrong = 0;
    for (const auto &[entry, count] : nodes)
        wrong += entry->refcount != count;
    EXPECT_EQ(wrong, 0);
    EXPECT_GE(nodes.size(), size_t(kDomains / 2));
}

// Through the host client and through the pool.
class DmapConcurrencyTest : public ::testing::TestWithParam<bool> {};

TEST_P(DmapConcurrencyTest, EntriesReleasedOnOtherThreadsWhileOthersLookThemUp)
{
    dmaptest::Directory dir(vextest::SlapdData::domains_schema1, bulk_ldif());
    ASSERT_NE(dir.hk, nullptr) << dir.why;
    dmaptest::RecordingClient client(hostkit_ldap_client(dir.hk));
    client.record(false);
    // With the parameter true, lookups go through a pool connected to the slapd's host:port;
    // otherwise they go through the host client with recording switched off.
    lpool_ctx *pool = nullptr;
    dmap_params *p = dmap_initialize_parameters();
    if (GetParam()) {
        std::string host = dir.slapd->host() + ":" + std::to_string(dir.slapd->port());
        ASSERT_EQ(lpool_new(&pool, host.c_str(), nullptr, nullptr, nullptr, nullptr), 0);
        p->pool = pool;
    } else {
        p->ldap_client = client.client();
    }
    dmap *map = dmap_initialize_domain_map(p, nullptr);
    ASSERT_NE(map, nullptr);

    Bag bag;
    std::vector<int> failures(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // A per-thread xorshift generator: distinct seeds give each thread its own sequence,
            // and every run repeats the same picks.
            unsigned state = 2463534242u + unsigned(t) * 7919u;
            auto next = [&state] {
                state ^= state << 13;
                state ^= state >> 17;
                state ^= state << 5;
                return state;
            };
            for (int i = 0; i < kLookups / kThreads; ++i) {
                // Thread 0's listing at iteration 12500, halfway through its 25000, makes every
                // cached node stale while the other threads keep looking up.
                if (t == 0 && i == kLookups / kThreads / 2)
                    dmap_list_known_attribute(map, "l", nullptr);
                std::string name = "b" + std::to_string(next() % kDomains) + ".bulk";
                dmap_entry *e = nullptr;
                int rc = dmap_locate_domain(map, name.data(), int(name.size()), &e, nullptr, nullptr, nullptr,
                                            nullptr, nullptr);
                // Only a thread's first failure is printed; the per-thread count checked after the
                // join holds all of them.
                if (rc != 0) {
                    if (failures[size_t(t)]++ == 0)
                        std::fprintf(stderr, "thread %d: %s gave %d\n", t, name.c_str(), rc);
                    continue;
                }
                if (name != dmap_get_domain_name(e, nullptr)) {
                    if (failures[size_t(t)]++ == 0)
                        std::fprintf(stderr, "thread %d: %s gave %s\n", t, name.c_str(), dmap_get_domain_name(e, nullptr));
                }
                // Every 16th lookup reads the description through the base node. The name minus
                // its 5-character .bulk suffix must match, so b42.bulk is compared with b42.
                if (i % 16 == 0) {
                    char **values = nullptr;
                    int vrc = dmap_get_values(e, "description", &values, DMAP_BASE_NODE, nullptr);
                    if (vrc != 0 || !values || name.compare(0, name.size() - 5, values[0]) != 0) {
                        if (failures[size_t(t)]++ == 0)
                            std::fprintf(stderr, "thread %d: description of %s gave %d\n", t, name.c_str(), vrc);
                    }
                }
                // The entry's reference passes to the bag, and is released by whichever thread
                // later displaces it, or by drain.
                bag.swap_in(e, next());
            }
        });
    }
    for (auto &th : threads)
        th.join();
    bag.drain();
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(failures[size_t(t)], 0) << "thread " << t;
    expect_only_node_references(map);
    int nodes = 0, hits = 0, misses = 0, expired = 0;
    dmap_domain_statistics(map, &nodes, nullptr, nullptr, nullptr, nullptr, &hits, &misses, nullptr, nullptr,
                           &expired);
    // Every lookup hit or missed; a registration over a node that a
    // concurrent lookup of the same name made counts as a hit too.
    EXPECT_GE(hits + misses, kLookups);
    // Each domain's first lookup misses, and with about 20 picks per domain nearly all 10000 are
    // reached, so at least half must have missed.
    EXPECT_GE(misses, kDomains / 2);
    EXPECT_GT(expired, 0) << "the listing in the middle made nodes stale";
    dmap_dispose_domain_map(map, nullptr);
    lpool_release(pool);
}

// Runs the test once per route, named Client and Pool.
INSTANTIATE_TEST_SUITE_P(Dmap, DmapConcurrencyTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &info) { return info.param ? "Pool" : "Client"; });

}  // namespace
