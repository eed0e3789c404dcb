// Mutexes, condition variables, read-write locks and the global lock across
// threads. Threads are ordered by handshakes under the mutex under test; every
// wait is bounded, and a thread left blocked by a broken layer is detached
// with its state kept alive, so a failure ends the test instead of hanging it.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <memory>
#include <thread>
#include <vector>

#include "vex_clock.h"
#include "vexcore/p_thread.h"
#include "wait_util.h"

using vextest::eventually;
using vextest::stays_false;

namespace {

// Threads that are joined when they finished and abandoned when they did not.
class Crew {
public:
    // Moves the callable into a new std::thread at once. The callable must increment done as its
    // last act, or finish counts that thread as unfinished and detaches it.
    template <class F>
    void start(F f) { threads_.emplace_back(std::move(f)); }
    // True when every thread finished in time.
    bool finish()
    {
        // With nothing started there is nothing to wait for; this also makes the destructor's call
        // do nothing after an earlier finish cleared the vector.
        if (threads_.empty())
            return true;
        // All or nothing: with three threads started, all are joined only once done reaches 3. If
        // even one is late, every thread is detached, because joining a thread that is still
        // blocked would hang the test instead of failing it.
        bool all = eventually([&] { return done->load() == static_cast<int>(threads_.size()); });
        for (auto &t : threads_) {
            if (all)
                t.join();
            else
                t.detach();
        }
        // Clearing the vector and resetting done to 0 lets the same Crew start another batch.
        threads_.clear();
        done->store(0);
        return all;
    }
    // Runs finish for threads that a failed ASSERT left behind, so no std::thread is destroyed
    // while still joinable, which would call std::terminate.
    ~Crew() { finish(); }
    // Each thread counts itself done here as its last act.
    std::shared_ptr<std::atomic<int>> done = std::make_shared<std::atomic<int>>(0);

private:
    std::vector<std::thread> threads_;
};

// State shared with waiting threads; heap-held so an abandoned thread never
// touches a dead stack frame.
struct Shared {
    // Zero-filled and never passed to an init call; its first lock sets it up, as MutexTest checks
    // for static storage.
    p_thread_mutex_t mutex{};
    // Also zero-filled and set up on first use; a destroy puts valid back to 0.
    p_thread_cond_t cond{};
    // Counted before the wait starts, so a queued count of n means n waiters have reached the
    // wait.
    int queued = 0;            // waiters that went to sleep (guarded by mutex)
    std::vector<int> woken;    // ids in wake order (guarded by mutex)
    int token = 0;             // guarded by mutex

    // Runs when the last shared_ptr goes, which for a detached waiter may be long after the test
    // ended.
    ~Shared()
    {
        // Skips a condition variable that a test already destroyed: with valid back to 0, a second
        // destroy would be refused with -1, as InvalidObjectsAreRefused shows for zero storage.
        if (cond.valid != 0)
            p_thread_cond_destroy(&cond);
        p_thread_mutex_destroy(&mutex);
    }

    // Reading under the mutex is what gives the count its meaning. A waiter increments queued and
    // only lets the mutex go inside the wait, so by the time this lock succeeds, every counted
    // waiter is already in the queue.
    int count_queued()
    {
        p_thread_mutex_lock(&mutex);
        int n = queued;
        p_thread_mutex_unlock(&mutex);
        return n;
    }
    // Returns a copy taken under the mutex, so the caller compares a snapshot while waiters keep
    // appending.
    std::vector<int> wake_order()
    {
        p_thread_mutex_lock(&mutex);
        std::vector<int> w = woken;
        p_thread_mutex_unlock(&mutex);
        return w;
    }
};

// A waiter that counts itself queued under the mutex: the wait puts it in the
// queue before letting the mutex go, so once the mutex is had again after
// `queued` went up, the waiter is in the queue.
void wait_once(std::shared_ptr<Shared> s, std::shared_ptr<std::atomic<int>> done, int id, const p_thread_timespec_t *deadline = nullptr,
               int *result = nullptr, int *token_seen = nullptr)
{
    // The increment and the start of the wait happen under one hold of the mutex, with no release
    // in between; count_queued depends on this.
    p_thread_mutex_lock(&s->mutex);
    ++s->queued;
    // A null deadline chooses the untimed wait. The tests expect 0 after a wake-up, 60 after a
    // time-out, and -1 with errno set when the call is refused.
    int rc = deadline ? p_thread_cond_timedwait(&s->cond, &s->mutex, deadline)
                      : p_thread_cond_wait(&s->cond, &s->mutex);
    // Appended under the re-taken mutex, so woken records the order in which waiters got the mutex
    // back.
    s->woken.push_back(id);
    if (result)
        *result = rc;
    // Read under the same mutex the test holds while writing token and signalling, so a waiter
    // released by that signal sees the new value.
    if (token_seen)
        *token_seen = s->token;
    p_thread_mutex_unlock(&s->mutex);
    // Counted done only after unlocking, so Crew::finish joins only threads that no longer touch
    // s.
    ++*done;
}

// Whole seconds with 0 nanoseconds. seconds_from_now(2) therefore falls between one and two real
// seconds ahead, depending on how far the clock is into its current second.
p_thread_timespec_t seconds_from_now(int64_t s) { return p_thread_timespec_t{vex_clock_now() + s, 0}; }

}  // namespace

