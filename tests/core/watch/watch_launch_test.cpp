// Starting the watcher: a fake watcher program copied to <root>/lib/ writes
// down the arguments it was given; the root lies under "Program Files".
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "process.h"
#include "util/getpath_impl.h"
#include "vexcore/watch.h"
#include "watch/watch_sys.h"
#include "watch_install.h"

namespace fs = std::filesystem;

namespace {

class WatchLaunchTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const auto &install = watchtest::installation();
        char program[kGetpathRoom];
        ASSERT_TRUE(getpath_join(install.root().string().c_str(), watch_sys_program, program, sizeof program));
        program_ = program;
        record_ = fs::path(program_).parent_path() / "launched.txt";
        fs::remove(record_);
        // Copied once: the previous case's watcher may still be on its way
        // out, and Windows refuses to overwrite a program that runs.
        fs::path fake = fs::path(vextest::own_directory()) / VEX_FAKE_WATCHER_NAME;
        if (!fs::exists(program_) || fs::file_size(program_) != fs::file_size(fake) ||
            fs::last_write_time(program_) < fs::last_write_time(fake))
            fs::copy_file(fake, program_, fs::copy_options::overwrite_existing);
    }

    // The lines the fake watcher wrote, once it has written all of them (the
    // descriptor line comes last); none after 30 s.
    std::vector<std::string> launched()
    {
        std::vector<std::string> lines;
        for (int i = 0; i < 1500; ++i) {
            lines.clear();
            std::ifstream in(record_, std::ios::binary);
            for (std::string line; std::getline(in, line);)
                lines.push_back(line);
            if (!lines.empty() && lines.back().compare(0, 4, "fds=") == 0)
                return lines;
            // Polling another process's output: there is nothing to hand-shake with.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return lines;
    }
    static std::string shown(const std::vector<std::string> &lines)
    {
        std::string all;
        for (const auto &l : lines)
            all += "[" + l + "] ";
        return all;
    }

    std::string program_;
    fs::path record_;
};

TEST_F(WatchLaunchTest, PathsWithBlanksArriveWhole)
{
    long handles_before = watchtest::open_handles();
    ASSERT_EQ(watch_launch("mux", 0, "-x 1 \"two words\"", -1), 0);
    auto lines = launched();
    const std::vector<std::string> args(lines.begin(), lines.end() - (lines.empty() ? 0 : 1));
    EXPECT_EQ(args, (std::vector<std::string>{program_, "mux", "49994", watchtest::installation().jbc_path(), "-x",
                                              "1", "two words"}));
    // Nothing of ours went with it, and nothing of it stayed with us.
    ASSERT_FALSE(lines.empty());
    if (lines.back() != "fds=unknown") {
        EXPECT_EQ(lines.back(), "fds=0");
    }
    EXPECT_EQ(watchtest::open_handles(), handles_before);
    EXPECT_FALSE(watchtest::child_left());
}

TEST_F(WatchLaunchTest, PortAndArgumentLength)
{
    // The port goes on the line as the unsigned number it is, never cut to 16 bits.
    const std::pair<int, const char *> ports[] = {
        {5000, "5000"}, {0, "49994"}, {70000, "70000"}, {-1, "4294967295"}};
    for (const auto &[port, text] : ports) {
        SCOPED_TRACE(port);
        fs::remove(record_);
        ASSERT_EQ(watch_launch("my mux", port, "-a -b", 2), 0);
        auto lines = launched();
        // Program, name, port, configuration, "-a", and the descriptor line.
        ASSERT_EQ(lines.size(), 6u) << shown(lines);
        EXPECT_EQ(lines[1], "my mux");
        EXPECT_EQ(lines[2], text);
        EXPECT_EQ(lines[4], "-a");
    }
}

TEST_F(WatchLaunchTest, AHostThatLetsTheSystemReapChildrenStillHearsOfTheStart)
{
    watchtest::ignore_ended_children(true);
    int rc = watch_launch("mux", 0, "", 0);
    watchtest::ignore_ended_children(false);
    ASSERT_EQ(rc, 0);
    auto lines = launched();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], program_);
}

TEST_F(WatchLaunchTest, FailuresStartNothing)
{
    EXPECT_EQ(watch_launch("mux", 0, std::string(2100, 'a').c_str(), -1), -1);
    EXPECT_EQ(watch_launch(nullptr, 0, "", 0), -1);
    fs::remove(program_);
    EXPECT_EQ(watch_launch("mux", 0, "", 0), -1);
    EXPECT_FALSE(watchtest::child_left());
}

}  // namespace
