// hostkit's socket context through its slots, as libvexcore drives it.
#include <gtest/gtest.h>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "alloc_torture.h"
#include "fault_server.h"
#include "loopback.h"
#include "hostkit/hostkit.h"
#ifndef _WIN32
#include "slapd_suite.h"
#include "thread_probe.h"
#endif

namespace {

// The error numbers the streams record are the platform's own.
#ifdef _WIN32
constexpr int kTimedOut = WSAETIMEDOUT;
// Expected error numbers, as the streams record them with Winsock codes.
constexpr int kRefused = WSAECONNREFUSED;
constexpr int kReset = WSAECONNRESET;
// Wine 8 hands a reset from a Linux peer to recv as an orderly close (0),
// where Windows reports WSAECONNRESET.
bool under_wine()
{
    // Only Wine's ntdll exports wine_get_version.
    HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    return ntdll && GetProcAddress(ntdll, "wine_get_version");
}
#else
bool under_wine()
{
    // Off Windows the tests never run under Wine.
    return false;
}
constexpr int kTimedOut = ETIMEDOUT;
constexpr int kRefused = ECONNREFUSED;
constexpr int kReset = ECONNRESET;
#endif

// The slot table used by every test, read through the member names and in GlueTable also as an
// array of pointers.
const async_glue &G = *hostkit_glue();

// Counts events and lets the test wait for them instead of sleeping.
struct Events {
    std::mutex m;
    std::condition_variable cv;
    int count = 0;
    std::vector<intptr_t> values;
    std::thread::id thread;

