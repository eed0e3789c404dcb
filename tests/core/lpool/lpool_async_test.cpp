// Asynchronous searches on hostkit's dispatchers: the exchange's failures as
// in synchronous mode, hand-offs of connections between queued operations,
// time-outs, sharing with synchronous searches, release and shutdown while
// operations run, and load.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "alloc_torture.h"
#include "fault_server.h"
#include "hostkit/hostkit.h"
#include "lpool/lpool_internal.h"
#include "lpool_cases.h"
#include "lpool_blackhole.h"
#include "lpool_test_support.h"
#include "slapd_fixture.h"
#include "slapd_suite.h"
#include "vex_clock.h"

using lptest::done;
using lptest::entry;
using lptest::LogCapture;
using lptest::loopback;
using lptest::Pool;
using lptest::Result;
using vextest::FaultScript;
using vextest::FaultServer;
using vextest::SampleDirectory;

namespace {

// Counts callbacks and lets the test wait for them.
struct Calls {
    // Guards count, because hit runs on a dispatcher or engine thread while the test thread reads
    // or waits.
    std::mutex m;
    std::condition_variable cv;
    int count = 0;
    void hit()
    {
        std::lock_guard<std::mutex> l(m);
        ++count;
        cv.notify_all();
    }
    // Returns false if fewer than n callbacks arrived within ms milliseconds. The predicate also
    // covers callbacks that came before the wait began, and spurious wake-ups.
    bool wait(int n, int ms = 15000)
    {
        std::unique_lock<std::mutex> l(m);
        return cv.wait_for(l, std::chrono::milliseconds(ms), [&] { return count >= n; });
    }
    int seen()
    {
        std::lock_guard<std::mutex> l(m);
        return count;
    }
};

// The completion callback in the pool's C form: arg must point at a Calls that outlives the
// operation.
void on_done(void *arg) { static_cast<Calls *>(arg)->hit(); }

// A hostkit engine with dispatchers, released and stopped at the end.
struct Host {
    async_engine *engine = nullptr;
    std::vector<GDisp *> disps;
    // If the engine cannot be made, no dispatchers are created and disps stays empty.
    explicit Host(int dispatchers = 1, int threads = 2, const char *ca_file = nullptr)
    {
        hostkit_engine_config cfg{};
        cfg.threads = threads;
        cfg.ca_file = ca_file;
        engine = hostkit_engine_new(&cfg);
        for (int i = 0; engine && i < dispatchers; ++i)
            disps.push_back(hostkit_dispatcher_new(engine));
    }
    ~Host() { stop(); }
    // Waits for what each dispatcher owes, unless the test means to drop it.
    void stop(bool wait = true)
    {
        for (GDisp *d : disps) {
            if (wait)
                hostkit_dispatcher_wait(d, 5000);
            hostkit_dispatcher_release(d);
        }
        // Clearing disps and nulling engine lets the destructor call stop again after a test
        // already stopped the host.
        disps.clear();
        if (engine)
            hostkit_engine_destroy(engine);
        engine = nullptr;
    }
    // Has no bounds check: i must be below the number of dispatchers made.
    GDisp *disp(size_t i = 0) const { return disps[i]; }
};

// lpool_setsocket takes a non-const context, while hostkit hands out a const one.
async_glue *glue() { return const_cast<async_glue *>(hostkit_glue()); }

// One asynchronous search, waited for; the operation is fully disposed of
// (its connection back in the pool) when this returns.
void async_search(GDisp *disp, lpool_ctx *pool, Result &out, const char *base, int scope = LPOOL_SCOPE_SUBTREE,
                  const char *filter = nullptr, const lpool_actconf *sconf = nullptr)
{
    Calls calls;
    out.pool = pool;
    lpool_search(pool, &out.r, nullptr, base, scope, filter, nullptr, sconf, nullptr, disp, on_done, &calls);
    // The dispatcher wait after the callback lets the operation finish disposing of itself, so the
    // next search finds the connection idle. seen() == 1 then catches any second callback.
    EXPECT_TRUE(calls.wait(1)) << "no callback";
    hostkit_dispatcher_wait(disp, 5000);
    EXPECT_EQ(calls.seen(), 1);
}

}  // namespace

class LpoolAsyncFailure : public ::testing::TestWithParam<lptest::FailureCase> {};

