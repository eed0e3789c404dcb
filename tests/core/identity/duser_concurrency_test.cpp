// First questions about one domain asked on several threads at once: each
// may walk the groups, every answer is right, and the table ends as one
// walk alone leaves it. Run under ThreadSanitizer too.
#include <gtest/gtest.h>

#include <latch>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "duser_fixture.h"

namespace {

using dusertest::Ask;
using dusertest::Completion;
using dusertest::Mode;
using dusertest::Site;

constexpr int kThreads = 4;
constexpr int kRounds = 5;

// The count is read under the map's lock, the same lock the threads' loads would take when writing
// the table.
int table_size(dmap_entry *e)
{
    vex_guard<vex_mutex> guard(e->map->lock);
    return e->user_info.count;
}

class Concurrent : public dusertest::WithDirectory<::testing::TestWithParam<Mode>> {};

struct Asked {
    const char *text;
    int answer;
};
const Asked kAsked[kThreads] = {{"hal", 1}, {"joe", 0}, {"xena@xyz.def", 1}, {"ann", 1}};

TEST_P(Concurrent, FirstQuestionsOnSeveralThreadsEndWithTheSameTable)
{
    // One question on a fresh site fixes the size that a single walk leaves the table.
    int expected_size = 0;
    {
        Site alone(dir_, GetParam());
        dmap_entry *e = alone.domain("abc.def");
        ASSERT_NE(e, nullptr);
        alone.ask(e, Ask::id, "ann");
        expected_size = table_size(e);
        dmap_release_domain(e, nullptr);
    }
    // Above five, so comparing sizes would catch entries added twice.
    ASSERT_GT(expected_size, 5);
    for (int round = 0; round < kRounds; ++round) {
        Site site(dir_, GetParam());
        dmap_entry *e = site.domain("abc.def");
        ASSERT_NE(e, nullptr);
        // Asynchronous questions need a dispatcher each: one dispatcher
        // carries one operation at a time.
        std::vector<GDisp *> disps(kThreads, nullptr);
        if (site.engine())
            for (auto &d : disps)
                d = hostkit_dispatcher_new(site.engine());
        // No thread asks until all four have arrived, so their first questions overlap.
        std::latch start(kThreads);
        int answers[kThreads];
        Completion done[kThreads];
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            // Each thread has its own Completion and answer cell. Its dispatcher is null in the
            // synchronous modes.
            threads.emplace_back([&, t] {
                start.arrive_and_wait();
                const char *text = kAsked[t].text;
                duser_is_admin_id(e, text, int(std::strlen(text)), nullptr, disps[t], Completion::done, &done[t],
                                  &answers[t]);
                done[t].wait_for(1);
            });
        }
        for (auto &th : threads)
            th.join();
        for (int t = 0; t < kThreads; ++t) {
            EXPECT_EQ(done[t].count(), 1) << kAsked[t].text;
            EXPECT_EQ(answers[t], kAsked[t].answer) << kAsked[t].text;
        }
        EXPECT_TRUE(dusertest::loaded(e));
        // However many threads walked the groups, the table must end as large as after one walk.
        EXPECT_EQ(table_size(e), expected_size);
        // Each dispatcher is drained before it is released, and before the domain is released.
        for (GDisp *d : disps) {
            if (d) {
                EXPECT_EQ(hostkit_dispatcher_wait(d, 5000), 0);
                hostkit_dispatcher_release(d);
            }
        }
        dmap_release_domain(e, nullptr);
    }
}

INSTANTIATE_TEST_SUITE_P(Duser, Concurrent, ::testing::Values(Mode::client, Mode::pool, Mode::async_pool),
                         dusertest::mode_name);

}  // namespace