// ---- mutexes ----

// Static storage never initialised, and a mutex after destroy, are both
// fresh mutexes: locked, unlocked and locked again, recursively too.
TEST(MutexTest, NeverInitialisedAndDestroyedStorageAreUsable)
{
    // static gives zero storage with no init call.
    static p_thread_mutex_t never_initialised;
    p_thread_mutex_t destroyed{};
    ASSERT_EQ(p_thread_mutex_init(&destroyed, nullptr), 0);
    ASSERT_EQ(p_thread_mutex_destroy(&destroyed), 0);
    // Both mutexes go through the same sequence: lock, unlock, then lock and trylock by the same
    // thread to depth 2, two unlocks, and destroy. Every step must return 0.
    for (p_thread_mutex_t *m : {&never_initialised, &destroyed}) {
        EXPECT_EQ(p_thread_mutex_lock(m), 0);
        EXPECT_EQ(p_thread_mutex_unlock(m), 0);
        EXPECT_EQ(p_thread_mutex_lock(m), 0);
        EXPECT_EQ(p_thread_mutex_trylock(m), 0);
        EXPECT_EQ(p_thread_mutex_unlock(m), 0);
        EXPECT_EQ(p_thread_mutex_unlock(m), 0);
        EXPECT_EQ(p_thread_mutex_destroy(m), 0);
    }
}

TEST(MutexTest, RecursiveHolderKeepsOthersOutUntilTheLastUnlock)
{
    p_thread_mutex_t m{};
    ASSERT_EQ(p_thread_mutex_init(&m, nullptr), 0);
    // Runs trylock on a fresh thread and joins it at once, so the result shows who holds the mutex
    // at that moment. A success is undone right away, leaving the mutex as it was.
    auto other_trylock = [&m] {
        int rc = -1;
        std::thread t([&] {
            rc = p_thread_mutex_trylock(&m);
            if (rc == 0)
                p_thread_mutex_unlock(&m);
        });
        t.join();
        return rc;
    };
    ASSERT_EQ(p_thread_mutex_lock(&m), 0);
    ASSERT_EQ(p_thread_mutex_lock(&m), 0);  // would deadlock if not recursive
    // At depth 2, another thread gets 16.
    EXPECT_EQ(other_trylock(), 16);
    ASSERT_EQ(p_thread_mutex_unlock(&m), 0);
    // Depth 1 still keeps the other thread out.
    EXPECT_EQ(other_trylock(), 16);
    ASSERT_EQ(p_thread_mutex_unlock(&m), 0);
    // Depth 0: the mutex is free and the other thread's trylock succeeds.
    EXPECT_EQ(other_trylock(), 0);
    EXPECT_EQ(p_thread_mutex_destroy(&m), 0);
}

TEST(MutexTest, UnlockByANonHolderIsRefusedAndChangesNothing)
{
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer reports the wrong-thread unlock this test makes on purpose";
#endif
    p_thread_mutex_t m{};
    EXPECT_EQ(p_thread_mutex_unlock(&m), 1);  // never locked
    ASSERT_EQ(p_thread_mutex_lock(&m), 0);
    int rc_unlock = -1, rc_try = -1;
    // The second thread tries to release a mutex the main thread holds. It is refused with 1, and
    // its own trylock then gets 16, showing the mutex stayed held.
    std::thread([&] {
        rc_unlock = p_thread_mutex_unlock(&m);
        rc_try = p_thread_mutex_trylock(&m);
    }).join();
    EXPECT_EQ(rc_unlock, 1);
    EXPECT_EQ(rc_try, 16);
    // The holder's single unlock still returns 0, so the refused unlock did not lower the count.
    EXPECT_EQ(p_thread_mutex_unlock(&m), 0);
    EXPECT_EQ(p_thread_mutex_destroy(&m), 0);
}

TEST(MutexTest, NullIsRefused)
{
    // For mutexes the code 22 is the return value; errno is not involved, unlike the condition
    // variable calls below.
    EXPECT_EQ(p_thread_mutex_init(nullptr, nullptr), 22);
    EXPECT_EQ(p_thread_mutex_lock(nullptr), 22);
    EXPECT_EQ(p_thread_mutex_trylock(nullptr), 22);
    EXPECT_EQ(p_thread_mutex_unlock(nullptr), 22);
    EXPECT_EQ(p_thread_mutex_destroy(nullptr), 22);
}