TEST_P(LpoolAsyncFailure, EndsWithItsCodeAndLogLine)
{
    Host host;
    lptest::check_failure_case(
        GetParam(),
        [&](lpool_ctx *pool, Result &r, const char *filter) {
            // Attached before the search, so each failure case runs over hostkit's streams.
            lpool_setsocket(pool, glue());
            async_search(host.disp(), pool, r, "o=test", LPOOL_SCOPE_SUBTREE, filter);
        },
        true);
}

INSTANTIATE_TEST_SUITE_P(Cases, LpoolAsyncFailure, ::testing::ValuesIn(lptest::failure_cases()),
                         lptest::failure_case_name);

TEST(LpoolAsync, EntriesAndTheCacheAsInSynchronousMode)
{
    FaultServer server;
    server.add(FaultScript().read_message().reply([](int id) {
        return entry("uid=a,o=test", {{"cn", {"a"}}, {"mail", {"a@x", "b@x"}}}, id) +
               entry("uid=b,o=test", {{"cn", {"b"}}}, id) + done(0, id);
    }).hold());
    Host host;
    LogCapture log;
    Pool pool(loopback(server.port()), &log);
    lpool_setsocket(pool, glue());
    lpool_config c = pool.config();
    // Gives the pool a result cache of 31 buckets; sconf.cache below asks these searches to use
    // it.
    c.cache_buckets = 31;
    pool.set(c);
    lpool_actconf sconf = c.sconf;
    sconf.cache = 1;
    Result r, again;
    async_search(host.disp(), pool, r, "o=test", LPOOL_SCOPE_SUBTREE, "(cn=*)", &sconf);
    ASSERT_EQ(r.entries(), 2) << log.all();
    EXPECT_EQ(r.first_dn(), "uid=a,o=test");
    char mail[16];
    // Index 2 picks mail's second value, b@x, out of the two the server sent.
    EXPECT_EQ(lpool_copy_value(r.r, "mail", 2, mail, sizeof mail, nullptr), 0);
    EXPECT_STREQ(mail, "b@x");
    async_search(host.disp(), pool, again, "o=test", LPOOL_SCOPE_SUBTREE, "(cn=*)", &sconf);
    // The cache hit hands back the very same result object, and the server saw only the first
    // request.
    EXPECT_EQ(again.r, r.r);
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(pool.p->search.nconn, 1u);
    EXPECT_EQ(log.level_of("completed search host"), 7);
}

TEST(LpoolAsync, QueuedSearchGetsTheFirstFreedConnectionOnItsOwnDispatcher)
{
    FaultServer server;
    // The first reply is held back 300 ms, so the second search must queue behind it while maxconn
    // is 1.
    server.add(FaultScript()
                   .read_message()
                   .delay(300)
                   .reply([](int id) { return entry("uid=first,o=test", {{"cn", {"1"}}}, id) + done(0, id); })
                   .read_message()
                   .reply([](int id) { return entry("uid=second,o=test", {{"cn", {"2"}}}, id) + done(0, id); })
                   .hold());
    Host host(2);
    LogCapture log;
    Pool pool(loopback(server.port()), &log);
    lpool_setsocket(pool, glue());
    lpool_config c = pool.config();
    // One connection for two searches: the second waits on the queue.
    c.maxconn = 1;
    pool.set(c);
    Calls calls;
    Result first, second;
    first.pool = second.pool = pool;
    lpool_search(pool, &first.r, nullptr, "o=test", 2, "(cn=1)", nullptr, nullptr, nullptr, host.disp(0), on_done,
                 &calls);
    // Started on the second dispatcher, so the freed connection has to be handed over and the
    // search resumed there.
    lpool_search(pool, &second.r, nullptr, "o=test", 2, "(cn=2)", nullptr, nullptr, nullptr, host.disp(1), on_done,
                 &calls);
    ASSERT_TRUE(calls.wait(2)) << log.all();
    hostkit_dispatcher_wait(host.disp(0), 5000);
    hostkit_dispatcher_wait(host.disp(1), 5000);
    EXPECT_EQ(first.first_dn(), "uid=first,o=test") << log.all();
    EXPECT_EQ(second.first_dn(), "uid=second,o=test") << log.all();
    EXPECT_EQ(server.connections(), 1);
    EXPECT_EQ(log.level_of("waiting for connection; 1 on queue"), 4);
    // Exactly one hand-off and one resume: the second search reused the first's connection instead
    // of opening another.
    EXPECT_EQ(log.count("connection reassign"), 1) << log.all();
    EXPECT_EQ(log.count("Resume GDisp"), 1);
}

