// Every allocation of the threads layer failing in turn: threads, keys and
// condition variable waiter records. A failure gives the documented code,
// leaves nothing allocated, and the layer works on afterwards.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>

#include "alloc_torture.h"
#include "vex_clock.h"
#include "vexcore/p_thread.h"

namespace {

void *echo(void *arg) { return arg; }

TEST(ThreadAllocTest, CreateAndJoin)
{
    p_thread_init();
    auto runs = vextest::torture([](vextest::TortureRun &run) {
        p_thread_t t = reinterpret_cast<p_thread_t>(uintptr_t{1});
        int rc = p_thread_create(&t, nullptr, echo, &t);
        if (rc != 0)
            return rc == 11 && t == nullptr && run.injected();
        void *value = nullptr;
        return p_thread_join(t, &value) == 0 && value == &t;
    });
    runs.print("p_thread_create");
    EXPECT_TRUE(runs.clean());
    EXPECT_GT(runs.failures, 0);
}

TEST(ThreadAllocTest, KeyCreateSetGetDelete)
{
    p_thread_init();
    int marker = 0;
    auto runs = vextest::torture([&](vextest::TortureRun &run) {
        p_thread_key_t key = -1;
        int rc = p_thread_key_create(&key, nullptr);
        if (rc != 0)
            return rc == 12 && run.injected();
        bool ok = p_thread_setspecific(key, &marker) == 0 && p_thread_getspecific(key) == &marker;
        return p_thread_key_delete(key) == 0 && ok;
    });
    runs.print("p_thread_key_create");
    EXPECT_TRUE(runs.clean());
    EXPECT_GT(runs.failures, 0);
}

TEST(ThreadAllocTest, ConditionVariableWaiterRecords)
{
    p_thread_init();
    auto runs = vextest::torture([](vextest::TortureRun &run) {
        p_thread_cond_t cond{};
        p_thread_mutex_t mutex{};
        // Without its first record the condition variable still initialises:
        // the wait makes one or reports the shortage.
        if (p_thread_cond_init(&cond, nullptr) != 0)
            return false;
        p_thread_mutex_lock(&mutex);
        p_thread_timespec_t now{vex_clock_now(), 0};
        errno = 0;
        int rc = p_thread_cond_timedwait(&cond, &mutex, &now);
        int wait_errno = errno;
        p_thread_mutex_unlock(&mutex);
        bool ok = rc == 60 || (rc == -1 && wait_errno == 12 && run.injected());
        ok = p_thread_cond_destroy(&cond) == 0 && ok;
        p_thread_mutex_destroy(&mutex);
        return ok;
    });
    runs.print("p_thread_cond_timedwait");
    EXPECT_TRUE(runs.clean());
    EXPECT_GT(runs.failures, 0);
}

}  // namespace