// Zero-filled mutexes reached first by several threads at once: each must be
// initialised once, or two threads would hold "it" together and lose updates.
TEST(MutexTest, ConcurrentFirstUseOfZeroStorageInitialisesOnce)
{
    // 4 threads times 500 increments gives 2000 per round. The 40 rounds give the first-use race
    // many chances to happen.
    constexpr int threads = 4, rounds = 40, per_thread = 500;
    for (int round = 0; round < rounds; ++round) {
        // make_unique value-initialises, so each round starts from fresh zero-filled storage and
        // each round is a first use.
        auto m = std::make_unique<p_thread_mutex_t>();
        long counter = 0;
        std::atomic<int> ready{0};
        std::vector<std::thread> crew;
        for (int t = 0; t < threads; ++t) {
            crew.emplace_back([&] {
                // Spin barrier: no thread starts locking until all four have arrived, which brings
                // their first lock calls as close together as possible.
                ++ready;
                while (ready.load() < threads) {
                }
                for (int i = 0; i < per_thread; ++i) {
                    p_thread_mutex_lock(m.get());
                    // counter is guarded only by m, so two threads holding it together would lose
                    // increments.
                    ++counter;
                    p_thread_mutex_unlock(m.get());
                }
            });
        }
        for (auto &t : crew)
            t.join();
        // A total below 2000 means two threads held the mutex at once.
        ASSERT_EQ(counter, long{threads} * per_thread) << "round " << round;
        ASSERT_EQ(m->initialized, 1u);
        p_thread_mutex_destroy(m.get());
    }
}

// ---- condition variables ----

TEST(CondTest, ThreeWaitersWakeInTheOrderTheyBeganToWait)
{
    // Each waiter lambda holds its own copy of s, so a detached waiter keeps the state alive after
    // the test returns.
    auto s = std::make_shared<Shared>();
    Crew crew;
    // Starting waiters one at a time, and waiting until each is counted, fixes their places in the
    // queue as 1, 2, 3.
    for (int id = 1; id <= 3; ++id) {
        crew.start([s, d = crew.done, id] { wait_once(s, d, id); });
        ASSERT_TRUE(eventually([&] { return s->count_queued() == id; }));
    }
    for (size_t n = 1; n <= 3; ++n) {
        p_thread_mutex_lock(&s->mutex);
        EXPECT_EQ(p_thread_cond_signal(&s->cond), 0);
        p_thread_mutex_unlock(&s->mutex);
        // Each signal must add exactly one id: at least n within the bound, and no more than n
        // while stays_false watches.
        ASSERT_TRUE(eventually([&] { return s->wake_order().size() >= n; })) << "signal " << n << " woke nobody";
        // No more than one thread per signal.
        EXPECT_TRUE(stays_false([&] { return s->wake_order().size() > n; }));
    }
    // The wake order matches the order in which the waits began.
    EXPECT_EQ(s->wake_order(), (std::vector<int>{1, 2, 3}));
    ASSERT_TRUE(crew.finish());
    // Returns 0 because no waiter remains. The Shared destructor then skips the condition
    // variable, since valid is back to 0.
    EXPECT_EQ(p_thread_cond_destroy(&s->cond), 0);
}

TEST(CondTest, ASignalWithNoWaiterIsLost)
{
    auto s = std::make_shared<Shared>();
    Crew crew;
    // Signal and broadcast on a zero condition variable with no waiter succeed and leave nothing
    // behind for a later waiter.
    EXPECT_EQ(p_thread_cond_signal(&s->cond), 0);
    EXPECT_EQ(p_thread_cond_broadcast(&s->cond), 0);
    // Heap-held so that a detached waiter writes to live memory.
    auto seen = std::make_shared<int>(-1);
    crew.start([s, d = crew.done, seen] { wait_once(s, d, 1, nullptr, nullptr, seen.get()); });
    ASSERT_TRUE(eventually([&] { return s->count_queued() == 1; }));
    EXPECT_TRUE(stays_false([&] { return !s->wake_order().empty(); })) << "woke without a signal";
    p_thread_mutex_lock(&s->mutex);
    // token is written before the signal, under the mutex. A waiter that returns without this
    // signal reads 0, not 1.
    s->token = 1;
    p_thread_cond_signal(&s->cond);
    p_thread_mutex_unlock(&s->mutex);
    ASSERT_TRUE(crew.finish());
    EXPECT_EQ(*seen, 1) << "returned before the signal that was meant for it";
}

TEST(CondTest, BroadcastWakesEveryoneWaitingAndNobodyLater)
{
    auto s = std::make_shared<Shared>();
    Crew crew;
    for (int id = 1; id <= 3; ++id)
        crew.start([s, d = crew.done, id] { wait_once(s, d, id); });
    ASSERT_TRUE(eventually([&] { return s->count_queued() == 3; }));
    p_thread_mutex_lock(&s->mutex);
    // Broadcast under the mutex releases all three queued waiters.
    EXPECT_EQ(p_thread_cond_broadcast(&s->cond), 0);
    p_thread_mutex_unlock(&s->mutex);
    ASSERT_TRUE(eventually([&] { return s->wake_order().size() == 3; }));

    // A fourth waiter that arrives after the broadcast must not be released by it.
    crew.start([s, d = crew.done] { wait_once(s, d, 4); });
    ASSERT_TRUE(eventually([&] { return s->count_queued() == 4; }));
    EXPECT_TRUE(stays_false([&] { return s->wake_order().size() > 3; }));
    // Sent without holding the mutex; it releases the fourth waiter.
    p_thread_cond_signal(&s->cond);
    ASSERT_TRUE(crew.finish());
    EXPECT_EQ(s->wake_order().back(), 4);
}