TEST(LpoolAsync, TimeOutCompletesOnceAndALateAnswerIsIgnored)
{
    FaultServer server;
    // The answer comes 1500 ms after the request, past the one-second timeout set below, and then
    // the server closes.
    server.add(FaultScript().read_message().delay(1500).reply([](int id) { return done(0, id); }).close());
    Host host;
    LogCapture log;
    Pool pool(loopback(server.port()), &log);
    lpool_setsocket(pool, glue());
    lpool_config c = pool.config();
    c.timeout = 1;
    // An anonymous request runs on under its connect's timer.
    c.connect_timeout = 1;
    pool.set(c);
    Calls calls;
    Result r;
    r.pool = pool;
    lpool_search(pool, &r.r, nullptr, "o=test", 2, "(uid=late)", nullptr, nullptr, nullptr, host.disp(), on_done,
                 &calls);
    ASSERT_TRUE(calls.wait(1));
    // 85 is the code the pool reports for the time-out.
    EXPECT_EQ(r.code(), 85) << log.all();
    EXPECT_EQ(log.level_of("timeout received (uid=late)"), 3);
    // The server answers after all and closes; nothing more happens.
    ASSERT_TRUE(server.wait_finished(1, 5000));
    hostkit_dispatcher_wait(host.disp(), 5000);
    EXPECT_EQ(calls.seen(), 1);
    // The timed-out connection is not kept: none is counted and none is idle.
    EXPECT_EQ(pool.p->search.nconn, 0u);
    EXPECT_EQ(pool.p->search.idle_head, nullptr);
}

TEST(LpoolAsync, ConnectThatNeverCompletesMovesOn)
{
    // A listener whose connects never complete. It is listed first, so the pool tries it before
    // the second server.
    lptest::BlackHole hole;
    ASSERT_TRUE(hole.ok());
    FaultServer second;
    second.add(FaultScript().read_message().reply([](int id) { return done(0, id); }).hold());
    Host host;
    LogCapture log;
    // Hosts are separated by a space; the pool moves to the second once the first's connect timer
    // fires.
    Pool pool("127.0.0.1:" + std::to_string(hole.port()) + " " + loopback(second.port()), &log);
    lpool_setsocket(pool, glue());
    lpool_config c = pool.config();
    c.connect_timeout = 1;
    pool.set(c);
    Result r;
    async_search(host.disp(), pool, r, "o=test", 2, "(uid=x)");
    EXPECT_EQ(r.code(), 0) << log.all();
    EXPECT_EQ(log.level_of("connect timeout received (uid=x)"), 6);
    EXPECT_EQ(log.level_of("connect error: cancelled (1)"), 3);
    EXPECT_EQ(second.connections(), 1);
}

TEST(LpoolAsync, ConnectionsAreSharedBetweenSynchronousAndAsynchronousSearches)
{
    FaultServer server;
    FaultScript script;
    for (int i = 0; i < 8; ++i)
        script.read_message().reply([](int id) { return entry("uid=a,o=test", {{"cn", {"a"}}}, id) + done(0, id); });
    server.add(script.hold());
    Host host;
    LogCapture log;
    Pool pool(loopback(server.port()), &log);
    lpool_config c = pool.config();
    // Two connections in the end: the stream-less one from the early search, and the one the first
    // asynchronous search opens.
    c.maxconn = 2;
    pool.set(c);
    // Made before the socket context is attached, this connection has no
    // stream: it serves synchronous searches only.
    Result early;
    lptest::search(pool, early, "o=test");
    EXPECT_EQ(early.entries(), 1) << log.all();
    lpool_setsocket(pool, glue());
    // The first asynchronous search opens a connection of its own; after it,
    // both kinds take turns on what is idle.
    for (int i = 0; i < 3; ++i) {
        Result a, s;
        async_search(host.disp(), pool, a, "o=test");
        lptest::search(pool, s, "o=test");
        EXPECT_EQ(a.entries(), 1) << log.all();
        EXPECT_EQ(s.entries(), 1) << log.all();
    }
    EXPECT_EQ(server.connections(), 2);
    // One early request plus three rounds of one asynchronous and one synchronous search gives 7.
    EXPECT_EQ(server.requests().size(), 7u);
    EXPECT_EQ(pool.p->search.nconn, 2u);
}

