// The domain map's cached lookups against a floor of what any cache must do:
// the same name cleaning, a std::mutex and a std::unordered_map, and a
// reference count. Also the cost of a lookup as the cache grows from 1,000
// to 1,000,000 names, and the memory each cached entry takes (results aside).
//
// The directory is a stand-in client that answers every base-scope domain
// search with one entry that is its own base node, so filling the cache
// costs no server. Each round times ours and the floor back to back
// (alternating which goes first); the ratio is taken from the best round of
// each, so drift on the machine hits both alike, and for the report also
// within each round (median and range).
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "../common/bench_report.h"
#include "vexcore/dmap.h"

namespace {

using Clock = std::chrono::steady_clock;

// ---- a directory of every name, answered from memory ----

std::atomic<long> result_bytes{0};

struct FakeResult {
    size_t bytes;
    char dn[1];
};

int fake_search(ldap_client *, const char *base, int, const char *, char **, int, const ldap_client_timeout *,
                ldap_client_message **result)
{
    size_t n = std::strlen(base);
    size_t bytes = sizeof(FakeResult) + n;
    auto *r = static_cast<FakeResult *>(std::malloc(bytes));
    r->bytes = bytes;
    std::memcpy(r->dn, base, n + 1);
    result_bytes += long(bytes);
    *result = reinterpret_cast<ldap_client_message *>(r);
    return 0;
}
int fake_count(ldap_client_message *, int *count)
{
    *count = 1;
    return 0;
}
int fake_first(ldap_client_message *r, ldap_client_message **e)
{
    *e = r;
    return 0;
}
int fake_next(ldap_client_message *, ldap_client_message **e)
{
    *e = nullptr;
    return 1;
}
int fake_dn(ldap_client_message *e, char **dn)
{
    *dn = strdup(reinterpret_cast<FakeResult *>(e)->dn);
    return 0;
}
int fake_values(ldap_client_message *e, const char *attr, char ***values)
{
    *values = nullptr;
    if (strcasecmp(attr, "inetDomainBaseDn") != 0)
        return 16;
    const char *dn = reinterpret_cast<FakeResult *>(e)->dn;
    size_t n = std::strlen(dn);
    auto **list = static_cast<char **>(std::malloc(2 * sizeof(char *) + n + 1));
    list[0] = reinterpret_cast<char *>(list + 2);
    std::memcpy(list[0], dn, n + 1);
    list[1] = nullptr;
    *values = list;
    return 0;
}
int fake_free_values(char **v)
{
    std::free(v);
    return 0;
}
int fake_free_result(ldap_client_message *r)
{
    if (r) {
        result_bytes -= long(reinterpret_cast<FakeResult *>(r)->bytes);
        std::free(r);
    }
    return 0;
}
int fake_free_text(char *t)
{
    std::free(t);
    return 0;
}
const char *fake_err(int) { return "Success"; }

const ldap_client_ops fake_ops = [] {
    ldap_client_ops ops{};
    ops.search_st = fake_search;
    ops.count_entries = fake_count;
    ops.first_entry = fake_first;
    ops.next_entry = fake_next;
    ops.get_dn = fake_dn;
    ops.get_values = fake_values;
    ops.free_values = fake_free_values;
    ops.free_result = fake_free_result;
    ops.free_text = fake_free_text;
    ops.err2string = fake_err;
    return ops;
}();
ldap_client fake_client{&fake_ops};

// Hosted domains as people name them: letters, a dot, a common suffix.
// (Names that differ only in a run of digits, "d1.example" to
// "d1000000.example", collide far more in the table's hash: see NOTES.md.)
const std::vector<std::string> &all_names()
{
    static const std::vector<std::string> names = [] {
        std::mt19937 rng(20261212);
        const char *suffixes[] = {"com", "net", "org", "de", "co.uk", "example"};
        std::unordered_map<std::string, bool> seen;
        std::vector<std::string> out;
        while (out.size() < 1000000) {
            std::string n;
            for (int len = 4 + int(rng() % 9); len > 0; --len)
                n += char('a' + rng() % 26);
            n = n + "." + suffixes[rng() % 6];
            if (seen.emplace(n, true).second)
                out.push_back(n);
        }
        return out;
    }();
    return names;
}

std::string name_of(int i) { return all_names()[size_t(i)]; }

dmap *filled_map(int domains)
{
    dmap_params *p = dmap_initialize_parameters();
    p->ldap_client = &fake_client;
    p->cache_ttl = 1 << 30;
    dmap *map = dmap_initialize_domain_map(p, nullptr);
    for (int i = 0; i < domains; ++i) {
        std::string name = name_of(i);
        dmap_entry *e = nullptr;
        if (dmap_locate_domain(map, name.data(), int(name.size()), &e, nullptr, nullptr, nullptr, nullptr, nullptr) !=
            0) {
            std::fprintf(stderr, "fill failed at %d\n", i);
            std::exit(1);
        }
        dmap_release_domain(e, nullptr);
    }
    return map;
}

// The lookups of one run: names in a random order, as mixed case as users write them.
std::vector<std::string> workload(int domains, size_t count, unsigned seed)
{
    std::mt19937 rng(seed);
    std::vector<std::string> names(count);
    for (auto &n : names) {
        n = name_of(int(rng() % unsigned(domains)));
        if (rng() & 1)
            n[0] = char(n[0] - 'a' + 'A');
    }
    return names;
}

// The same, with names drawn as mail traffic is spread: the domain of rank k
// is asked 1/k as often as the busiest (Zipf, exponent 1).
std::vector<std::string> skewed_workload(int domains, size_t count, unsigned seed)
{
    std::vector<double> weights(static_cast<size_t>(domains));
    for (int k = 0; k < domains; ++k)
        weights[size_t(k)] = 1.0 / (k + 1);
    std::discrete_distribution<int> pick(weights.begin(), weights.end());
    std::mt19937 rng(seed);
    std::vector<std::string> names(count);
    for (auto &n : names)
        n = name_of(pick(rng));
    return names;
}

// ---- the floor ----

struct FloorEntry {
    int refcount = 1;
};

class Floor {
public:
    explicit Floor(int domains)
    {
        for (int i = 0; i < domains; ++i) {
            std::string key = clean(name_of(i));
            map_.emplace(key, new FloorEntry);
        }
    }
    ~Floor()
    {
        for (auto &kv : map_)
            delete kv.second;
    }
    FloorEntry *locate(const std::string &name)
    {
        std::string key = clean(name);
        std::lock_guard<std::mutex> lock(mu_);
        auto it = map_.find(key);
        if (it == map_.end())
            return nullptr;
        ++it->second->refcount;
        return it->second;
    }
    void release(FloorEntry *e)
    {
        std::lock_guard<std::mutex> lock(mu_);
        --e->refcount;
    }

private:
    static std::string clean(const std::string &name)
    {
        char out[DMAP_MAXTEXT + 1];
        int n = dmap_fix_domain_name(name.data(), int(name.size()), out);
        for (int i = 0; i < n; ++i)
            out[i] = char(std::tolower(static_cast<unsigned char>(out[i])));
        return std::string(out, size_t(n < 0 ? 0 : n));
    }