TEST(CondTest, DeadlineAtOrBeforeTheCurrentSecondExpiresAtOnceWithTheMutexHeld)
{
    auto s = std::make_shared<Shared>();
    const int64_t now = vex_clock_now();
    // Every deadline has 999999999 nanoseconds, yet even the current second counts as reached at
    // once. INT64_MIN checks that the most negative seconds value also expires immediately.
    for (int64_t sec : {now, now - 1, int64_t{0}, int64_t{INT64_MIN}}) {
        SCOPED_TRACE(sec);
        p_thread_timespec_t deadline{sec, 999999999};
        ASSERT_EQ(p_thread_mutex_lock(&s->mutex), 0);
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(p_thread_cond_timedwait(&s->cond, &s->mutex, &deadline), 60);
        // Generous: only a wait for the deadline's next second (or longer) fails it.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
        int other = -1;
        // Another thread's trylock getting 16 shows that the timed-out wait returned with this
        // thread holding the mutex again.
        std::thread([&] { other = p_thread_mutex_trylock(&s->mutex); }).join();
        EXPECT_EQ(other, 16) << "the mutex was not taken again";
        EXPECT_EQ(p_thread_mutex_unlock(&s->mutex), 0);
    }
    // Nothing stays queued behind a time-out.
    EXPECT_EQ(p_thread_cond_destroy(&s->cond), 0);
}

TEST(CondTest, DeadlinesFollowTheLibraryClock)
{
    auto s = std::make_shared<Shared>();
    // An hour ahead of the library clock, a deadline ten real seconds away has passed.
    p_thread_timespec_t deadline{static_cast<int64_t>(std::time(nullptr)) + 10, 0};
    // Moves the library clock one hour ahead. The wait compares the deadline with this clock, not
    // with std::time.
    vex_clock_advance(3600);
    p_thread_mutex_lock(&s->mutex);
    auto start = std::chrono::steady_clock::now();
    int rc = p_thread_cond_timedwait(&s->cond, &s->mutex, &deadline);
    auto took = std::chrono::steady_clock::now() - start;
    p_thread_mutex_unlock(&s->mutex);
    // Put back before any check, so later tests see the clock unmoved whatever the result.
    vex_clock_advance(-3600);
    EXPECT_EQ(rc, 60);
    EXPECT_LT(took, std::chrono::seconds(5));
}

TEST(CondTest, TimedWaitWokenBeforeItsDeadlineReturnsZero)
{
    auto s = std::make_shared<Shared>();
    Crew crew;
    auto rc = std::make_shared<int>(-1);
    // Sixty seconds gives the signal far more time than it needs.
    auto deadline = std::make_shared<p_thread_timespec_t>(seconds_from_now(60));
    crew.start([s, d = crew.done, rc, deadline] { wait_once(s, d, 1, deadline.get(), rc.get()); });
    ASSERT_TRUE(eventually([&] { return s->count_queued() == 1; }));
    // Sent long before the deadline, so the wait returns 0 rather than 60.
    p_thread_cond_signal(&s->cond);
    ASSERT_TRUE(crew.finish());
    EXPECT_EQ(*rc, 0);
}

// A timed waiter between two untimed ones times out and leaves from the middle
// of the queue; the others stay queued in their order.
TEST(CondTest, ATimedOutWaiterLeavesTheOthersQueued)
{
    auto s = std::make_shared<Shared>();
    Crew crew;
    auto rc = std::make_shared<int>(-1);
    auto deadline = std::make_shared<p_thread_timespec_t>();
    crew.start([s, d = crew.done] { wait_once(s, d, 1); });
    ASSERT_TRUE(eventually([&] { return s->count_queued() == 1; }));
    // One to two seconds away: long enough for the third waiter to queue behind it.
    *deadline = seconds_from_now(2);
    crew.start([s, d = crew.done, rc, deadline] { wait_once(s, d, 2, deadline.get(), rc.get()); });
    ASSERT_TRUE(eventually([&] { return s->count_queued() == 2; }));
    crew.start([s, d = crew.done] { wait_once(s, d, 3); });
    ASSERT_TRUE(eventually([&] { return s->count_queued() == 3; }));

    // The middle waiter's time-out takes it out of the queue, and it appends 2 while 1 and 3 keep
    // sleeping.
    ASSERT_TRUE(eventually([&] { return s->wake_order().size() == 1; })) << "timed wait never expired";
    EXPECT_EQ(s->wake_order(), (std::vector<int>{2}));
    p_thread_mutex_lock(&s->mutex);
    // Read under the mutex because the waiter wrote rc while holding it.
    EXPECT_EQ(*rc, 60);
    p_thread_mutex_unlock(&s->mutex);

    // Two signals then release the untimed waiters in their original order, 1 and then 3. This
    // shows the queue stayed linked after the removal from its middle.
    for (size_t n = 2; n <= 3; ++n) {
        p_thread_cond_signal(&s->cond);
        ASSERT_TRUE(eventually([&] { return s->wake_order().size() == n; }));
    }
    EXPECT_EQ(s->wake_order(), (std::vector<int>{2, 1, 3}));
    ASSERT_TRUE(crew.finish());
}

