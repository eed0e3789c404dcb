// The first use of the server paths from many threads at once: one
// derivation, and every thread sees the same complete texts. The program
// holds this one case so that the first use is really the first.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "process.h"
#include "util/getpath_impl.h"
#include "vexcore/getpath.h"

TEST(GetpathFirstUseTest, ConcurrentFirstCallsAgree)
{
    constexpr int kThreads = 8;
    struct Seen {
        const char *server = nullptr, *config = nullptr, *data = nullptr;
        std::string server_text, config_text, data_text;
    };
    std::vector<Seen> seen(kThreads);
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] {
            ready.fetch_add(1);
            while (!go.load())
                std::this_thread::yield();
            Seen &s = seen[i];
            // Each thread starts from a different root, so every entry point
            // races for the first derivation.
            switch (i % 3) {
            case 0: s.server = getpath_serverroot(nullptr, 0); break;
            case 1: s.config = getpath_configroot(nullptr, 0); break;
            default: s.data = getpath_dataroot(nullptr, 0); break;
            }
            s.server = getpath_serverroot(nullptr, 0);
            s.config = getpath_configroot(nullptr, 0);
            s.data = getpath_dataroot(nullptr, 0);
            s.server_text = s.server;
            s.config_text = s.config;
            s.data_text = s.data;
        });
    while (ready.load() < kThreads)
        std::this_thread::yield();
    go.store(true);
    for (auto &t : threads)
        t.join();

    const std::string dir = vextest::own_directory();
    const std::string sep(1, getpath_sys_separator());
    for (const auto &s : seen) {
        EXPECT_EQ(s.server, seen[0].server);
        EXPECT_EQ(s.config, seen[0].config);
        EXPECT_EQ(s.data, seen[0].data);
        EXPECT_EQ(s.server_text, dir);
        EXPECT_EQ(s.config_text, dir + sep + "config");
        EXPECT_EQ(s.data_text, dir + sep + "data");
    }
}