    // Records the value and the calling thread, then wakes every waiter.
    void hit(intptr_t v = 0)
    {
        std::lock_guard<std::mutex> l(m);
        ++count;
        values.push_back(v);
        thread = std::this_thread::get_id();
        cv.notify_all();
    }
    // True once at least `n` hits have arrived, false when `ms` milliseconds (5000 by default)
    // pass first.
    bool wait(int n, int ms = 5000)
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

// Matches the plain void(void*) callback that timers, blocks and schedule take.
void hit(void *arg)
{
    static_cast<Events *>(arg)->hit();
}

// Owns an engine and one dispatcher on it. The destructor lets the dispatcher drain for up to 5 s
// and releases it before destroying the engine; a test that nulls `engine` has already destroyed
// it itself.
struct Engine {
    async_engine *engine;
    GDisp *disp;
    explicit Engine(int threads = 2, const char *ca_file = nullptr, int no_verify = 0)
    {
        hostkit_engine_config cfg{};
        cfg.threads = threads;
        cfg.ca_file = ca_file;
        cfg.no_verify = no_verify;
        engine = hostkit_engine_new(&cfg);
        // If the engine fails, `disp` stays null; the tests ASSERT on it where that matters.
        disp = engine ? hostkit_dispatcher_new(engine) : nullptr;
    }
    ~Engine()
    {
        if (disp) {
            hostkit_dispatcher_wait(disp, 5000);
            hostkit_dispatcher_release(disp);
        }
        if (engine)
            hostkit_engine_destroy(engine);
    }
};

TEST(GlueTable, LabelAndSlotsFilled)
{
    // The label must be at least the level that carries error_text, and slot 44 is that function,
    // as the pointer-array view below checks.
    EXPECT_EQ(G.label, ASYNC_SOCKETCTX_LABEL_COMPAT);
    EXPECT_GE(G.label, ASYNC_SOCKETCTX_LABEL_ERRTEXT);
    EXPECT_EQ(reinterpret_cast<const void *const *>(&G)[44], reinterpret_cast<const void *>(G.error_text));
    const void *const *slot = reinterpret_cast<const void *const *>(&G);
    // Only these slots must be filled; the others may be null.
    for (int n : {1, 2, 3, 5, 6, 8, 9, 10, 11, 12, 13, 14, 16, 17, 18, 19, 20, 24, 28, 29, 30, 31, 36, 41, 42, 43, 44})
        EXPECT_NE(slot[n], nullptr) << "slot " << n;
    EXPECT_STREQ(G.error_text(nullptr, ASYNC_ELOOKUP_NOTFOUND), "Domain name not found");
    EXPECT_STREQ(G.error_text(nullptr, HOSTKIT_ETLS_VERIFY), "Server certificate did not verify");
    // Any code it does not know, such as -77, gives the generic text; a null first argument is
    // accepted.
    EXPECT_STREQ(G.error_text(nullptr, -77), "Unknown error");
}

#ifndef _WIN32
TEST(GlueEngine, BadCaFileRefusesEngine)
{
    hostkit_engine_config cfg{};
    cfg.ca_file = "/nonexistent/ca.pem";
    // An unreadable CA file makes engine creation fail instead of giving an engine without TLS.
    EXPECT_EQ(hostkit_engine_new(&cfg), nullptr);
}
#endif

TEST(GlueTimer, FiresOnTheAttachedDispatcher)
{
    Engine e;
    ASSERT_NE(e.disp, nullptr);
    // The handle is made on the dispatcher's engine and then attached to the dispatcher so its
    // timer can fire there.
    GDisp *h = G.handle_new(G.disp_engine(e.disp));
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(G.attach(e.disp, h), 0);
    Events ev;
    ASSERT_EQ(G.timer(h, 10, hit, &ev), 0);
    ASSERT_TRUE(ev.wait(1));
    // The timer runs on an engine thread, not on the thread that armed it.
    EXPECT_NE(ev.thread, std::this_thread::get_id());
    G.handle_release(h);
}

TEST(GlueTimer, CancelledAndReplacedTimersDoNotRun)
{
    Engine e;
    GDisp *h = G.handle_new(G.disp_engine(e.disp));
    GDisp *sentinel = G.handle_new(G.disp_engine(e.disp));
    Events cancelled, first, second, done;
    // Cancelled through slot 12 on the handle.
    ASSERT_EQ(G.timer(h, 30, hit, &cancelled), 0);
    // A cookie sent to the handle cancels its timer before the 30 ms run out.
    ASSERT_EQ(G.cookie(h, G.cookie_new(e.disp)), 0);
    // Re-arming replaces: only the second function runs.
    GDisp *h2 = G.handle_new(G.disp_engine(e.disp));
    ASSERT_EQ(G.timer(h2, 20, hit, &first), 0);
    ASSERT_EQ(G.timer(h2, 40, hit, &second), 0);
    // Timers of one engine expire in order: once the later sentinel ran, the
    // earlier ones would have.
    ASSERT_EQ(G.timer(sentinel, 150, hit, &done), 0);
    ASSERT_TRUE(done.wait(1));
    ASSERT_TRUE(second.wait(1));
    EXPECT_EQ(cancelled.seen(), 0);
    // Arming h2 again dropped the 20 ms timer in favour of the 40 ms one.
    EXPECT_EQ(first.seen(), 0);
    G.handle_release(h);
    G.handle_release(h2);
    G.handle_release(sentinel);
}

TEST(GlueTimer, ReleasingTheHandleCancelsItsTimer)
{
    Engine e;
    GDisp *h = G.handle_new(G.disp_engine(e.disp));
    GDisp *sentinel = G.handle_new(G.disp_engine(e.disp));
    Events fired, done;
    ASSERT_EQ(G.timer(h, 20, hit, &fired), 0);
    // Released 20 ms before expiry; the 100 ms sentinel then shows the timer was dropped.
    G.handle_release(h);
    ASSERT_EQ(G.timer(sentinel, 100, hit, &done), 0);
    ASSERT_TRUE(done.wait(1));
    EXPECT_EQ(fired.seen(), 0);
    G.handle_release(sentinel);
}

// Event functions get no user argument, so they reach the log through g_log, which each test sets
// and clears.
struct EventLog {
    Events ev;
    std::vector<std::pair<void *, intptr_t>> calls;
};
EventLog *g_log = nullptr;

// Records the block and value, then wakes the waiter.
int log_event(void *block, intptr_t value)
{
    g_log->calls.emplace_back(block, value);
    g_log->ev.hit(value);
    return 1;
}

TEST(GlueCookie, DeliveredToTheEventFunctionOfItsBlock)
{
    Engine e;
    EventLog log;
    g_log = &log;
    Events callback;
    void *block = G.block(e.disp, 64, hit, &callback, log_event);
    ASSERT_NE(block, nullptr);
    intptr_t c = G.cookie_new(e.disp);
    // Cookie values start at ASYNC_COOKIE_MIN, which keeps them apart from the event codes, and
    // each new cookie is distinct.
    EXPECT_GE(c, ASYNC_COOKIE_MIN);
    EXPECT_NE(G.cookie_new(e.disp), c);
    ASSERT_EQ(G.cookie(e.disp, c), 0);
    ASSERT_TRUE(log.ev.wait(1));
    ASSERT_EQ(log.calls.size(), 1u);
    EXPECT_EQ(log.calls[0].first, block);
    EXPECT_EQ(log.calls[0].second, c);
    // A cookie reaches only the event function; the block's callback has not run.
    EXPECT_EQ(callback.seen(), 0);
    // Slot 11: callback, then the dispose event, then the block is gone.
    ASSERT_EQ(G.complete_dispose(e.disp), 0);
    ASSERT_TRUE(log.ev.wait(2));
    EXPECT_EQ(callback.seen(), 1);
    EXPECT_EQ(log.calls[1].second, ASYNC_EVENT_DISPOSE);
    // A cookie of a completed block is dropped.
    ASSERT_EQ(G.cookie(e.disp, c), 0);
    ASSERT_EQ(hostkit_dispatcher_wait(e.disp, 5000), 0);
    EXPECT_EQ(log.calls.size(), 2u);
    g_log = nullptr;
}

// An event function that holds on inside a cookie delivery until told to
// go on, then writes into its block.
struct SlowDelivery {
    std::mutex m;
    std::condition_variable cv;
    bool entered = false;
    bool go_on = false;
    bool left = false;
};
SlowDelivery *g_slow = nullptr;

// Event codes sit below ASYNC_COOKIE_MIN and are ignored. For a cookie, this signals that it has
// entered, waits up to 5 s for go_on, and only then touches the block.
int slow_event(void *block, intptr_t value)
{
    if (value < ASYNC_COOKIE_MIN)
        return 0;
    std::unique_lock<std::mutex> l(g_slow->m);
    g_slow->entered = true;
    g_slow->cv.notify_all();
    g_slow->cv.wait_for(l, std::chrono::seconds(5), [] { return g_slow->go_on; });
    // If the release had already freed the block, this write would land in freed memory.
    static_cast<char *>(block)[0] = 'w';  // the block must still be there
    g_slow->left = true;
    g_slow->cv.notify_all();
    return 0;
}

TEST(GlueCookie, ReleaseDuringDeliveryKeepsTheBlockUntilItEnds)
{
    SlowDelivery slow;
    g_slow = &slow;
    Engine e;
    GDisp *h = G.handle_new(G.disp_engine(e.disp));
    ASSERT_NE(h, nullptr);
    ASSERT_NE(G.block(h, 64, nullptr, nullptr, slow_event), nullptr);
    intptr_t c = G.cookie_new(h);
    ASSERT_EQ(G.cookie(h, c), 0);
    {
        std::unique_lock<std::mutex> l(slow.m);
        ASSERT_TRUE(slow.cv.wait_for(l, std::chrono::seconds(5), [&] { return slow.entered; }));
    }
    // Released while slow_event is still blocked inside the cookie delivery.
    hostkit_dispatcher_release(h);  // drains the block while its event runs
    {
        std::lock_guard<std::mutex> l(slow.m);
        slow.go_on = true;
    }
    slow.cv.notify_all();
    {
        std::unique_lock<std::mutex> l(slow.m);
        EXPECT_TRUE(slow.cv.wait_for(l, std::chrono::seconds(5), [&] { return slow.left; }));
    }
    g_slow = nullptr;
}

// hostkit's own records failing in turn: an engine, a dispatcher, a block
// completed on it, a stream. Each refusal is a null, everything made is
// given back, and nothing stays allocated.
TEST(GlueAlloc, EachRecordFailingInTurnIsRefusedCleanly)
{
    // torture runs the lambda again and again with each allocation failing in turn. A run counts
    // as good only if every null it met came from an injected failure and every step that
    // succeeded still worked.
    auto runs = vextest::torture([](vextest::TortureRun &run) {
        hostkit_set_memcx(run.cx());
        bool ok = true;
        if (async_engine *engine = hostkit_engine_new(nullptr)) {
            if (GDisp *disp = hostkit_dispatcher_new(engine)) {
                Events done;
                if (G.block(disp, 64, hit, &done, nullptr))
                    ok = G.complete(disp) == 0 && done.wait(1, 5000);
                else
                    ok = run.injected();
                // Waiting must succeed whether or not the block was made, and `ok` keeps any
                // earlier failure.
                ok = hostkit_dispatcher_wait(disp, 5000) == 0 && ok;
                hostkit_dispatcher_release(disp);
            } else {
                ok = run.injected();
            }
            // A stream needs a live engine, so it is made while `engine` still exists.
            if (async_stream *s = G.stream_new())
                G.stream_close(s, 1);
            else
                ok = ok && run.injected();
            hostkit_engine_destroy(engine);
        } else {
            ok = run.injected();
        }
        // Cleared before returning, so the next run and later tests allocate normally.
        hostkit_set_memcx(nullptr);
        return ok;
    });
    runs.print("hostkit glue");
    EXPECT_TRUE(runs.clean());
    // One failure point for each of the engine, the dispatcher, the block and the stream.
    EXPECT_GE(runs.failures, 4);
}

TEST(GlueBlock, BlocksNestAndCompleteNewestFirst)
{
    Engine e;
    EventLog log;
    g_log = &log;
    Events outer, inner;
    auto *a = static_cast<unsigned char *>(G.block(e.disp, 100, hit, &outer, nullptr));
    ASSERT_NE(a, nullptr);
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ(a[i], 0) << "blocks are zero-filled";
    void *b = G.block(e.disp, 32, hit, &inner, log_event);
    ASSERT_NE(b, nullptr);
    // Plain complete finishes the newest block and sends no event: the log stays empty to the end.
    ASSERT_EQ(G.complete(e.disp), 0);  // slot 10: the newer one, no event
    ASSERT_TRUE(inner.wait(1));
    EXPECT_EQ(outer.seen(), 0);
    ASSERT_EQ(G.complete(e.disp), 0);
    ASSERT_TRUE(outer.wait(1));
    // -1 once there are no blocks left to complete.
    EXPECT_EQ(G.complete(e.disp), -1);  // nothing left
    ASSERT_EQ(hostkit_dispatcher_wait(e.disp, 5000), 0);
    EXPECT_TRUE(log.calls.empty());
    g_log = nullptr;
}

TEST(GlueBlock, UserSlotHearsItsHandleGo)
{
    EventLog log;
    g_log = &log;
    void *slot_released;
    void *slot_shutdown;
    {
        Engine e;
        GDisp *h = G.handle_new(G.disp_engine(e.disp));
        // The request asks for ASYNC_USER_SLOT_SIZE bytes, yet the next line stores a whole
        // pointer in it.
        slot_released = G.block(h, ASYNC_USER_SLOT_SIZE, nullptr, nullptr, log_event);
        ASSERT_NE(slot_released, nullptr);
        // The slot holds a pointer even though it asked for four bytes.
        *static_cast<void **>(slot_released) = &log;
        // RELEASED arrives within handle_release itself, since the log is checked right after it
        // with no wait.
        G.handle_release(h);
        ASSERT_EQ(log.calls.size(), 1u);
        EXPECT_EQ(log.calls[0].first, slot_released);
        EXPECT_EQ(log.calls[0].second, ASYNC_EVENT_RELEASED);

        GDisp *h2 = G.handle_new(G.disp_engine(e.disp));
        slot_shutdown = G.block(h2, ASYNC_USER_SLOT_SIZE, nullptr, nullptr, log_event);
        // Destroying the engine while h2 still holds a block gives that block SHUTDOWN at once,
        // and later blocks on h2 are refused.
        hostkit_engine_destroy(e.engine);  // the engine goes first here
        // Nulled so that Engine's destructor still releases the dispatcher but does not destroy
        // the engine a second time.
        e.engine = nullptr;
        ASSERT_EQ(log.calls.size(), 2u);
        EXPECT_EQ(log.calls[1].first, slot_shutdown);
        EXPECT_EQ(log.calls[1].second, ASYNC_EVENT_SHUTDOWN);
        EXPECT_EQ(G.block(h2, 16, nullptr, nullptr, nullptr), nullptr);
        G.handle_release(h2);
    }
    g_log = nullptr;
}

// Holds an engine's thread inside a function of `disp` until let go, so
// that what is posted meanwhile waits in the queue.
struct Blocker {
    std::mutex m;
    std::condition_variable cv;
    bool inside = false;
    bool go = false;

