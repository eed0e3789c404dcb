// The pool when a replica fails under load: a provider and a consumer of
// tests/support on host list "consumer provider"; the consumer is killed,
// stopped, restarted, or closes idle connections, while synchronous threads
// and asynchronous searches on many dispatchers each ask for an entry of
// their own. Every search ends once, with its own entry or with the pool's
// code for a server it could not use (91) or its time running out (85).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hostkit/hostkit.h"
#include "lpool/lpool_internal.h"
#include "lpool_test_support.h"
#include "slapd_fixture.h"
#include "vex_clock.h"

using lptest::LogCapture;
using lptest::Pool;
using lptest::Result;
using vextest::SampleDirectory;

namespace {

constexpr int kUsers = 64;
using Clock = std::chrono::steady_clock;

std::string user_dn(int i) { return "uid=load" + std::to_string(i) + ",ou=People,dc=example,dc=com,o=internet"; }

std::string users_ldif()
{
    std::string out;
    for (int i = 0; i < kUsers; ++i)
        out += "dn: " + user_dn(i) + "\nobjectClass: inetOrgPerson\nuid: load" + std::to_string(i) + "\ncn: Load " +
               std::to_string(i) + "\nsn: Load\n\n";
    return out;
}

// What the searches of a run ended with.
struct Tally {
    std::mutex mu;
    int right = 0;
    std::map<int, int> failed;  // code -> count
    std::vector<std::string> wrong;
    void add(int user, const Result &r)
    {
        std::lock_guard<std::mutex> g(mu);
        int code = r.code();
        if (code == 0 && r.entries() == 1 && r.first_dn() == user_dn(user))
            ++right;
        else if (code == LPOOL_ESERVER || code == LPOOL_ETIMEOUT)
            ++failed[code];
        else
            wrong.push_back("user " + std::to_string(user) + ": code " + std::to_string(code) + ", " +
                            std::to_string(r.entries()) + " entries, first '" + r.first_dn() + "'");
    }
    int total()
    {
        std::lock_guard<std::mutex> g(mu);
        int n = right + static_cast<int>(wrong.size());
        for (auto &f : failed)
            n += f.second;
        return n;
    }
    std::string summary()
    {
        std::lock_guard<std::mutex> g(mu);
        std::string s = std::to_string(right) + " right";
        for (auto &f : failed)
            s += ", " + std::to_string(f.second) + " ended with " + std::to_string(f.first);
        s += ", " + std::to_string(wrong.size()) + " wrong";
        return s;
    }
};

// One asynchronous search: its result, and how often it called back.
struct AsyncOp {
    Result result;
    int user = 0;
    std::atomic<int> calls{0};
    std::mutex *mu = nullptr;
    std::condition_variable *cv = nullptr;
    std::atomic<int> *pending = nullptr;
    static void done(void *arg)
    {
        auto *op = static_cast<AsyncOp *>(arg);
        if (op->calls.fetch_add(1) == 0) {
            std::lock_guard<std::mutex> g(*op->mu);
            --*op->pending;
            op->cv->notify_all();
        }
    }
};

// Searches on many dispatchers of one engine, a round at a time: every
// dispatcher has one search in flight, and a round ends when all called back.
class AsyncLoad {
public:
    AsyncLoad(lpool_ctx *pool, int dispatchers) : pool_(pool)
    {
        hostkit_engine_config cfg{};
        cfg.threads = 2;
        engine_ = hostkit_engine_new(&cfg);
        for (int i = 0; i < dispatchers; ++i)
            disps_.push_back(hostkit_dispatcher_new(engine_));
        lpool_setsocket(pool, const_cast<async_glue *>(hostkit_glue()));
    }
    ~AsyncLoad()
    {
        for (GDisp *d : disps_) {
            hostkit_dispatcher_wait(d, 5000);
            hostkit_dispatcher_release(d);
        }
        hostkit_engine_destroy(engine_);
    }
    // One round; false when a search did not call back within `limit`.
    bool round(Tally &tally, int first_user, std::chrono::seconds limit, std::string *doubled)
    {
        std::vector<std::unique_ptr<AsyncOp>> ops;
        std::atomic<int> pending{static_cast<int>(disps_.size())};
        for (size_t i = 0; i < disps_.size(); ++i) {
            auto op = std::make_unique<AsyncOp>();
            op->user = static_cast<int>((first_user + i) % kUsers);
            op->mu = &mu_;
            op->cv = &cv_;
            op->pending = &pending;
            op->result.pool = pool_;
            std::string filter = "(uid=load" + std::to_string(op->user) + ")";
            lpool_search(pool_, &op->result.r, nullptr, SampleDirectory::base_dn, LPOOL_SCOPE_SUBTREE, filter.c_str(),
                         nullptr, nullptr, nullptr, disps_[i], AsyncOp::done, op.get());
            ops.push_back(std::move(op));
        }
        {
            std::unique_lock<std::mutex> g(mu_);
            if (!cv_.wait_for(g, limit, [&] { return pending.load() == 0; }))
                return false;
        }
        for (GDisp *d : disps_)
            hostkit_dispatcher_wait(d, 5000);
        for (auto &op : ops) {
            if (op->calls.load() != 1)
                *doubled += "user " + std::to_string(op->user) + " called back " + std::to_string(op->calls.load()) +
                            " times; ";
            tally.add(op->user, op->result);
        }
        return true;
    }

private:
    lpool_ctx *pool_;
    async_engine *engine_ = nullptr;
    std::vector<GDisp *> disps_;
    std::mutex mu_;
    std::condition_variable cv_;
};

class LpoolFailover : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        vextest::SlapdOptions options;
        options.replica = true;
        options.tls = false;
        options.extra_ldif = users_ldif();
        options.idletimeout = 3;
        dir_ = vextest::Slapd::start(options, &why_).release();
        if (dir_ && !dir_->wait_consumer_has(user_dn(kUsers - 1).c_str(), &why_)) {
            delete dir_;
            dir_ = nullptr;
        }
    }
    static void TearDownTestSuite()
    {
        delete dir_;
        dir_ = nullptr;
    }
    void SetUp() override
    {
        if (vextest::default_dir_server() != vextest::DirServer::slapd)
            GTEST_SKIP() << "the provider/consumer pair is slapd's";
        ASSERT_NE(dir_, nullptr) << why_;
        // Each case starts with both servers answering.
        std::string why;
        ASSERT_TRUE(dir_->restart_consumer(&why)) << why;
    }
    static std::string hosts()
    {
        return "127.0.0.1:" + std::to_string(dir_->consumer_port()) + " 127.0.0.1:" + std::to_string(dir_->port());
    }
    // A pool with bounded times: an operation gets 4 s, a connect 2 s.
    static void bound(Pool &pool, int maxconn = 20)
    {
        lpool_config c = pool.config();
        c.timeout = 4;
        c.connect_timeout = 2;
        c.maxconn = maxconn;
        pool.set(c);
    }
    static void sync_search(lpool_ctx *pool, int user, Tally &tally)
    {
        Result r;
        std::string filter = "(uid=load" + std::to_string(user) + ")";
        lptest::search(pool, r, SampleDirectory::base_dn, LPOOL_SCOPE_SUBTREE, filter.c_str());
        tally.add(user, r);
    }

    static inline vextest::Slapd *dir_ = nullptr;
    static inline std::string why_;
};

}  // namespace