    std::mutex mu_;
    std::unordered_map<std::string, FloorEntry *> map_;
};

// ---- timing ----

// Nanoseconds per lookup over `threads` threads sharing the work.
template <typename Op>
double per_lookup(int threads, const std::vector<std::vector<std::string>> &work, Op op)
{
    auto start = Clock::now();
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            for (const auto &name : work[size_t(t)])
                op(name);
        });
    for (auto &th : pool)
        th.join();
    double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
    size_t total = 0;
    for (int t = 0; t < threads; ++t)
        total += work[size_t(t)].size();
    return ns / double(total) * threads;  // per lookup on one thread's clock
}

void locate_release(dmap *map, const std::string &name)
{
    dmap_entry *e = nullptr;
    if (dmap_locate_domain(map, name.data(), int(name.size()), &e, nullptr, nullptr, nullptr, nullptr, nullptr) != 0)
        std::abort();
    dmap_release_domain(e, nullptr);
}

// --quick: fewer lookups, and caches up to 100,000 names only.
bool g_quick = false;

void compare_with_floor(int threads, int rounds)
{
    const int domains = 10000;
    dmap *map = filled_map(domains);
    Floor floor(domains);
    std::vector<std::vector<std::string>> work;
    for (int t = 0; t < threads; ++t)
        work.push_back(workload(domains, g_quick ? 100000 : 400000, 7u + unsigned(t)));
    double best_ours = 1e30, best_floor = 1e30;
    std::vector<double> ours_ns, floor_ns, ratios;
    for (int r = 0; r < rounds; ++r) {
        auto ours = [&] { return per_lookup(threads, work, [&](const std::string &n) { locate_release(map, n); }); };
        auto peer = [&] {
            return per_lookup(threads, work, [&](const std::string &n) {
                FloorEntry *e = floor.locate(n);
                if (!e)
                    std::abort();
                floor.release(e);
            });
        };
        double o, p;
        if (r % 2) {
            p = peer();
            o = ours();
        } else {
            o = ours();
            p = peer();
        }
        best_ours = std::min(best_ours, o);
        best_floor = std::min(best_floor, p);
        ours_ns.push_back(o);
        floor_ns.push_back(p);
        ratios.push_back(p / o);
    }
    std::printf("cached locate+release, %d domains, %d thread%s: dmap %.1f ns, floor %.1f ns, speed ratio %.2fx\n",
                domains, threads, threads > 1 ? "s" : "", best_ours, best_floor, best_floor / best_ours);
    std::string id = "dmap.cached_" + std::to_string(threads);
    std::string what = "cached domain lookup, " + std::to_string(threads) + " thread(s), vs mutex + hash map floor";
    bench::emit(id.c_str(), what.c_str(), "ns", "floor/ours time", ours_ns, floor_ns, ratios);
    dmap_dispose_domain_map(map, nullptr);
}