// A full queue whose only idle connection has no stream: an asynchronous
// search cannot use it, so it gives its place up instead of the queue
// growing past its limit.
TEST(LpoolAsync, AConnectionWithoutStreamGivesItsPlaceToAnAsynchronousSearch)
{
    FaultServer server;
    FaultScript script;
    script.read_message().reply([](int id) { return entry("uid=a,o=test", {{"cn", {"a"}}}, id) + done(0, id); });
    // Two scripted connections: the stream-less one, and the one opened for the asynchronous
    // search after the first gave its place up.
    server.add(script.hold());
    server.add(script.hold());
    Host host;
    LogCapture log;
    Pool pool(loopback(server.port()), &log);
    lpool_config c = pool.config();
    c.maxconn = 1;
    pool.set(c);
    Result early;
    lptest::search(pool, early, "o=test");
    ASSERT_EQ(early.entries(), 1) << log.all();
    lpool_setsocket(pool, glue());
    Result a;
    async_search(host.disp(), pool, a, "o=test");
    EXPECT_EQ(a.entries(), 1) << log.all();
    // Still one connection counted at maxconn 1, though the server saw two: the stream-less one
    // gave way to the new one.
    EXPECT_EQ(pool.p->search.nconn, 1u);
    EXPECT_EQ(server.connections(), 2);
}

TEST(LpoolAsync, OneConnectionMadeSynchronouslyServesAsynchronousSearchesToo)
{
    FaultServer server;
    FaultScript script;
    for (int i = 0; i < 6; ++i)
        script.read_message().reply([](int id) { return entry("uid=a,o=test", {{"cn", {"a"}}}, id) + done(0, id); });
    server.add(script.hold());
    Host host;
    LogCapture log;
    Pool pool(loopback(server.port()), &log);
    lpool_setsocket(pool, glue());
    lpool_config c = pool.config();
    c.maxconn = 1;
    pool.set(c);
    // The first search is synchronous: its connection gets its dispatcher
    // handle when an asynchronous search first uses it.
    for (int i = 0; i < 3; ++i) {
        Result s, a;
        lptest::search(pool, s, "o=test");
        async_search(host.disp(), pool, a, "o=test");
        EXPECT_EQ(s.entries(), 1) << log.all();
        EXPECT_EQ(a.entries(), 1) << log.all();
    }
    EXPECT_EQ(server.connections(), 1);
    // Three rounds of two searches on one connection give 6 requests.
    EXPECT_EQ(server.requests().size(), 6u);
}

TEST(LpoolAsync, ReleasedPoolAndReleasedDispatchersStillCallBackOnce)
{
    FaultServer server;
    FaultScript script;
    for (int i = 0; i < 3; ++i)
        script.read_message().delay(100).reply([](int id) { return done(0, id); });
    server.add(script.hold());
    // The pool allocates through this run's context, so live_blocks at the end shows whether the
    // released pool freed everything.
    vextest::TortureRun counting(LONG_MAX);
    Calls calls;
    std::vector<Result> results(6);
    {
        Host host(6);
        lpool_ctx *pool = nullptr;
        ASSERT_EQ(lpool_new(&pool, loopback(server.port()).c_str(), nullptr, nullptr, nullptr, counting.cx()), 0);
        lpool_setsocket(pool, glue());
        lpool_config c{};
        lpool_getconfig(pool, &c, 1);
        c.maxconn = 1;
        lpool_setconfig(pool, &c, 1);
        // Each search gets its own dispatcher, all sharing one connection, so most start on the
        // queue.
        for (size_t i = 0; i < results.size(); ++i)
            lpool_search(pool, &results[i].r, nullptr, "o=test", 2, nullptr, nullptr, nullptr, nullptr,
                         host.disp(i), on_done, &calls);
        lpool_release(pool);  // the operations keep it until they are done
        // Three answered searches is what the script allows. Waiting for them first means some
        // completed before the dispatchers go.
        ASSERT_TRUE(calls.wait(3)) << calls.seen();
        // The rest are queued or in flight: their dispatchers go away.
        host.stop(false);
        // Dropped ones call back at once; one whose completion was already
        // on its way calls back on the engine.
        EXPECT_TRUE(calls.wait(6)) << calls.seen();
    }
    int completed = 0, dropped = 0;
    for (Result &r : results) {
        int code = r.code();
        // Each search ends either completed or dropped with LPOOL_ELOCAL. At least the three the
        // server answered must have completed.
        completed += code == 0;
        dropped += code == LPOOL_ELOCAL;
    }
    EXPECT_EQ(completed + dropped, 6);
    EXPECT_GE(completed, 3);
    EXPECT_EQ(counting.live_blocks(), 0);  // the pool and its connections are gone
}

