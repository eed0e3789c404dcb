// Allocation-failure runs: repeat one operation with its nth allocation
// failing, n = 1, 2, ..., until a run in which nothing failed, so every error
// path that must free what it took is walked once.
//
// The count covers the library's default context (the hook in vex_memory.h)
// and the run's own context, which routes through it, so a family that takes
// a memcx and one that allocates through the default are tortured alike.
//
//   auto runs = vextest::torture([](vextest::TortureRun &run) {
//       thing *t = thing_new(run.cx(), ...);
//       if (!t) return run.injected();   // refusing is right only after a failure
//       ... use t ...
//       thing_free(t);
//       return true;
//   });
//   EXPECT_GT(runs.failures, 0);
//   EXPECT_EQ(runs.bad, 0);
//   EXPECT_EQ(runs.leaked, 0);
//
// Leaks through the run's context are counted here; everything else is left
// to LeakSanitizer in the native build. Drive the library from one thread
// while a run is armed: the hook counts allocations from every thread.
#pragma once

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <functional>

#include "vex_memory.h"
#include "vexcore/memcx.h"

namespace vextest {

class TortureRun {
public:
    explicit TortureRun(long fail_at) : fail_at_(fail_at) {}
    TortureRun(const TortureRun &) = delete;
    TortureRun &operator=(const TortureRun &) = delete;

    // A context for families that take one; blocks are counted while live.
    memcx *cx() { return &cx_.base; }
    // Whether an allocation has been made to fail so far in this run.
    bool injected() const { return vex_memory_allocations() >= fail_at_; }
    long live_blocks() const { return cx_.live; }

private:
    struct CountingMemcx {
        memcx base{&CountingMemcx::realloc_fn, std::abort};
        long live = 0;

        static void *realloc_fn(memcx *cx, void *old, size_t size)
        {
            auto *self = reinterpret_cast<CountingMemcx *>(cx);
            memcx *def = vex_memcx_default();
            void *block = def->realloc(def, old, size);
            if (size == 0 && old)
                --self->live;
            else if (block && !old)
                ++self->live;
            return block;
        }
    };

    long fail_at_;
    CountingMemcx cx_;
};

struct TortureRuns {
    long runs = 0;      // operations run, the last one without a failure
    long failures = 0;  // runs in which an allocation was made to fail
    long bad = 0;       // runs whose operation reported a wrong outcome
    long leaked = 0;    // runs that left blocks of their context behind

    // Every run ended acceptably and left nothing behind.
    bool clean() const { return bad == 0 && leaked == 0; }
    // One line of figures for the test's output.
    void print(const char *what) const
    {
        std::printf("torture %s: %ld runs, %ld allocations failed, %ld bad, %ld leaked\n", what, runs, failures,
                    bad, leaked);
    }
};

// Runs `op` for n = 1, 2, ... with the nth allocation failing, until a run in
// which no allocation failed, or `limit` runs. `op` returns whether the
// outcome was acceptable (typically: it succeeded, or it failed cleanly with
// the documented code and run.injected() is true).
inline TortureRuns torture(const std::function<bool(TortureRun &run)> &op, long limit = 100000)
{
    TortureRuns out;
    for (long n = 1; n <= limit; ++n) {
        TortureRun run(n);
        vex_memory_fail_at(n);
        bool ok = op(run);
        bool failed = run.injected();
        vex_memory_fail_at(0);
        ++out.runs;
        out.failures += failed;
        out.bad += !ok;
        out.leaked += run.live_blocks() != 0;
        if (!failed)
            break;
    }
    return out;
}

}  // namespace vextest