    // Runs on the engine's thread and keeps it busy until let_go, or for at most 10 s.
    static void run(void *arg)
    {
        auto *b = static_cast<Blocker *>(arg);
        std::unique_lock<std::mutex> l(b->m);
        b->inside = true;
        b->cv.notify_all();
        b->cv.wait_for(l, std::chrono::seconds(10), [&] { return b->go; });
    }
    // False if scheduling fails or the thread is not inside `run` within 5 s.
    bool hold(GDisp *disp)
    {
        if (G.schedule(disp, run, this) != 0)
            return false;
        std::unique_lock<std::mutex> l(m);
        return cv.wait_for(l, std::chrono::seconds(5), [&] { return inside; });
    }
    void let_go()
    {
        std::lock_guard<std::mutex> l(m);
        go = true;
        cv.notify_all();
    }
};

// A completion committed (slot 11) but not yet run when its dispatcher is
// released is dropped through its event function, before the block around
// it: the owner of a nested operation may call back into the outer block,
// which must still exist then. Its callback never runs on freed blocks.
TEST(GlueBlock, ReleaseDropsACommittedCompletionBeforeTheBlockAroundIt)
{
    // A single thread, so work across both dispatchers runs strictly in the order it was queued.
    Engine e(1);
    GDisp *other = hostkit_dispatcher_new(e.engine);
    GDisp *d = hostkit_dispatcher_new(e.engine);
    ASSERT_NE(d, nullptr);
    EventLog log;
    g_log = &log;
    Events outer_cb, inner_cb;
    void *outer = G.block(d, 64, hit, &outer_cb, log_event);
    void *inner = G.block(d, 64, hit, &inner_cb, log_event);
    ASSERT_NE(inner, nullptr);
    Blocker blocker;
    // On `other`, so the thread is busy before anything from `d` is queued.
    ASSERT_TRUE(blocker.hold(other));
    ASSERT_EQ(G.complete_dispose(d), 0);  // the inner one, queued behind the blocker
    // Released while its committed completion is still waiting behind the blocker.
    hostkit_dispatcher_release(d);
    blocker.let_go();
    // One thread, first in first out: the committed completion has had its
    // turn once a function scheduled after it ran.
    Events later;
    ASSERT_EQ(G.schedule(other, hit, &later), 0);
    ASSERT_TRUE(later.wait(1));
    EXPECT_EQ(inner_cb.seen(), 0);
    EXPECT_EQ(outer_cb.seen(), 0);
    ASSERT_EQ(log.calls.size(), 2u);
    // The inner block hears RELEASED first, then the outer one; neither callback ran.
    EXPECT_EQ(log.calls[0], std::make_pair(inner, intptr_t(ASYNC_EVENT_RELEASED)));
    EXPECT_EQ(log.calls[1], std::make_pair(outer, intptr_t(ASYNC_EVENT_RELEASED)));
    hostkit_dispatcher_release(other);
    g_log = nullptr;
}

// Destroying an engine gives a completion still queued its shutdown event,
// so its owner hears of it (the pool calls its caller back and gives its
// reference back) instead of the block vanishing unannounced.
TEST(GlueEngine, DestroyGivesAQueuedCompletionItsShutdownEvent)
{
    EventLog log;
    g_log = &log;
    Events callback;
    hostkit_engine_config cfg{};
    cfg.threads = 1;
    // One thread, so the loop below holds the whole engine.
    async_engine *engine = hostkit_engine_new(&cfg);
    ASSERT_NE(engine, nullptr);
    GDisp *other = hostkit_dispatcher_new(engine);
    GDisp *d = hostkit_dispatcher_new(engine);
    void *block = G.block(d, 64, hit, &callback, log_event);
    ASSERT_NE(block, nullptr);
    // Holds the engine's only thread until the destroy has stopped the
    // loop: the engine leaves the list that slot 16 reads only after that.
    ASSERT_EQ(G.schedule(other,
                         [](void *) {
                             // Keeps making and closing streams until stream_new gives null, which
                             // happens once the destroy has taken the engine off the list.
                             while (async_stream *s = G.stream_new())
                                 G.stream_close(s, 1);
                         },
                         nullptr),
              0);
    // Queued behind the busy thread, so it is still pending when the destroy starts.
    ASSERT_EQ(G.complete_dispose(d), 0);
    hostkit_engine_destroy(engine);
    // The destroy delivered SHUTDOWN to the block in place of running its callback.
    EXPECT_EQ(callback.seen(), 0);
    ASSERT_EQ(log.calls.size(), 1u);
    EXPECT_EQ(log.calls[0], std::make_pair(block, intptr_t(ASYNC_EVENT_SHUTDOWN)));
    hostkit_dispatcher_release(d);
    hostkit_dispatcher_release(other);
    g_log = nullptr;
}

TEST(GlueSchedule, FromAForeignThreadRunsOnTheEngine)
{
    Engine e;
    Events ev;
    std::thread foreign([&] { EXPECT_EQ(G.schedule(e.disp, hit, &ev), 0); });
    foreign.join();
    ASSERT_TRUE(ev.wait(1));
    // The callback runs on an engine thread, neither the caller's thread nor the test's.
    EXPECT_NE(ev.thread, foreign.get_id());
    EXPECT_NE(ev.thread, std::this_thread::get_id());
    EXPECT_EQ(hostkit_dispatcher_wait(e.disp, 5000), 0);
}

// Shared by every run of one dispatcher's callbacks; `overlaps` counts entries that found another
// run still inside.
struct Exclusive {
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    std::atomic<int> runs{0};
};

void exclusive_fn(void *arg)
{
    auto *x = static_cast<Exclusive *>(arg);
    if (x->inside.fetch_add(1) != 0)
        ++x->overlaps;
    // Signal fences keep the compiler from removing the loop, which widens the window in which an
    // overlap could be seen.
    for (int i = 0; i < 200; ++i) {
        std::atomic_signal_fence(std::memory_order_seq_cst);
    }
    x->inside.fetch_sub(1);
    ++x->runs;
}

TEST(GlueDispatcher, CallbacksOfOneDispatcherNeverOverlap)
{
    // Four threads, so the two dispatchers can run in parallel while each stays serial within
    // itself.
    Engine e(4);
    GDisp *second = hostkit_dispatcher_new(e.engine);
    ASSERT_NE(second, nullptr);
    Exclusive x1, x2;
    // Two feeders each post 2000, so each dispatcher must run 4000 callbacks.
    constexpr int kEach = 2000;
    std::vector<std::thread> feeders;
    for (int t = 0; t < 2; ++t)
        feeders.emplace_back([&] {
            for (int i = 0; i < kEach; ++i) {
                G.schedule(e.disp, exclusive_fn, &x1);
                G.schedule(second, exclusive_fn, &x2);
            }
        });
    for (auto &t : feeders)
        t.join();
    ASSERT_EQ(hostkit_dispatcher_wait(e.disp, 20000), 0);
    ASSERT_EQ(hostkit_dispatcher_wait(second, 20000), 0);
    EXPECT_EQ(x1.runs.load(), 2 * kEach);
    EXPECT_EQ(x2.runs.load(), 2 * kEach);
    EXPECT_EQ(x1.overlaps.load(), 0);
    EXPECT_EQ(x2.overlaps.load(), 0);
    hostkit_dispatcher_release(second);
}

TEST(GlueDispatcher, WaitFromAnEngineThreadRefuses)
{
    Engine e;
    struct Ctx {
        GDisp *d;
        int result = 0;
        Events ev;
    } ctx{e.disp, 0, {}};
    ASSERT_EQ(G.schedule(e.disp,
                         [](void *p) {
                             auto *c = static_cast<Ctx *>(p);
                             // A wait called from inside one of its own callbacks returns -1 at
                             // once.
                             c->result = hostkit_dispatcher_wait(c->d, 1000);
                             c->ev.hit();
                         },
                         &ctx),
              0);
    ASSERT_TRUE(ctx.ev.wait(1));
    EXPECT_EQ(ctx.result, -1);
}

// ---- connect ----

struct ConnectCtx {
    // -99 marks a status the connect never wrote.
    int status = -99;
    int status_seen_by_timer = -99;
    Events done;
    Events timer;
};

void connect_done(void *arg)
{
    static_cast<ConnectCtx *>(arg)->done.hit();
}

TEST(GlueConnect, StatusesOfFinishedConnects)
{
    vextest::FaultServer server;
    ASSERT_TRUE(server.ok());
    server.add(vextest::FaultScript().close());
    struct Case {
        const char *name;
        std::string host;
        int port;
        int status;
        // Both the dispatcher's last error and the stream's error are compared with this.
        int error;  // expected last error, or 0 to skip
    } cases[] = {
        {"connected", "127.0.0.1", server.port(), ASYNC_CONNECT_OK, 0},
        {"connected by name", "localhost", server.port(), ASYNC_CONNECT_OK, 0},
        {"refused", "127.0.0.1", vextest::unused_loopback_port(), ASYNC_CONNECT_SOCKET_FAILED, kRefused},
        {"unresolvable", "no-such-host.invalid", 389, ASYNC_CONNECT_LOOKUP_FAILED, ASYNC_ELOOKUP_NOTFOUND},
        {"empty name", "", 389, ASYNC_CONNECT_LOOKUP_FAILED, ASYNC_ELOOKUP_BADNAME},
    };
    Engine e;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        async_stream *s = G.stream_new();
        ASSERT_NE(s, nullptr);
        ConnectCtx ctx;
        // The host goes in as a pointer and a length, so an empty name is length 0 and fails with
        // BADNAME.
        ASSERT_EQ(G.connect(s, c.host.data(), int(c.host.size()), c.port, &ctx.status, e.disp, connect_done, &ctx), 0);
        ASSERT_TRUE(ctx.done.wait(1, 10000));
        EXPECT_EQ(ctx.status, c.status);
        if (c.error) {
            EXPECT_EQ(G.last_error(e.disp), c.error);
            EXPECT_EQ(G.stream_error(s), c.error);
        }
        G.stream_close(s, 1);
    }
}

TEST(GlueConnect, BadArgumentsStartNothing)
{
    Engine e;
    async_stream *s = G.stream_new();
    int status;
    ConnectCtx ctx;
    // Ports 0 and 70000 are out of range; a null status pointer or a null callback is refused too,
    // each with -1.
    EXPECT_EQ(G.connect(s, "x", 1, 0, &status, e.disp, connect_done, &ctx), -1);
    EXPECT_EQ(G.connect(s, "x", 1, 70000, &status, e.disp, connect_done, &ctx), -1);
    EXPECT_EQ(G.connect(s, "x", 1, 389, nullptr, e.disp, connect_done, &ctx), -1);
    EXPECT_EQ(G.connect(s, "x", 1, 389, &status, e.disp, nullptr, &ctx), -1);
    G.stream_close(s, 1);
}

// A listener whose accept queue is full: further SYNs are dropped, so a
// connect to it neither succeeds nor fails.
struct BlackHole {
    // Members are set up in declaration order: the filler connection takes the listener's place in
    // its queue before the port is read.
    vextest::LoopbackListener listener{0};
    vextest::Socket filler{vextest::connect_loopback(listener.port())};
    int port = listener.port();
};

TEST(GlueConnect, HandleTimerAbandonsAPendingConnect)
{
    BlackHole hole;
    Engine e;
    GDisp *h = G.handle_new(G.disp_engine(e.disp));
    ASSERT_EQ(G.attach(e.disp, h), 0);
    async_stream *s = G.stream_new();
    ConnectCtx ctx;
    // Static so the captureless lambda can still become a plain function pointer and reach ctx.
    static ConnectCtx *current;
    current = &ctx;
    ASSERT_EQ(G.timer(h, 150,
                      [](void *) {
                          current->status_seen_by_timer = current->status;
                          current->timer.hit();
                      },
                      nullptr),
              0);
    ASSERT_EQ(G.connect(s, "127.0.0.1", 9, hole.port, &ctx.status, e.disp, connect_done, &ctx), 0);
    ASSERT_TRUE(ctx.timer.wait(1));
    // By the time the handle's 150 ms timer runs, the connect has already been marked as
    // cancelled.
    EXPECT_EQ(ctx.status_seen_by_timer, ASYNC_CONNECT_CANCELLED);
    ASSERT_EQ(hostkit_dispatcher_wait(e.disp, 5000), 0);
    EXPECT_EQ(ctx.done.seen(), 0) << "the continuation of an abandoned connect must not run";
    G.stream_close(s, 1);
    G.handle_release(h);
}

TEST(GlueConnect, StreamTimeOutEndsAConnectWithStatus1)
{
    BlackHole hole;
    Engine e;
    async_stream *s = G.stream_new();
    // A 100 ms write time-out also bounds the connect, which ends as cancelled with the platform's
    // timed-out error.
    ASSERT_EQ(G.write_timeout(s, 100), 0);
    ConnectCtx ctx;
    ASSERT_EQ(G.connect(s, "127.0.0.1", 9, hole.port, &ctx.status, e.disp, connect_done, &ctx), 0);
    ASSERT_TRUE(ctx.done.wait(1));
    EXPECT_EQ(ctx.status, ASYNC_CONNECT_CANCELLED);
    EXPECT_EQ(G.last_error(e.disp), kTimedOut);
    G.stream_close(s, 1);
}

TEST(GlueConnect, ClosingTheStreamAbandonsItsConnect)
{
    BlackHole hole;
    Engine e;
    async_stream *s = G.stream_new();
    ConnectCtx ctx;
    ASSERT_EQ(G.connect(s, "127.0.0.1", 9, hole.port, &ctx.status, e.disp, connect_done, &ctx), 0);
    // Closed while still pending: neither the callback nor the status write ever happens.
    G.stream_close(s, 1);
    ASSERT_EQ(hostkit_dispatcher_wait(e.disp, 5000), 0);
    EXPECT_EQ(ctx.done.seen(), 0);
    EXPECT_EQ(ctx.status, -99);
}

// ---- reads and writes ----

struct IoCtx {
    int result = -99;
    Events done;
};

void io_done(void *arg)
{
    static_cast<IoCtx *>(arg)->done.hit();
}

// Connects a stream to the fault server on e's dispatcher.
async_stream *connected(Engine &e, int port)
{
    async_stream *s = G.stream_new();
    ConnectCtx ctx;
    if (G.connect(s, "127.0.0.1", 9, port, &ctx.status, e.disp, connect_done, &ctx) != 0 || !ctx.done.wait(1) ||
        ctx.status != 0) {
        G.stream_close(s, 1);
        return nullptr;
    }
    return s;
}

TEST(GlueRead, MinimumIsCollectedAcrossSplitWrites)
{
    const std::string reply = "0123456789abcdefghij";
    vextest::FaultServer server;
    // The reply comes in pieces of 3, 5 and 3 bytes, then the rest, so a minimum of 12 can only be
    // met by gathering across writes.
    server.add(vextest::FaultScript().send_split(reply, {3, 5, 3}).hold());
    Engine e;
    async_stream *s = connected(e, server.port());
    ASSERT_NE(s, nullptr);
    char buf[64] = {};
    IoCtx io;
    ASSERT_EQ(G.read_async(s, buf, sizeof buf, 12, &io.result, e.disp, io_done, &io), 0);
    ASSERT_TRUE(io.done.wait(1));
    // At least the minimum, and possibly more, since everything that has arrived may be taken.
    ASSERT_GE(io.result, 12);
    EXPECT_EQ(std::string(buf, size_t(io.result)), reply.substr(0, size_t(io.result)));
    G.stream_close(s, 1);
}

TEST(GlueRead, EndsOfStreamAndTimeOut)
{
    struct Case {
        const char *name;
        vextest::FaultScript script;
        int read_ms;
        int result;
        int error;
    } cases[] = {
        {"closed with nothing", vextest::FaultScript().read_bytes(1).close(), 0, ASYNC_IO_CLOSED, 0},
        {"closed short of the minimum", vextest::FaultScript().read_bytes(1).send("abc").close(), 0, 3, 0},
        {"nothing within the time-out", vextest::FaultScript().hold(), 100, ASYNC_IO_FAILED, kTimedOut},
        // The reset waits for our byte, so that it cannot beat the connect.
        {"reset", vextest::FaultScript().read_bytes(1).reset(), 0, ASYNC_IO_FAILED, kReset},
    };
    // The fourth case, the reset, is replaced under Wine.
    if (under_wine())
        cases[3] = {"reset, read by Wine as a close", vextest::FaultScript().read_bytes(1).reset(), 0,
                    ASYNC_IO_CLOSED, 0};
    Engine e;
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        vextest::FaultServer server;
        server.add(c.script);
        async_stream *s = connected(e, server.port());
        ASSERT_NE(s, nullptr);
        // 0 means the read waits without a limit, as the CloseWakes test also uses.
        G.read_timeout(s, c.read_ms);
        // This byte satisfies the script's read_bytes(1), so the close or reset comes only after
        // the connect.
        ASSERT_EQ(G.write(s, "!", 1), 1);
        char buf[64];
        IoCtx io;
        ASSERT_EQ(G.read_async(s, buf, sizeof buf, 12, &io.result, e.disp, io_done, &io), 0);
        ASSERT_TRUE(io.done.wait(1));
        EXPECT_EQ(io.result, c.result);
        if (c.error) {
            EXPECT_EQ(G.last_error(e.disp), c.error);
            EXPECT_EQ(G.stream_error(s), c.error);
        }
        G.stream_close(s, 1);
    }
}