TEST(LpoolAsync, EngineStoppedUnderLoadCallsEveryOperationBackOnce)
{
    FaultServer server;
    server.add(FaultScript().read_message().hold());  // never answers
    vextest::TortureRun counting(LONG_MAX);
    constexpr int searches = 20;
    Calls calls;
    std::vector<Result> results(searches);
    lpool_ctx *pool = nullptr;
    {
        Host host(searches);
        ASSERT_EQ(lpool_new(&pool, loopback(server.port()).c_str(), nullptr, nullptr, nullptr, counting.cx()), 0);
        lpool_setsocket(pool, glue());
        lpool_config c{};
        lpool_getconfig(pool, &c, 1);
        c.maxconn = 8;  // some in flight, some queued
        lpool_setconfig(pool, &c, 1);
        for (size_t i = 0; i < results.size(); ++i)
            lpool_search(pool, &results[i].r, nullptr, "o=test", 2, nullptr, nullptr, nullptr, nullptr, host.disp(i),
                         on_done, &calls);
        hostkit_engine_destroy(host.engine);  // under load
        host.engine = nullptr;
        // Destroying the engine has already called every operation back before it returned, queued
        // ones included.
        EXPECT_EQ(calls.seen(), searches);
        host.stop(false);
    }
    for (Result &r : results)
        EXPECT_EQ(r.code(), LPOOL_ELOCAL);
    // The pool outlives the engine here; its release must still leave no allocation behind.
    lpool_release(pool);
    EXPECT_EQ(counting.live_blocks(), 0);
}

class LpoolAsyncSlapd : public vextest::SlapdSuite {
protected:
    // The host string for the directory this suite starts.
    std::string hosts() const { return loopback(dir_->port()); }
};

#ifdef _WIN32
// hostkit has no TLS on Windows: a secure pool fails its connect the way it
// does for a context that cannot start TLS, and never falls back to clear text.
TEST_F(LpoolAsyncSlapd, SecureSearchFailsWithoutTls)
{
    Host host;
    LogCapture log;
    Pool pool("localhost", &log, SampleDirectory::root_dn, SampleDirectory::root_password);
    lpool_setsocket(pool, glue());
    lpool_config c = pool.config();
    c.secure = 1;
    c.secure_port = dir_->tls_port();
    pool.set(c);
    Result r;
    async_search(host.disp(), pool, r, SampleDirectory::user_dn, LPOOL_SCOPE_BASE);
    // 91 is the code for the failed secure connect; no entry comes back.
    EXPECT_EQ(r.code(), 91) << log.all();
    EXPECT_EQ(r.entries(), 0);
    EXPECT_EQ(log.level_of("SSL Enable failed"), 3) << log.all();
}
#else
TEST_F(LpoolAsyncSlapd, SecureSearchThroughTheContext)
{
    std::string ca = dir_->ca_file();
    // Hands the directory's CA file to the engine, for hostkit's TLS to check the server against.
    Host host(1, 2, ca.c_str());
    LogCapture log;
    Pool pool("localhost", &log, SampleDirectory::root_dn, SampleDirectory::root_password);
    lpool_setsocket(pool, glue());
    lpool_config c = pool.config();
    c.secure = 1;
    c.secure_port = dir_->tls_port();
    pool.set(c);
    Result r;
    async_search(host.disp(), pool, r, SampleDirectory::user_dn, LPOOL_SCOPE_BASE);
    EXPECT_EQ(r.entries(), 1) << log.all();
    EXPECT_EQ(log.count("completed secure search"), 1);
}
#endif