// 8 threads searching synchronously and 64 asynchronous searches in flight;
// the consumer is killed in the middle. Nothing is lost, doubled or wrong,
// and once it is gone the provider serves every search.
TEST_F(LpoolFailover, KilledConsumerUnderLoad)
{
    Pool pool(hosts(), nullptr, SampleDirectory::root_dn, SampleDirectory::root_password);
    bound(pool);
    AsyncLoad load(pool, 64);
    Tally before, after;
    std::atomic<bool> killed{false}, stop{false};
    std::atomic<int> sync_rounds{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; !stop.load(); ++i) {
                bool was_killed = killed.load();
                Tally mine;
                sync_search(pool, (t * 8 + i) % kUsers, mine);
                Tally &into = was_killed ? after : before;
                std::lock_guard<std::mutex> g(into.mu);
                into.right += mine.right;
                for (auto &f : mine.failed)
                    into.failed[f.first] += f.second;
                into.wrong.insert(into.wrong.end(), mine.wrong.begin(), mine.wrong.end());
                ++sync_rounds;
            }
        });
    std::string doubled;
    for (int round = 0; round < 6; ++round) {
        if (round == 2) {
            dir_->signal_consumer(SIGKILL);  // while the sync threads and this round run
            killed = true;
        }
        Tally &tally = round < 2 ? before : after;
        ASSERT_TRUE(load.round(tally, round * 7, std::chrono::seconds(30), &doubled)) << "a search never called back";
    }
    stop = true;
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(doubled, "");
    EXPECT_TRUE(before.wrong.empty()) << before.wrong.front();
    EXPECT_TRUE(after.wrong.empty()) << after.wrong.front();
    EXPECT_EQ(before.failed.size(), 0u) << before.summary();
    std::printf("before the kill: %s; after: %s\n", before.summary().c_str(), after.summary().c_str());
    // With the consumer gone, a fresh round is served whole by the provider.
    Tally last;
    ASSERT_TRUE(load.round(last, 0, std::chrono::seconds(30), &doubled));
    EXPECT_EQ(last.right, 64) << last.summary();
}