TEST(GlueWrite, LargeWriteArrivesWhole)
{
    const int kSize = 4 << 20;  // far beyond the socket buffers
    vextest::FaultServer server;
    server.add(vextest::FaultScript().read_bytes(kSize).send("ok").hold());
    Engine e;
    async_stream *s = connected(e, server.port());
    ASSERT_NE(s, nullptr);
    std::string data(size_t(kSize), 'x');
    IoCtx w;
    // Completes only when all 4 MiB have been written, and reports that whole count.
    ASSERT_EQ(G.write_async(s, data.data(), kSize, &w.result, e.disp, io_done, &w), 0);
    ASSERT_TRUE(w.done.wait(1, 20000));
    EXPECT_EQ(w.result, kSize);
    char buf[8];
    IoCtx r;
    // The peer sends "ok" only after reading every byte, so 2 bytes here confirm the write arrived
    // whole.
    ASSERT_EQ(G.read_async(s, buf, sizeof buf, 2, &r.result, e.disp, io_done, &r), 0);
    ASSERT_TRUE(r.done.wait(1));
    EXPECT_EQ(r.result, 2);
    G.stream_close(s, 1);
}

TEST(GlueRead, TimeOutLeavesAWriteInFlightAlone)
{
    // The peer reads nothing until well after our read has timed out, so
    // the write is still waiting for room when the read's time-out fires.
    const int kSize = 4 << 20;
    vextest::FaultServer server;
    server.add(vextest::FaultScript().delay(600).read_bytes(kSize).hold());
    Engine e;
    async_stream *s = connected(e, server.port());
    ASSERT_NE(s, nullptr);
    // 200 ms, well before the peer starts reading at 600 ms, so the read's time-out fires while
    // the write is still blocked.
    G.read_timeout(s, 200);
    std::string data(size_t(kSize), 'x');
    IoCtx w, r;
    ASSERT_EQ(G.write_async(s, data.data(), kSize, &w.result, e.disp, io_done, &w), 0);
    char buf[16];
    ASSERT_EQ(G.read_async(s, buf, sizeof buf, 1, &r.result, e.disp, io_done, &r), 0);
    ASSERT_TRUE(r.done.wait(1));
    EXPECT_EQ(r.result, ASYNC_IO_FAILED);
    // The read's time-out must not end the write; it still delivers all 4 MiB.
    ASSERT_TRUE(w.done.wait(1, 10000)) << "the write was abandoned";
    EXPECT_EQ(w.result, kSize);
    G.stream_close(s, 1);
}