namespace {

const char *const users[] = {"alice", "bob", "carol", "certuser"};

// One dispatcher's share of the load: searches one after another, each
// started from the previous one's callback through the dispatcher.
struct Lane {
    lpool_ctx *pool = nullptr;
    GDisp *disp = nullptr;
    int left = 0;
    int index = 0;
    lpool_result *result = nullptr;
    // Tallies shared by all lanes. finished is hit once, when this lane's left reaches zero.
    std::atomic<int> *right = nullptr;
    std::atomic<int> *wrong = nullptr;
    Calls *finished = nullptr;
    // Kept in the lane rather than in a local, so the filter's text stays valid after start
    // returns, until the next start replaces it.
    std::string filter;

    void start()
    {
        // index % 4 cycles through the four users. Lanes start at their own index, so neighbouring
        // lanes ask for different users.
        filter = std::string("(uid=") + users[index % 4] + ")";
        lpool_search(pool, &result, nullptr, SampleDirectory::base_dn, LPOOL_SCOPE_SUBTREE, filter.c_str(), nullptr,
                     nullptr, nullptr, disp, &Lane::done, this);
    }
    static void done(void *arg)
    {
        auto *lane = static_cast<Lane *>(arg);
        std::string want = std::string("uid=") + users[lane->index % 4] + ",";
        const char *dn = nullptr;
        // Right means the first entry's DN begins with uid=<user> plus a comma, so another uid
        // that merely starts with the same letters does not count.
        bool ok = lpool_entry_info(lane->result, &dn, nullptr, nullptr, nullptr, nullptr) == 0 &&
                  std::string(dn).rfind(want, 0) == 0;
        (ok ? *lane->right : *lane->wrong) += 1;
        // Released before the next search starts, so each lane holds at most one result.
        lpool_result_release(lane->pool, lane->result);
        lane->result = nullptr;
        ++lane->index;
        if (--lane->left == 0) {
            lane->finished->hit();
            return;
        }
        // The next search starts from the dispatcher, not inside this completion.
        hostkit_glue()->schedule(lane->disp, [](void *a) { static_cast<Lane *>(a)->start(); }, lane);
    }
};

}  // namespace

TEST_F(LpoolAsyncSlapd, AsynchronousAndSynchronousLoadOnOnePool)
{
    constexpr int dispatchers = 64, total = 2000, sync_threads = 4, sync_each = 250;
    Host host(dispatchers, 2);
    // A null log: the pool runs without a LogCapture under this load.
    LogCapture *no_log = nullptr;
    Pool pool(hosts(), no_log, SampleDirectory::root_dn, SampleDirectory::root_password);
    lpool_setsocket(pool, glue());
    lpool_config c = pool.config();
    c.maxconn = 4;
    c.timeout = 60;
    pool.set(c);
    std::atomic<int> right{0}, wrong{0};
    Calls finished;
    std::vector<Lane> lanes(dispatchers);
    for (int i = 0; i < dispatchers; ++i) {
        Lane &l = lanes[static_cast<size_t>(i)];
        l.pool = pool;
        l.disp = host.disp(static_cast<size_t>(i));
        // Spreads total over the lanes. 2000 / 64 is 31 with 16 left over, so lanes 0–15 run 32
        // searches and the other 48 run 31, making 2000 in all.
        l.left = total / dispatchers + (i < total % dispatchers);
        l.index = i;
        l.right = &right;
        l.wrong = &wrong;
        l.finished = &finished;
    }
    for (Lane &l : lanes)
        l.start();
    std::vector<std::thread> threads;
    std::atomic<int> sync_right{0};
    for (int t = 0; t < sync_threads; ++t)
        threads.emplace_back([&, t] {
            std::string filter = std::string("(uid=") + users[t % 4] + ")";
            for (int i = 0; i < sync_each; ++i) {
                Result r;
                lptest::search(pool, r, SampleDirectory::base_dn, LPOOL_SCOPE_SUBTREE, filter.c_str());
                // A synchronous search counts as right when it found one entry whose DN begins
                // with its thread's user.
                sync_right += r.entries() == 1 && r.first_dn().rfind(std::string("uid=") + users[t % 4], 0) == 0;
            }
        });
    for (auto &t : threads)
        t.join();
    // The threads are joined first, then the test waits up to two minutes for every lane's last
    // callback.
    ASSERT_TRUE(finished.wait(dispatchers, 120000)) << finished.seen();
    host.stop();
    EXPECT_EQ(right.load(), total);
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(sync_right.load(), sync_threads * sync_each);
    // The pool never went past maxconn, and nothing is left on its queue.
    EXPECT_LE(pool.p->search.nconn, 4u);
    EXPECT_EQ(pool.p->search.nwait, 0);
}

