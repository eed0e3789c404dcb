// Asynchronous loads whose dispatcher blocks run out: a request that cannot
// have a block carries on synchronously, and so does everything nested in
// it, with the same answers and one callback.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "duser_fixture.h"

namespace {

using dusertest::Ask;
using dusertest::Mode;
using dusertest::Site;

// hostkit's glue with slot 9 failing as told: the nth call, or every call
// from the nth on.
struct FailingBlocks {
    // Static because the glue's block slot is a plain function pointer and cannot carry state.
    // arm() and block() share these counters across the dispatcher's threads.
    static inline std::atomic<int> calls{0};
    static inline std::atomic<int> fail_at{0};
    static inline std::atomic<bool> from_then_on{false};
    static inline std::atomic<int> failed{0};

    // Numbers each block request from 1. It refuses request fail_at, and with from_then_on every
    // later one too; fail_at 0 refuses nothing.
    static void *block(GDisp *disp, size_t size, async_glue_fn callback, void *arg, async_glue_event_fn event)
    {
        int n = ++calls;
        if (fail_at > 0 && (n == fail_at || (from_then_on && n > fail_at))) {
            ++failed;
            return nullptr;
        }
        return hostkit_glue()->block(disp, size, callback, arg, event);
    }
    static const async_glue *glue()
    {
        // A copy of hostkit's glue, made once, with only block replaced.
        static const async_glue wrapped = [] {
            async_glue g = *hostkit_glue();
            g.block = block;
            return g;
        }();
        return &wrapped;
    }
    static void arm(int n, bool all_after)
    {
        calls = 0;
        failed = 0;
        fail_at = n;
        from_then_on = all_after;
    }
};

class BlocksRunOut : public dusertest::WithDirectory<::testing::TestWithParam<bool>> {};

// n moves one block further each time until a run refuses nothing. That run means the loads asked
// for fewer than n blocks, and it ends the loop.
TEST_P(BlocksRunOut, EachBlockRefusedInTurnStillGivesTheSameAnswers)
{
    const bool all_after = GetParam();
    int runs = 0;
    for (int n = 1; n < 64; ++n) {
        SCOPED_TRACE("block " + std::to_string(n) + (all_after ? " and after" : ""));
        Site site(dir_, Mode::async_pool, 0, FailingBlocks::glue());
        ASSERT_NE(site.map(), nullptr);
        dmap_entry *abc = site.domain("abc.def");
        dmap_entry *chain = site.domain("chain.def");
        ASSERT_NE(abc, nullptr);
        ASSERT_NE(chain, nullptr);
        // Armed only after the domains are found, so the count starts at the first block of these
        // questions.
        FailingBlocks::arm(n, all_after);
        EXPECT_EQ(site.ask(abc, Ask::id, "hal"), 1);
        EXPECT_EQ(site.ask(chain, Ask::id, "level4"), 1);
        bool refused = FailingBlocks::failed > 0;
        // Disarmed before the next questions. These must still answer right from the table the
        // refused loads built.
        FailingBlocks::arm(0, false);
        EXPECT_EQ(site.ask(abc, Ask::id, "xena@xyz.def"), 1);
        EXPECT_EQ(site.ask(abc, Ask::id, "bob"), 0);
        EXPECT_EQ(site.ask(chain, Ask::id, "level5"), 0);
        EXPECT_TRUE(dusertest::loaded(abc));
        EXPECT_TRUE(dusertest::loaded(chain));
        dmap_release_domain(abc, nullptr);
        dmap_release_domain(chain, nullptr);
        ++runs;
        if (!refused)
            break;
    }
    // More than ten runs means the loads really went through that many blocks, each refused in its
    // turn.
    EXPECT_GT(runs, 10) << "the loads take more blocks than that";
}

// false refuses one block per run; true refuses that block and all after it.
INSTANTIATE_TEST_SUITE_P(Duser, BlocksRunOut, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             return info.param ? std::string("AllFromThenOn") : std::string("OneAtATime");
                         });

}  // namespace