// Back after a restart, the consumer takes new connections again: each new
// connection tries the hosts in their order, so the first one made after
// the restart (here: once the pooled ones reach their lifetime) is its.
TEST_F(LpoolFailover, RestartedConsumerTakesNewConnections)
{
    Pool pool(hosts(), nullptr, SampleDirectory::root_dn, SampleDirectory::root_password);
    bound(pool, 1);
    Tally tally;
    dir_->signal_consumer(SIGKILL);
    sync_search(pool, 1, tally);
    ASSERT_EQ(tally.right, 1) << tally.summary();
    ASSERT_NE(pool.p->search.idle_head, nullptr);
    EXPECT_EQ(pool.p->search.idle_head->port, dir_->port()) << "served by the provider";
    std::string why;
    ASSERT_TRUE(dir_->restart_consumer(&why)) << why;
    lpool_config c = pool.config();
    vex_clock_advance(c.lifetime + 1);
    sync_search(pool, 2, tally);
    vex_clock_advance(-(c.lifetime + 1));
    EXPECT_EQ(tally.right, 2) << tally.summary();
    ASSERT_NE(pool.p->search.idle_head, nullptr);
    EXPECT_EQ(pool.p->search.idle_head->port, dir_->consumer_port()) << "back on the consumer";
}

// A stopped consumer accepts connections and answers nothing: each search
// that reaches it waits for its time-out, then moves on or ends with 85.
// Nothing hangs, nothing is wrong, and once it goes on all is well.
TEST_F(LpoolFailover, StoppedConsumerStallsButLosesNothing)
{
    Pool pool(hosts(), nullptr, SampleDirectory::root_dn, SampleDirectory::root_password);
    bound(pool);
    AsyncLoad load(pool, 16);
    Tally during, after;
    std::string doubled;
    ASSERT_TRUE(load.round(during, 0, std::chrono::seconds(30), &doubled));  // connections made on the consumer
    dir_->signal_consumer(SIGSTOP);
    auto began = Clock::now();
    std::vector<std::thread> threads;
    std::vector<double> sync_seconds(4);
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            auto start = Clock::now();
            sync_search(pool, t, during);
            sync_seconds[t] = std::chrono::duration<double>(Clock::now() - start).count();
        });
    ASSERT_TRUE(load.round(during, 20, std::chrono::seconds(90), &doubled)) << "a search never called back";
    double async_round = std::chrono::duration<double>(Clock::now() - began).count();
    for (auto &t : threads)
        t.join();
    dir_->signal_consumer(SIGCONT);
    EXPECT_EQ(doubled, "");
    EXPECT_TRUE(during.wrong.empty()) << during.wrong.front();
    double longest_sync = *std::max_element(sync_seconds.begin(), sync_seconds.end());
    std::printf("while stopped: %s; the asynchronous round took %.1f s, the longest synchronous search %.1f s\n",
                during.summary().c_str(), async_round, longest_sync);
    // Not a speed goal: a search must keep to its 4 s time-out (the clock
    // counts whole seconds) instead of the stream's 30 s, whatever the load.
    EXPECT_LT(longest_sync, 15.0);
    ASSERT_TRUE(load.round(after, 40, std::chrono::seconds(30), &doubled));
    EXPECT_EQ(after.right, 16) << after.summary();
}