TEST(GlueSync, WrappedSocketReadsAndWrites)
{
    namespace L = vextest::ldap;
    vextest::FaultServer server;
    server.add(vextest::FaultScript().read_message().reply([](int id) {
        return L::message(id, L::bind_response(0));
    }).hold());
    Engine e;  // slot 17 needs a live engine for its TLS settings
    int fd = int(vextest::connect_loopback(server.port()));
    ASSERT_GE(fd, 0);
    // The stream takes over the descriptor, and the close at the end closes it too.
    async_stream *s = G.stream_wrap(fd);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(G.wrapped(s, 1), 0);
    G.read_timeout(s, 2000);
    G.write_timeout(s, 2000);
    // An anonymous version 3 bind request with message id 7; the server replies with the same id.
    std::string bind = L::message(7, L::tlv(0x60, L::integer(0x02, 3) + L::octets("") + L::tlv(0x80, "")));
    EXPECT_EQ(G.write(s, bind.data(), int(bind.size())), int(bind.size()));
    char buf[64];
    int n = G.read(s, buf, sizeof buf);
    ASSERT_GT(n, 0);
    EXPECT_EQ(L::message_id(std::string(buf, size_t(n))), 7);
    // The hold ends only when we go; a read now times out.
    G.read_timeout(s, 50);
    EXPECT_EQ(G.read(s, buf, sizeof buf), ASYNC_IO_FAILED);
    EXPECT_EQ(G.stream_error(s), kTimedOut);
    G.stream_close(s, 1);  // closes fd too
}