TEST(CondTest, DestroyWhileWaitedOnIsBusyAndLeavesItUsable)
{
    auto s = std::make_shared<Shared>();
    Crew crew;
    crew.start([s, d = crew.done] { wait_once(s, d, 1); });
    ASSERT_TRUE(eventually([&] { return s->count_queued() == 1; }));
    errno = 0;
    // Unlike the mutex calls, destroy reports through errno: it returns -1 and sets errno to 16,
    // and the condition variable stays usable.
    EXPECT_EQ(p_thread_cond_destroy(&s->cond), -1);
    EXPECT_EQ(errno, 16);
    p_thread_cond_signal(&s->cond);
    ASSERT_TRUE(crew.finish());
    // With the waiter gone, destroy succeeds and resets valid to 0.
    EXPECT_EQ(p_thread_cond_destroy(&s->cond), 0);
    EXPECT_EQ(s->cond.valid, 0u);
}

// A wait by a thread that does not hold the mutex would guard nothing: it is
// refused at once with the unlock's error, and leaves nothing queued.
TEST(CondTest, AWaitWithoutTheMutexIsRefusedAndLeavesNothingQueued)
{
    auto s = std::make_shared<Shared>();
    // Never locked by anyone. Heap-held so that a waiter left running never refers to a dead stack
    // frame.
    auto never_locked = std::make_shared<p_thread_mutex_t>();
    Crew crew;
    auto results = std::make_shared<std::vector<std::pair<int, int>>>();
    // Records both rc and errno, because a refused wait reports through errno.
    crew.start([s, results, never_locked, d = crew.done] {
        errno = 0;
        int rc = p_thread_cond_wait(&s->cond, never_locked.get());
        results->push_back({rc, errno});
        ++*d;
    });
    bool finished = crew.finish();
    // A wait that was not refused is still asleep in the queue; the broadcast lets it go before
    // the assert ends the test.
    if (!finished)
        p_thread_cond_broadcast(&s->cond);  // let the stray waiter go
    ASSERT_TRUE(finished) << "waited without holding the mutex";
    ASSERT_EQ(results->size(), 1u);
    // -1 with errno 1, the same 1 a mutex unlock by a non-holder returns.
    EXPECT_EQ((*results)[0], std::make_pair(-1, 1));
    // The refused wait left nothing queued, so destroy succeeds.
    EXPECT_EQ(p_thread_cond_destroy(&s->cond), 0);
}

// A refused wait must not disturb the others: a thread already waiting stays
// asleep until a signal meant for it, then wakes once.
TEST(CondTest, ARefusedWaitWakesNoOtherWaiter)
{
    auto s = std::make_shared<Shared>();
    p_thread_mutex_t never_locked{};
    Crew crew;
    crew.start([s, d = crew.done] { wait_once(s, d, 1); });
    ASSERT_TRUE(eventually([&] { return s->count_queued() == 1; }));
    errno = 0;
    EXPECT_EQ(p_thread_cond_wait(&s->cond, &never_locked), -1);
    EXPECT_EQ(errno, 1);
    // A signal sent on the refused wait's behalf would have taken the
    // sleeper out of the queue by now.
    p_thread_mutex_lock(&s->mutex);
    // A non-null head means the first waiter is still queued.
    EXPECT_NE(s->cond.head, nullptr) << "the sleeping waiter was woken";
    EXPECT_TRUE(s->woken.empty());
    EXPECT_EQ(p_thread_cond_signal(&s->cond), 0);
    p_thread_mutex_unlock(&s->mutex);
    ASSERT_TRUE(crew.finish());
    EXPECT_EQ(s->wake_order(), (std::vector<int>{1}));
    p_thread_mutex_destroy(&never_locked);
}

// Signalling and destroying at once, with the mutex held, is allowed: the
// woken thread must not touch the destroyed object afterwards.
TEST(CondTest, DestroyRightAfterSignalWaitsForTheWokenThread)
{
    auto s = std::make_shared<Shared>();
    Crew crew;
    crew.start([s, d = crew.done] { wait_once(s, d, 1); });
    ASSERT_TRUE(eventually([&] { return s->count_queued() == 1; }));
    // Signal and then destroy, both under the mutex. The woken waiter cannot leave its wait until
    // the mutex is unlocked, yet destroy still returns 0.
    p_thread_mutex_lock(&s->mutex);
    EXPECT_EQ(p_thread_cond_signal(&s->cond), 0);
    EXPECT_EQ(p_thread_cond_destroy(&s->cond), 0);
    p_thread_mutex_unlock(&s->mutex);
    ASSERT_TRUE(crew.finish());
    EXPECT_EQ(s->wake_order(), (std::vector<int>{1}));
    // Nothing was handed back into the destroyed object.
    EXPECT_EQ(s->cond.valid, 0u);
    // The woken waiter's record was not handed back to the destroyed object.
    EXPECT_EQ(s->cond.free_list, nullptr);
}

