// Counts the callbacks of asynchronous calls and lets a test wait for the
// next one (bounded), instead of sleeping.
//
//   vextest::Completion done;
//   start_async(..., vextest::Completion::done, &done);
//   ASSERT_TRUE(done.wait_for(1));
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace vextest {

struct Completion {
    std::mutex mu;
    std::condition_variable cv;
    int calls = 0;

    static void done(void *arg)
    {
        auto *self = static_cast<Completion *>(arg);
        std::lock_guard<std::mutex> lock(self->mu);
        ++self->calls;
        self->cv.notify_all();
    }
    // Whether `n` callbacks have come within 20 seconds.
    bool wait_for(int n)
    {
        std::unique_lock<std::mutex> lock(mu);
        return cv.wait_for(lock, std::chrono::seconds(20), [&] { return calls >= n; });
    }
    int count()
    {
        std::lock_guard<std::mutex> lock(mu);
        return calls;
    }
};

}  // namespace vextest