#ifndef _WIN32
// A close from another thread wakes a synchronous read that waits without
// a limit, instead of leaving it asleep on a descriptor number that the close
// gave back (and the next open may take).
TEST(GlueSync, CloseWakesAReadWaitingWithoutLimit)
{
    vextest::FaultServer server;
    server.add(vextest::FaultScript().hold());
    Engine e;
    int fd = int(vextest::connect_loopback(server.port()));
    ASSERT_GE(fd, 0);
    async_stream *s = G.stream_wrap(fd);
    ASSERT_NE(s, nullptr);
    G.read_timeout(s, 0);
    // Heap-held: a reader that never wakes is abandoned with it.
    struct Reader {
        // The reader's thread id, which lets wait_until_asleep see it blocked in the kernel.
        std::atomic<pid_t> tid{0};
        // 1 means the read has not returned yet.
        std::atomic<int> result{1};
    };
    // Shared with the thread, so a reader that is detached and never wakes still holds live
    // memory.
    auto r = std::make_shared<Reader>();
    std::thread reader([r, s] {
        r->tid = gettid();
        char buf[16];
        r->result = G.read(s, buf, sizeof buf);
    });
    while (r->tid == 0)
        std::this_thread::yield();
    // The close must come while the read is already asleep; otherwise the test would not cover the
    // wake.
    ASSERT_TRUE(vextest::wait_until_asleep(r->tid));
    G.stream_close(s, 0);
    int reused[2];
    // Takes the lowest free descriptor, likely the number just closed, so a read that slept on
    // would be watching the pipe.
    ASSERT_EQ(pipe(reused), 0);  // likely takes the closed number
    bool woke = false;
    // Polls for up to 5 s in steps of 10 ms.
    for (int i = 0; i < 500 && !woke; ++i) {
        woke = r->result != 1;
        if (!woke)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!woke) {
        // Detached rather than joined, so a reader stuck forever does not hang the test.
        reader.detach();
        FAIL() << "the read slept on after the close";
    }
    reader.join();
    close(reused[0]);
    close(reused[1]);
    G.stream_close(s, 1);
    EXPECT_EQ(r->result, ASYNC_IO_FAILED);
}