TEST(CondTest, InvalidObjectsAreRefused)
{
    p_thread_cond_t zero{};
    p_thread_mutex_t m{};
    errno = 0;
    // A zero condition variable is set up on first use by the other calls, but destroy refuses it
    // with -1 and errno 22.
    EXPECT_EQ(p_thread_cond_destroy(&zero), -1);
    EXPECT_EQ(errno, 22);

    p_thread_cond_t garbage{};
    // A valid value that is neither 0 nor the value set on first use.
    garbage.valid = 0x12345678;
    p_thread_timespec_t deadline{0, 0};
    struct Call {
        const char *name;
        int (*call)(p_thread_cond_t *, p_thread_mutex_t *, p_thread_timespec_t *);
    };
    // Captureless lambdas convert to plain function pointers, which gives all five calls one
    // signature so a single loop can run them.
    const Call calls[] = {
        {"signal", [](p_thread_cond_t *c, p_thread_mutex_t *, p_thread_timespec_t *) { return p_thread_cond_signal(c); }},
        {"broadcast", [](p_thread_cond_t *c, p_thread_mutex_t *, p_thread_timespec_t *) { return p_thread_cond_broadcast(c); }},
        {"wait", [](p_thread_cond_t *c, p_thread_mutex_t *mx, p_thread_timespec_t *) { return p_thread_cond_wait(c, mx); }},
        {"timedwait", [](p_thread_cond_t *c, p_thread_mutex_t *mx, p_thread_timespec_t *d) { return p_thread_cond_timedwait(c, mx, d); }},
        {"destroy", [](p_thread_cond_t *c, p_thread_mutex_t *, p_thread_timespec_t *) { return p_thread_cond_destroy(c); }},
    };
    for (const Call &c : calls) {
        SCOPED_TRACE(c.name);
        errno = 0;
        // The mutex is held during each call, so wait and timedwait are refused because of the
        // object itself, not because the mutex is not held.
        p_thread_mutex_lock(&m);
        EXPECT_EQ(c.call(&garbage, &m, &deadline), -1);
        EXPECT_EQ(errno, 22);
        p_thread_mutex_unlock(&m);
        errno = 0;
        EXPECT_EQ(c.call(nullptr, &m, &deadline), -1);
        EXPECT_EQ(errno, 22);
    }
    // None of the refused calls wrote to the object, not even to set it up.
    EXPECT_EQ(garbage.valid, 0x12345678u);
}

TEST(CondTest, ADestroyedConditionVariableWorksAgainOnNextUse)
{
    auto s = std::make_shared<Shared>();
    ASSERT_EQ(p_thread_cond_init(&s->cond, nullptr), 0);
    ASSERT_EQ(p_thread_cond_destroy(&s->cond), 0);
    Crew crew;
    crew.start([s, d = crew.done] { wait_once(s, d, 1); });
    ASSERT_TRUE(eventually([&] { return s->count_queued() == 1; }));
    // The wait set the destroyed object up again: valid holds the same value a zero condition
    // variable gets on first use.
    EXPECT_EQ(s->cond.valid, 0xbb1fe89u);
    p_thread_cond_signal(&s->cond);
    ASSERT_TRUE(crew.finish());
    EXPECT_EQ(p_thread_cond_destroy(&s->cond), 0);
}

// Zero-filled condition variables reached first by several threads at once;
// a second initialisation would leak the first one's waiter record.
TEST(CondTest, ConcurrentFirstUseOfZeroStorageInitialisesOnce)
{
    constexpr int threads = 4;
    for (int round = 0; round < 40; ++round) {
        auto c = std::make_unique<p_thread_cond_t>();
        std::atomic<int> ready{0};
        std::vector<std::thread> crew;
        for (int t = 0; t < threads; ++t) {
            crew.emplace_back([&] {
                ++ready;
                // Same spin barrier as for mutexes; 50 signals each from four threads race on
                // first use.
                while (ready.load() < threads) {
                }
                for (int i = 0; i < 50; ++i)
                    p_thread_cond_signal(c.get());
            });
        }
        for (auto &t : crew)
            t.join();
        // One initialisation left exactly one valid value, and destroy succeeds.
        ASSERT_EQ(c->valid, 0xbb1fe89u);
        ASSERT_EQ(p_thread_cond_destroy(c.get()), 0);
    }
}