// Both grow from 1,000 to 1,000,000 names: past the processor's caches every
// lookup of a uniformly drawn name pays for memory, the floor's as much as
// ours; traffic that favours some domains keeps those in the caches.
void growth(int rounds, bool skewed)
{
    constexpr int kSizes = 4;
    double ours[kSizes], peer[kSizes];
    const int sizes[kSizes] = {1000, 10000, 100000, 1000000};
    const int shown = g_quick ? kSizes - 1 : kSizes;
    const size_t lookups = g_quick ? 200000 : 1000000;
    for (int s = 0; s < shown; ++s) {
        dmap *map = filled_map(sizes[s]);
        Floor floor(sizes[s]);
        std::vector<std::vector<std::string>> work{skewed ? skewed_workload(sizes[s], lookups, 11)
                                                          : workload(sizes[s], lookups, 11)};
        ours[s] = peer[s] = 1e30;
        for (int r = 0; r < rounds; ++r) {
            ours[s] = std::min(ours[s], per_lookup(1, work, [&](const std::string &n) { locate_release(map, n); }));
            peer[s] = std::min(peer[s], per_lookup(1, work, [&](const std::string &n) {
                                   FloorEntry *e = floor.locate(n);
                                   if (!e)
                                       std::abort();
                                   floor.release(e);
                               }));
        }
        int nodes = 0, longest = 0;
        double average = 0;
        dmap_domain_statistics(map, &nodes, nullptr, nullptr, &average, &longest, nullptr, nullptr, nullptr, nullptr,
                               nullptr);
        std::printf("  %d names: average chain %.2f, longest %d\n", nodes, average, longest);
        dmap_dispose_domain_map(map, nullptr);
    }
    std::printf("cached lookup, names asked %s, at 1,000 names %.1f ns, at %d names %.1f ns: %.2fx (floor "
                "%.1f ns, %.1f ns: %.2fx)\n",
                skewed ? "as traffic is spread (Zipf)" : "uniformly", ours[0], sizes[shown - 1], ours[shown - 1],
                ours[shown - 1] / ours[0], peer[0], peer[shown - 1], peer[shown - 1] / peer[0]);
    bench::emit_series(skewed ? "dmap.growth_zipf" : "dmap.growth_uniform", "names in the cache",
                       "ns per cached lookup (best round)",
                       std::vector<double>(sizes, sizes + shown),
                       {{"domain map", std::vector<double>(ours, ours + shown)},
                        {"floor (std::mutex + std::unordered_map)", std::vector<double>(peer, peer + shown)}});
}

void memory_per_entry()
{
    const int domains = 100000;
    malloc_trim(0);
    size_t before = mallinfo2().uordblks;
    long results_before = result_bytes;
    dmap *map = filled_map(domains);
    size_t after = mallinfo2().uordblks;
    long results = result_bytes - results_before;
    double per = (double(after) - double(before) - double(results)) / domains;
    std::printf("memory per cached entry (its two nodes included, results aside): %.0f bytes\n", per);
    dmap_dispose_domain_map(map, nullptr);
}

}  // namespace

int main(int argc, char **argv)
{
    // bench_dmap [ROUNDS | --quick]
    g_quick = bench::quick(argc, argv);
    int rounds = g_quick ? 3 : argc > 1 ? std::atoi(argv[1]) : 5;
    compare_with_floor(1, rounds);
    compare_with_floor(2, rounds);
    growth(rounds, false);
    if (!g_quick)
        growth(rounds, true);
    memory_per_entry();
    return 0;
}