namespace {

// hostkit's socket context, with a handle release that first looks, from
// another thread, whether the pool's search queue lock is free: the release
// may wait for another thread of the host, which must never need that lock.
lpool_ctx *g_watched_pool = nullptr;
std::atomic<int> g_releases{0};
std::atomic<int> g_released_under_lock{0};

async_glue watching_glue()
{
    async_glue g = *hostkit_glue();
    // Replaces only the handle release; every other entry stays hostkit's own.
    g.handle_release = [](GDisp *handle) {
        bool held = false;
        // The probe runs on a separate thread, so a lock held by the releasing thread itself also
        // shows as busy.
        std::thread probe([&] {
            p_thread_mutex_t *m = g_watched_pool->search.qmutex.native();
            // A nonzero trylock result means someone holds the queue lock. If the probe got it, it
            // gives it straight back.
            held = p_thread_mutex_trylock(m) != 0;
            if (!held)
                p_thread_mutex_unlock(m);
        });
        probe.join();
        ++g_releases;
        g_released_under_lock += held;
        // Then hands the handle to hostkit's own release.
        hostkit_glue()->handle_release(handle);
    };
    return g;
}

}  // namespace

TEST(LpoolAsync, ExpiredAndClosingConnectionsAreReleasedWithoutTheQueueLock)
{
    FaultServer server;
    server.add(FaultScript().read_message().reply([](int id) { return done(0, id); }).hold());
    Host host;
    LogCapture log;
    async_glue g = watching_glue();
    g_releases = 0;
    g_released_under_lock = 0;
    int after_expiry = 0;
    {
        Pool pool(loopback(server.port()), &log);
        // Global, because the capture-less lambda in watching_glue can reach the pool only through
        // it.
        g_watched_pool = pool;
        lpool_setsocket(pool, &g);
        Result first, second;
        async_search(host.disp(), pool, first, "o=test");
        // Moves the test clock forward, so the idle connection from the first search counts as
        // expired when the second search comes. The step back restores the clock.
        vex_clock_advance(2101);
        async_search(host.disp(), pool, second, "o=test");
        vex_clock_advance(-2101);
        EXPECT_EQ(second.code(), 0) << log.all();
        EXPECT_EQ(log.count("connection expired"), 1) << log.all();
        after_expiry = g_releases.load();
        EXPECT_GE(after_expiry, 1);
    }
    // The pool's last reference closed the idle connection the same way.
    EXPECT_GT(g_releases.load(), after_expiry);
    // No release, on expiry or at the pool's end, happened while the queue lock was held.
    EXPECT_EQ(g_released_under_lock.load(), 0);
    g_watched_pool = nullptr;
}

TEST(LpoolAsync, SocketContextAttachedWhileSynchronousSearchesRun)
{
    // lpool_setsocket may come while other threads already search; the
    // context's address is read by every operation that starts (ThreadSanitizer
    // reports the race when it is read without synchronisation).
    FaultServer server;
    FaultScript script;
    for (int i = 0; i < 200; ++i)
        script.read_message().reply([](int id) { return done(0, id); });
    server.add(script.hold());
    LogCapture log;
    Pool pool(loopback(server.port()), &log);
    std::atomic<bool> searching{true};
    // Keeps attaching the same context for as long as the main thread searches, so search starts
    // race with writes of the context.
    std::thread attacher([&] {
        while (searching.load())
            lpool_setsocket(pool, glue());
    });
    int right = 0;
    // 50 searches against 200 scripted answers, so the script never runs out.
    for (int i = 0; i < 50; ++i) {
        Result r;
        lptest::search(pool, r, "o=test");
        right += r.code() == 0;
    }
    searching = false;
    attacher.join();
    // Every search must succeed while the context is being attached.
    EXPECT_EQ(right, 50) << log.all();
}