// A hand-off queue of the kind the pool runs: producers and consumers on one
// mutex and condition variable; every item arrives exactly once.
TEST(CondTest, HandOffLosesNothingUnderLoad)
{
    struct Queue {
        p_thread_mutex_t m{};
        p_thread_cond_t c{};
        std::vector<int> items;
        long sum = 0;
        int taken = 0;
    };
    auto q = std::make_shared<Queue>();
    // Two producers each push 1 to 2000, giving 4000 items.
    constexpr int per_producer = 2000, producers = 2, consumers = 2;
    Crew crew;
    for (int p = 0; p < producers; ++p) {
        crew.start([q, d = crew.done] {
            for (int i = 1; i <= per_producer; ++i) {
                p_thread_mutex_lock(&q->m);
                q->items.push_back(i);
                // One signal per item, under the mutex, wakes at most one consumer for it.
                p_thread_cond_signal(&q->c);
                p_thread_mutex_unlock(&q->m);
            }
            ++*d;
        });
    }
    for (int c = 0; c < consumers; ++c) {
        crew.start([q, d = crew.done] {
            p_thread_mutex_lock(&q->m);
            // Both consumers share taken and stop only when the total of 4000 has been reached.
            while (q->taken < producers * per_producer) {
                if (q->items.empty()) {
                    // A wait of up to two seconds means the consumer checks the queue again even
                    // if no signal reaches it.
                    p_thread_timespec_t deadline{vex_clock_now() + 2, 0};
                    p_thread_cond_timedwait(&q->c, &q->m, &deadline);
                    continue;
                }
                q->sum += q->items.back();
                q->items.pop_back();
                ++q->taken;
            }
            // The consumer that reaches the total wakes the other one, which may still be asleep,
            // so that it sees the count and leaves.
            p_thread_cond_broadcast(&q->c);
            p_thread_mutex_unlock(&q->m);
            ++*d;
        });
    }
    ASSERT_TRUE(crew.finish());
    EXPECT_EQ(q->taken, producers * per_producer);
    // Each producer contributes 2000 × 2001 / 2 = 2001000, so two producers give 4002000. Each
    // item arrived exactly once.
    EXPECT_EQ(q->sum, long{producers} * per_producer * (per_producer + 1) / 2);
    EXPECT_EQ(p_thread_cond_destroy(&q->c), 0);
    p_thread_mutex_destroy(&q->m);
}

// ---- read-write locks ----

namespace {
struct RwShared {
    p_thread_rwlock_t rw{};
    std::atomic<int> events{0};
    std::atomic<int> writer_got{0}, writer_released{0}, reader_got{0};
    std::atomic<bool> writer_may_release{false};
    std::atomic<int> readers_holding{0};
    // Set up explicitly, unlike Shared's zero-filled objects.
    RwShared() { p_thread_rwlock_init(&rw); }
    ~RwShared()
    {
        // Skipped when a test already destroyed the lock, which leaves its readers_cond valid at
        // 0.
        if (rw.readers_cond.valid != 0)
            p_thread_rwlock_destroy(&rw);
    }
};
}  // namespace

TEST(RwLockTest, AReaderArrivingAfterAWaitingWriterWaitsForIt)
{
    auto s = std::make_shared<RwShared>();
    Crew crew;
    ASSERT_EQ(p_thread_rwlock_rdlock(&s->rw), 0);
    // Two read holds, so two unlocks are needed before a writer can enter.
    ASSERT_EQ(p_thread_rwlock_rdlock(&s->rw), 0);  // two readers
    crew.start([s, d = crew.done] {
        p_thread_rwlock_wrlock(&s->rw);
        // events hands out increasing numbers, so comparing them gives the order of what happened.
        s->writer_got = ++s->events;
        eventually([&] { return s->writer_may_release.load(); });
        s->writer_released = ++s->events;
        p_thread_rwlock_unlock(&s->rw);
        ++*d;
    });
    // Reads the writers count under the lock's own mutex.
    auto writers = [&] {
        p_thread_mutex_lock(&s->rw.mutex);
        unsigned w = s->rw.writers;
        p_thread_mutex_unlock(&s->rw.mutex);
        return w;
    };
    // The writer is now counted as waiting behind the two readers.
    ASSERT_TRUE(eventually([&] { return writers() == 1; }));
    EXPECT_EQ(p_thread_rwlock_tryrdlock(&s->rw), 16) << "a new reader got past a waiting writer";
    crew.start([s, d = crew.done] {
        p_thread_rwlock_rdlock(&s->rw);
        s->reader_got = ++s->events;
        p_thread_rwlock_unlock(&s->rw);
        ++*d;
    });
    // Held back by the waiting writer, even though only readers hold the lock.
    EXPECT_TRUE(stays_false([&] { return s->reader_got.load() != 0; }));
    EXPECT_EQ(s->writer_got.load(), 0);
    ASSERT_EQ(p_thread_rwlock_unlock(&s->rw), 0);
    EXPECT_TRUE(stays_false([&] { return s->writer_got.load() != 0; })) << "one reader still holds it";
    ASSERT_EQ(p_thread_rwlock_unlock(&s->rw), 0);
    ASSERT_TRUE(eventually([&] { return s->writer_got.load() != 0; }));
    s->writer_may_release = true;
    ASSERT_TRUE(crew.finish());
    // The writer released the lock before the later reader got it.
    EXPECT_LT(s->writer_released.load(), s->reader_got.load());
    EXPECT_EQ(p_thread_rwlock_destroy(&s->rw), 0);
}