#endif

TEST(GlueSync, NoEngineNoStream)
{
    // Every earlier test's Engine has been destroyed by now, and without an engine neither a new
    // nor a wrapped stream is made.
    EXPECT_EQ(G.stream_new(), nullptr);
    EXPECT_EQ(G.stream_wrap(0), nullptr);
}

// ---- TLS ----

#ifdef _WIN32
// Without OpenSSL a stream cannot start TLS: slot 41 fails, says why, and
// leaves the connection as it was.
TEST(GlueTls, StartFailsWithoutTls)
{
    vextest::FaultServer server;
    server.add(vextest::FaultScript().read_bytes(1).send("ok").hold());
    Engine e;
    async_stream *s = connected(e, server.port());
    ASSERT_NE(s, nullptr);
    // 0 means TLS did not start; the error says why, and the plain connection still carries the
    // write and the read below.
    EXPECT_EQ(G.tls_start(s, 0, "localhost"), 0);
    EXPECT_EQ(G.stream_error(s), HOSTKIT_ETLS);
    G.read_timeout(s, 5000);
    G.write_timeout(s, 5000);
    ASSERT_EQ(G.write(s, "!", 1), 1);
    char buf[8];
    EXPECT_GT(G.read(s, buf, 2), 0);
    G.stream_close(s, 1);
}
#else