// The servers close idle connections after 3 s: the next search on such a
// stale pooled connection still gets its entry, in both modes.
TEST_F(LpoolFailover, ConnectionClosedByTheServerWhileIdle)
{
    for (bool async : {false, true}) {
        SCOPED_TRACE(async ? "async" : "sync");
        Pool pool(hosts(), nullptr, SampleDirectory::root_dn, SampleDirectory::root_password);
        bound(pool, 1);
        std::unique_ptr<AsyncLoad> load;
        if (async)
            load = std::make_unique<AsyncLoad>(pool, 1);
        Tally tally;
        std::string doubled;
        auto one = [&](int user) {
            if (async)
                ASSERT_TRUE(load->round(tally, user, std::chrono::seconds(30), &doubled));
            else
                sync_search(pool, user, tally);
        };
        one(3);
        ASSERT_NE(pool.p->search.idle_head, nullptr);
        ASSERT_EQ(pool.p->search.idle_head->port, dir_->consumer_port());
        // A connection of our own to the same server, idle from now on: once
        // the server has closed it, it has closed the older pooled one too.
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(dir_->consumer_port()));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to), 0);
        bool closed = false;
        for (auto until = Clock::now() + std::chrono::seconds(20); !closed && Clock::now() < until;) {
            pollfd p{fd, POLLIN, 0};
            char byte;
            closed = poll(&p, 1, 500) == 1 && recv(fd, &byte, 1, 0) <= 0;
        }
        close(fd);
        ASSERT_TRUE(closed) << "the server kept the idle connection";
        one(4);
        EXPECT_EQ(tally.right, 2) << tally.summary();
        EXPECT_EQ(doubled, "");
    }
}

// 64 asynchronous searches find every pooled connection dead at once (the
// consumer restarted under them): they all end well, and the queue never
// holds more connections than its limit.
TEST_F(LpoolFailover, RestartStormKeepsTheConnectionLimit)
{
    constexpr int maxconn = 8;
    Pool pool(hosts(), nullptr, SampleDirectory::root_dn, SampleDirectory::root_password);
    bound(pool, maxconn);
    AsyncLoad load(pool, 64);
    std::atomic<bool> stop{false};
    std::atomic<uint32_t> most{0};
    std::thread probe([&] {
        while (!stop.load()) {
            uint32_t n;
            {
                vex_guard<vex_mutex> lock(pool.p->search.qmutex);
                n = pool.p->search.nconn;
            }
            uint32_t seen = most.load();
            while (n > seen && !most.compare_exchange_weak(seen, n)) {
            }
            std::this_thread::yield();
        }
    });
    Tally tally;
    std::string doubled;
    bool ok = true;
    for (int round = 0; round < 3 && ok; ++round) {
        ok = load.round(tally, round * 11, std::chrono::seconds(30), &doubled);
        std::string why;
        if (!dir_->restart_consumer(&why))
            ADD_FAILURE() << why;
    }
    stop = true;
    probe.join();
    ASSERT_TRUE(ok) << "a search never called back";
    EXPECT_EQ(doubled, "");
    EXPECT_TRUE(tally.wrong.empty()) << tally.wrong.front();
    EXPECT_LE(most.load(), static_cast<uint32_t>(maxconn));
    EXPECT_EQ(tally.total(), 3 * 64);
    std::printf("restart storm: %s; most connections at once %u\n", tally.summary().c_str(), most.load());
}