TEST(RwLockTest, AWriterKeepsASecondWriterOutUntilItUnlocks)
{
    auto s = std::make_shared<RwShared>();
    Crew crew;
    ASSERT_EQ(p_thread_rwlock_wrlock(&s->rw), 0);
    // A writer's hold refuses both try functions with 16.
    EXPECT_EQ(p_thread_rwlock_trywrlock(&s->rw), 16);
    EXPECT_EQ(p_thread_rwlock_tryrdlock(&s->rw), 16);
    crew.start([s, d = crew.done] {
        p_thread_rwlock_wrlock(&s->rw);
        s->writer_got = 1;
        p_thread_rwlock_unlock(&s->rw);
        ++*d;
    });
    EXPECT_TRUE(stays_false([&] { return s->writer_got.load() != 0; }));
    ASSERT_EQ(p_thread_rwlock_unlock(&s->rw), 0);
    ASSERT_TRUE(crew.finish());
    EXPECT_EQ(s->writer_got.load(), 1);
    // Free again: both try functions succeed.
    EXPECT_EQ(p_thread_rwlock_trywrlock(&s->rw), 0);
    EXPECT_EQ(p_thread_rwlock_unlock(&s->rw), 0);
    EXPECT_EQ(p_thread_rwlock_tryrdlock(&s->rw), 0);
    // A held read lock keeps a writer out.
    EXPECT_EQ(p_thread_rwlock_trywrlock(&s->rw), 16);
    EXPECT_EQ(p_thread_rwlock_unlock(&s->rw), 0);
    EXPECT_EQ(p_thread_rwlock_destroy(&s->rw), 0);
}

TEST(RwLockTest, TheLastWriterWakesAllWaitingReadersTogether)
{
    auto s = std::make_shared<RwShared>();
    Crew crew;
    // The three readers started below queue up behind this write hold.
    ASSERT_EQ(p_thread_rwlock_wrlock(&s->rw), 0);
    auto together = std::make_shared<std::atomic<int>>(0);
    for (int i = 0; i < 3; ++i) {
        crew.start([s, d = crew.done, together] {
            p_thread_rwlock_rdlock(&s->rw);
            ++s->readers_holding;
            // All three hold the lock at the same time, or this times out.
            if (eventually([&] { return s->readers_holding.load() == 3; }))
                ++*together;
            p_thread_rwlock_unlock(&s->rw);
            ++*d;
        });
    }
    // No reader gets in while the writer holds the lock.
    EXPECT_TRUE(stays_false([&] { return s->readers_holding.load() != 0; }));
    ASSERT_EQ(p_thread_rwlock_unlock(&s->rw), 0);
    ASSERT_TRUE(crew.finish());
    EXPECT_EQ(together->load(), 3);
    // Back to mode 0 with no readers once all three have unlocked.
    EXPECT_EQ(s->rw.mode, 0);
    EXPECT_EQ(s->rw.readers, 0u);
    EXPECT_EQ(p_thread_rwlock_destroy(&s->rw), 0);
}

TEST(RwLockTest, NullIsRefused)
{
    // Each rwlock call returns 22 for a null pointer as its return value.
    EXPECT_EQ(p_thread_rwlock_init(nullptr), 22);
    EXPECT_EQ(p_thread_rwlock_destroy(nullptr), 22);
    EXPECT_EQ(p_thread_rwlock_rdlock(nullptr), 22);
    EXPECT_EQ(p_thread_rwlock_wrlock(nullptr), 22);
    EXPECT_EQ(p_thread_rwlock_tryrdlock(nullptr), 22);
    EXPECT_EQ(p_thread_rwlock_trywrlock(nullptr), 22);
    EXPECT_EQ(p_thread_rwlock_unlock(nullptr), 22);
}

// ---- the global lock across threads ----

TEST(GlobalLockTest, NestedLocksHoldItUntilTheLastUnlock)
{
    auto got = std::make_shared<std::atomic<bool>>(false);
    Crew crew;
    ASSERT_EQ(p_thread_lock_global_np(), 0);
    ASSERT_EQ(p_thread_lock_global_np(), 0);
    // Depth goes to 2 and back to 1, so the lock is still held.
    ASSERT_EQ(p_thread_unlock_global_np(), 0);
    crew.start([got, d = crew.done] {
        p_thread_lock_global_np();
        *got = true;
        p_thread_unlock_global_np();
        ++*d;
    });
    EXPECT_TRUE(stays_false([&] { return got->load(); })) << "free after one of two unlocks";
    // The last unlock lets the other thread in.
    ASSERT_EQ(p_thread_unlock_global_np(), 0);
    ASSERT_TRUE(crew.finish());
    EXPECT_TRUE(got->load());
}

TEST(GlobalLockTest, ConcurrentOnceRunsTheRoutineOnceAndEveryoneSeesItDone)
{
    // static so that the captureless routine passed to p_thread_once can reach it. Both values are
    // reset on every run, so a repeated run of the test starts fresh.
    static std::atomic<int> runs;
    static p_thread_once_t once;
    runs = 0;
    once = 0;
    constexpr int threads = 6;
    std::atomic<int> ready{0}, saw_done{0};
    std::vector<std::thread> crew;
    for (int t = 0; t < threads; ++t) {
        crew.emplace_back([&] {
            ++ready;
            while (ready.load() < threads) {
            }
            p_thread_once(&once, [] {
                // Yields inside the routine to keep it running longer while the other threads call
                // p_thread_once.
                std::this_thread::yield();
                ++runs;
            });
            // Each thread checks only after its own call returns, so saw_done reaching 6 shows
            // that no caller came back before the routine had finished.
            if (runs.load() == 1)
                ++saw_done;
        });
    }
    for (auto &t : crew)
        t.join();
    EXPECT_EQ(runs.load(), 1);
    EXPECT_EQ(saw_done.load(), threads);
}