class GlueTls : public vextest::SlapdSuite {};

TEST_F(GlueTls, VerificationAgainstTheGivenCa)
{
    struct Case {
        const char *name;
        std::string ca;
        int no_verify;
        const char *host;
        int ok;
        int error;
    } cases[] = {
        {"its own CA", dir_->ca_file(), 0, "localhost", 1, 0},
        {"by address", dir_->ca_file(), 0, "127.0.0.1", 1, 0},
        {"another CA", dir_->other_ca_file(), 0, "localhost", 0, HOSTKIT_ETLS_VERIFY},
        {"wrong host name", dir_->ca_file(), 0, "wrong.example", 0, HOSTKIT_ETLS_VERIFY},
        {"another CA, checks off", dir_->other_ca_file(), 1, "localhost", 1, 0},
    };
    namespace L = vextest::ldap;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The CA file and the verification switch are engine settings, so each case needs its own
        // engine.
        Engine e(1, c.ca.c_str(), c.no_verify);
        ASSERT_NE(e.disp, nullptr);
        async_stream *s = G.stream_new();
        G.read_timeout(s, 5000);
        G.write_timeout(s, 5000);
        ConnectCtx ctx;
        ASSERT_EQ(G.connect(s, "localhost", 9, dir_->tls_port(), &ctx.status, e.disp, connect_done, &ctx), 0);
        ASSERT_TRUE(ctx.done.wait(1));
        ASSERT_EQ(ctx.status, 0);
        EXPECT_EQ(G.tls_start(s, 0, c.host), c.ok);
        if (!c.ok) {
            EXPECT_EQ(G.stream_error(s), c.error);
        } else {
            EXPECT_EQ(G.tls_started(s, 0), 0);
            // An anonymous bind over the TLS stream, asynchronously.
            std::string bind = L::message(1, L::tlv(0x60, L::integer(0x02, 3) + L::octets("") + L::tlv(0x80, "")));
            IoCtx w, r;
            ASSERT_EQ(G.write_async(s, bind.data(), int(bind.size()), &w.result, e.disp, io_done, &w), 0);
            ASSERT_TRUE(w.done.wait(1));
            EXPECT_EQ(w.result, int(bind.size()));
            char buf[256];
            // 14 is the length of the expected bind response compared below, so the read waits for
            // all of it.
            ASSERT_EQ(G.read_async(s, buf, sizeof buf, 14, &r.result, e.disp, io_done, &r), 0);
            ASSERT_TRUE(r.done.wait(1));
            ASSERT_GE(r.result, 14);
            std::string resp(buf, size_t(r.result));
            EXPECT_EQ(resp, L::message(1, L::bind_response(0)));
        }
        G.stream_close(s, 1);
    }
}

#endif

}  // namespace
