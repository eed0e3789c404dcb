// The Windows build of bench_lpool (no libldap there): the asynchronous pool
// on 64 dispatchers of a 2-thread hostkit engine against the synchronous
// pool searched by 2 threads, interleaved round by round in one run, against
// a slapd this program did not start (under Wine: the private slapd on the
// Linux loopback).
//
//   bench_lpool HOST:PORT
//   bench_lpool            (the port from $VEX_SLAPD_STATE/port)
//
// Prints each round's rates, then the ratio's median and range. Wine is no
// performance reference: the figures say only that the road works under load.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "hostkit/hostkit.h"
#include "vexcore/logcx.h"
#include "vexcore/lpool.h"

namespace {

using steady = std::chrono::steady_clock;

const char *const kRootDn = "cn=admin,o=internet";
const char *const kRootPassword = "secret";
const char *const kUserDn = "uid=bob,ou=People,dc=example,dc=com,o=internet";
// The attribute list ends in nullptr, the end marker the search call reads.
const char *kAttrs[] = {"cn", "mail", nullptr};

// Only messages whose level is at or below LOGCX_WARNING reach stderr; the rest are dropped, so a
// run's output holds the rates and any warnings.
void quiet_log(logcx *, int level, const char *format, va_list args)
{
    if (level <= LOGCX_WARNING)
        std::vfprintf(stderr, format, args);
}
logcx quiet{quiet_log};

// Returns nullptr only when lpool_new fails. Otherwise it reads the pool's current config, changes
// maxconn alone and writes it back. With async set, the pool gets the hostkit glue, so searches
// given a dispatcher complete on the engine.
lpool_ctx *make_pool(const std::string &hosts, int maxconn, bool async)
{
    lpool_ctx *pool = nullptr;
    if (lpool_new(&pool, hosts.c_str(), kRootDn, kRootPassword, &quiet, nullptr))
        return nullptr;
    lpool_config c{};
    lpool_getconfig(pool, &c, LPOOL_CONFIG_VERSION);
    c.maxconn = maxconn;
    lpool_setconfig(pool, &c, LPOOL_CONFIG_VERSION);
    if (async)
        lpool_setsocket(pool, const_cast<async_glue *>(hostkit_glue()));
    return pool;
}

// True only when the result info call succeeds and reports exactly one entry, the single entry a
// base-scope search of kUserDn should return.
bool one_entry(lpool_result *r)
{
    int count = 0;
    return lpool_result_info(r, nullptr, nullptr, &count, nullptr, nullptr) == 0 && count == 1;
}

// Searches per second and how many returned their entry.
struct Run {
    double rate = 0;
    long ok = 0;
};

// Each thread runs n / threads searches, so any remainder is dropped: n = 2560 on 2 threads is
// 1280 each. The rate divides the successful searches, not all of them, by the wall time up to the
// last join.
Run sync_searches(lpool_ctx *pool, int threads, int n)
{
    std::atomic<long> ok{0};
    std::vector<std::thread> ts;
    auto t0 = steady::now();
    for (int t = 0; t < threads; ++t)
        ts.emplace_back([&] {
            for (int i = 0; i < n / threads; ++i) {
                lpool_result *r = nullptr;
                lpool_search(pool, &r, nullptr, kUserDn, LPOOL_SCOPE_BASE, nullptr, kAttrs, nullptr, nullptr, nullptr,
                             nullptr, nullptr);
                ok += one_entry(r);
                lpool_result_release(pool, r);
            }
        });
    for (auto &t : ts)
        t.join();
    return {ok / std::chrono::duration<double>(steady::now() - t0).count(), ok.load()};
}

// One search in flight on each dispatcher; the next starts from the
// dispatcher after the previous one's callback.
struct Lane {
    lpool_ctx *pool;
    GDisp *disp;
    // Searches this lane still has to finish. It starts at n / lanes, for example 2560 / 64 = 40.
    int left;
    std::atomic<long> *ok;
    // Shared by every lane of a run; each lane decrements it once, when its last search completes.
    std::atomic<int> *lanes_left;
    lpool_result *result = nullptr;
    void start()
    {
        lpool_search(pool, &result, nullptr, kUserDn, LPOOL_SCOPE_BASE, nullptr, kAttrs, nullptr, nullptr, disp,
                     &Lane::done, this);
    }
    // The search completion for one lane. It releases the result before anything else. It then
    // either retires the lane or schedules the next start on the lane's own dispatcher instead of
    // calling start() from inside the callback.
    static void done(void *arg)
    {
        auto *l = static_cast<Lane *>(arg);
        *l->ok += one_entry(l->result);
        lpool_result_release(l->pool, l->result);
        l->result = nullptr;
        if (--l->left == 0) {
            l->lanes_left->fetch_sub(1);
            return;
        }
        hostkit_glue()->schedule(l->disp, [](void *a) { static_cast<Lane *>(a)->start(); }, l);
    }
};

// Makes one dispatcher per lane and starts every lane at once. The calling thread then polls the
// shared counter until the last lane retires.
Run async_searches(lpool_ctx *pool, async_engine *engine, int lanes, int n)
{
    std::vector<GDisp *> disps;
    for (int i = 0; i < lanes; ++i)
        disps.push_back(hostkit_dispatcher_new(engine));
    std::atomic<long> ok{0};
    std::atomic<int> lanes_left{lanes};
    std::vector<Lane> ls;
    for (int i = 0; i < lanes; ++i)
        ls.push_back(Lane{pool, disps[size_t(i)], n / lanes, &ok, &lanes_left});
    auto t0 = steady::now();
    for (auto &l : ls)
        l.start();
    // Polling every millisecond can add up to about one millisecond to the timed span.
    while (lanes_left.load() > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The clock is read before the dispatchers are waited on and released, so their teardown is
    // not timed.
    Run r{ok / std::chrono::duration<double>(steady::now() - t0).count(), ok.load()};
    for (GDisp *d : disps) {
        // Waits up to 5000 on each dispatcher before releasing it. The units are the ones
        // hostkit_dispatcher_wait uses.
        hostkit_dispatcher_wait(d, 5000);
        hostkit_dispatcher_release(d);
    }
    return r;
}

}  // namespace

int main(int argc, char **argv)
{
    std::string hosts;
    if (argc > 1) {
        hosts = argv[1];
    } else if (const char *state = std::getenv("VEX_SLAPD_STATE")) {
        int port = 0;
        // An unreadable or missing port file leaves port at 0, so hosts stays empty and the usage
        // exit follows.
        std::ifstream(std::string(state) + "/port") >> port;
        if (port > 0)
            hosts = "127.0.0.1:" + std::to_string(port);
    }
    if (hosts.empty()) {
        std::fprintf(stderr, "usage: bench_lpool HOST:PORT (or $VEX_SLAPD_STATE/port)\n");
        return 2;
    }
    // One engine with two threads serves every round and every dispatcher.
    hostkit_engine_config ecfg{};
    ecfg.threads = 2;
    async_engine *engine = hostkit_engine_new(&ecfg);
    if (!engine) {
        std::fprintf(stderr, "bench_lpool: no engine\n");
        return 1;
    }
    // 2560 = 64 lanes × 40, and it also splits evenly over 2 threads, 1280 each.
    const int rounds = 5, n = 64 * 40;
    std::vector<double> ratios;
    bool all_ok = true;
    for (int round = 0; round < rounds; ++round) {
        // Both pools are built anew each round, so each round connects again.
        lpool_ctx *sync_pool = make_pool(hosts, 2, false);
        lpool_ctx *async_pool = make_pool(hosts, 64, true);
        if (!sync_pool || !async_pool) {
            std::fprintf(stderr, "bench_lpool: no pool for %s\n", hosts.c_str());
            return 1;
        }
        // Connections made before the clock runs.
        all_ok = sync_searches(sync_pool, 2, 20).ok == 20 && all_ok;
        // With n equal to the 64 lanes, each lane does exactly one search.
        all_ok = async_searches(async_pool, engine, 64, 64).ok == 64 && all_ok;
        Run s = sync_searches(sync_pool, 2, n);
        Run a = async_searches(async_pool, engine, 64, n);
        all_ok = all_ok && s.ok == n && a.ok == n;
        // Above 1 means the asynchronous pool searched faster in this round.
        ratios.push_back(a.rate / s.rate);
        std::printf("round %d: async pool %.0f/s (64 dispatchers, 2 engine threads), sync pool %.0f/s (2 threads)\n",
                    round, a.rate, s.rate);
        lpool_release(sync_pool);
        lpool_release(async_pool);
    }
    hostkit_engine_destroy(engine);
    // With 5 sorted ratios, index 5 / 2 = 2 is the median.
    std::sort(ratios.begin(), ratios.end());
    std::printf("%-52s median %.3f  range %.3f - %.3f  (%d rounds)\n", "async pool / sync pool, throughput",
                ratios[ratios.size() / 2], ratios.front(), ratios.back(), rounds);
    if (!all_ok) {
        std::printf("bench_lpool: some searches did not return their entry\n");
        return 1;
    }
    return 0;
}
