/*
 * Tests of the common layer: the default memory context's allocate, grow and free cycle, logging
 * through a caller's context, the test clock hook, the assertion message and the
 * allocation-torture harness. The torture tests run tiny workloads whose allocations are known, so
 * the harness's own counts of runs, injected failures, bad runs and leaks can be checked exactly.
 */
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "alloc_torture.h"
#include "vex_assert.h"
#include "vex_clock.h"
#include "vex_log.h"
#include "vex_memory.h"

TEST(CommonTest, DefaultMemoryContextAllocatesGrowsAndFrees)
{
    memcx *cx = vex_memcx_default();
    ASSERT_NE(cx, nullptr);
    // The eight bytes hold exactly the seven letters plus the terminating null written below.
    // Growing the block to 4096 must keep them, which the string compare checks.
    char *p = static_cast<char *>(vex_alloc(nullptr, 8));
    ASSERT_NE(p, nullptr);
    std::snprintf(p, 8, "abcdefg");
    p = static_cast<char *>(vex_realloc(nullptr, p, 4096));
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p, "abcdefg");
    // Size 0 frees and answers null, as the contract says.
    EXPECT_EQ(cx->realloc(cx, p, 0), nullptr);
}

namespace {
// base comes first so capture can cast the logcx pointer it receives back to the whole struct.
// level starts at -1, so a call that never arrives shows.
struct CapturingLog {
    logcx base;
    int level = -1;
    std::string text;
};

void capture(logcx *cx, int level, const char *format, va_list args)
{
    auto *self = reinterpret_cast<CapturingLog *>(cx);
    // vsnprintf cuts messages longer than 255 characters; the test's message is far shorter.
    char line[256];
    std::vsnprintf(line, sizeof line, format, args);
    self->level = level;
    self->text = line;
}
}  // namespace

TEST(CommonTest, LogGoesThroughTheCallersContext)
{
    CapturingLog log;
    log.base.log = capture;
    vex_log(&log.base, LOGCX_WARNING, "value %d of %s", 7, "x");
    // The warning level reaches the callback as 4.
    EXPECT_EQ(log.level, 4);
    EXPECT_EQ(log.text, "value 7 of x");
}

TEST(CommonTest, ClockHookMovesTimeForward)
{
    // The hour is taken back before the checks, so a failed expectation cannot leave later tests
    // an hour ahead. The upper bound of 3602 allows up to two seconds of real time between the two
    // reads.
    int64_t before = vex_clock_now();
    vex_clock_advance(3600);
    int64_t after = vex_clock_now();
    vex_clock_advance(-3600);
    EXPECT_GE(after - before, 3600);
    EXPECT_LE(after - before, 3602);
}

TEST(CommonDeathTest, AssertionNamesConditionSourceAndLine)
{
    // The pattern wants the condition text, the file name and the line, in that order, in the
    // dying message.
    EXPECT_DEATH(VEX_ASSERT_AT(1 == 2, "optf->valid != 0", "optfile", 81),
                 "optf->valid != 0.*optfile.*line 81");
}


namespace {
// Two blocks, the second freed on the first's failure path: what a family's
// constructor looks like, in miniature.
bool make_pair_and_free(memcx *cx)
{
    // One block comes from the run's context and one from the default context, so the harness has
    // two separate allocations to fail.
    void *a = vex_alloc(cx, 16);
    if (!a)
        return false;
    void *b = vex_alloc(nullptr, 32);
    if (!b) {
        vex_free(cx, a);
        return false;
    }
    vex_free(nullptr, b);
    vex_free(cx, a);
    return true;
}
}  // namespace

TEST(CommonTest, TortureFailsEachAllocationOfBothContextsInTurn)
{
    // A run passes if it succeeded or if its failure was injected. Three runs: one fails the first
    // allocation, one fails the second, and one fails neither.
    auto runs = vextest::torture([](vextest::TortureRun &run) {
        return make_pair_and_free(run.cx()) || run.injected();
    });
    EXPECT_EQ(runs.runs, 3);
    EXPECT_EQ(runs.failures, 2);
    EXPECT_EQ(runs.bad, 0);
    EXPECT_EQ(runs.leaked, 0);
    // Disarmed afterwards: the default context allocates again.
    void *p = vex_alloc(nullptr, 8);
    EXPECT_NE(p, nullptr);
    vex_free(nullptr, p);
}

TEST(CommonTest, TortureCountsALeakThroughTheRunContext)
{
    std::vector<void *> kept;
    auto runs = vextest::torture([&](vextest::TortureRun &run) {
        void *a = vex_alloc(run.cx(), 16);
        if (!a)
            return run.injected();
        // When this second allocation fails, a is kept and not freed, which is the single leak
        // counted. It is freed only after torture returns, so it is still outstanding when the run
        // is counted.
        void *b = vex_alloc(run.cx(), 16);
        if (!b) {
            kept.push_back(a);  // the deliberate leak
            return true;
        }
        vex_free(run.cx(), b);
        vex_free(run.cx(), a);
        return true;
    });
    EXPECT_EQ(runs.leaked, 1);
    for (void *p : kept)
        vex_free(nullptr, p);
}
