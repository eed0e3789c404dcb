// A mutex taken while the process has a single thread (glibc's own and ours
// then skip their atomic instructions) must still keep out, and hand over
// to, a thread created while it is held. Its own program, so that the
// process really has no thread when the test begins.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "vexcore/p_thread.h"
#include "wait_util.h"

TEST(FirstThreadTest, AMutexHeldBeforeTheFirstThreadKeepsItOutUntilTheLastUnlock)
{
    static p_thread_mutex_t m;  // zero storage, first used with one thread
    ASSERT_EQ(p_thread_mutex_lock(&m), 0);
    ASSERT_EQ(p_thread_mutex_lock(&m), 0);

    std::atomic<int> try_result{-1};
    std::atomic<bool> waiting{false}, got{false};
    std::thread other([&] {
        try_result = p_thread_mutex_trylock(&m);
        waiting = true;
        p_thread_mutex_lock(&m);  // sleeps until the last unlock wakes it
        got = true;
        p_thread_mutex_unlock(&m);
    });
    ASSERT_TRUE(vextest::eventually([&] { return waiting.load(); }));
    EXPECT_EQ(try_result.load(), 16);
    EXPECT_EQ(p_thread_mutex_unlock(&m), 0);
    EXPECT_TRUE(vextest::stays_false([&] { return got.load(); }));  // still held once
    EXPECT_EQ(p_thread_mutex_unlock(&m), 0);
    EXPECT_TRUE(vextest::eventually([&] { return got.load(); }));
    other.join();
    EXPECT_EQ(p_thread_mutex_unlock(&m), 1);  // nobody holds it now
    EXPECT_EQ(p_thread_mutex_trylock(&m), 0);
    EXPECT_EQ(p_thread_mutex_unlock(&m), 0);
}
