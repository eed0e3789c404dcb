// Server paths. The roots are computed once per process, so every case of
// the real derivation runs the probe program in a process of its own, copied
// under <temp>/Srv/bin/ the way a server is installed. The cutting and
// joining rules are also driven directly with made-up paths.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "process.h"
#include "util/getpath_impl.h"

namespace fs = std::filesystem;

namespace {

// The platform's separator as a one-character string, for building the expected paths.
std::string sep() { return std::string(1, getpath_sys_separator()); }

// "a/b" with the platform's own separator.
std::string native(std::string path)
{
    // Only '/' is rewritten. Where the separator already is '/', the path comes back unchanged,
    // and the cut cases then run twice in the same form.
    for (char &c : path)
        if (c == '/')
            c = getpath_sys_separator();
    return path;
}

// Expected probe output when config and data sit directly beneath the server root. For example,
// server /t/Srv gives /t/Srv/config and /t/Srv/data, each line ending in LF.
std::string derived(const std::string &server)
{
    return "server=" + server + "\nconfig=" + server + sep() + "config\ndata=" + server + sep() + "data\n";
}

// Expected probe output with the three roots chosen separately, printed in server, config, data
// order.
std::string roots(const std::string &server, const std::string &config, const std::string &data)
{
    return "server=" + server + "\nconfig=" + config + "\ndata=" + data + "\n";
}

// Every case starts a new probe process, because within one process the roots are fixed once they
// are first worked out.
class GetpathProbeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
        // The process id and test name keep concurrent runs and tests apart, and the removal below
        // clears what an earlier run of the same name left.
        base_ = fs::temp_directory_path() / ("vex_getpath_" + std::to_string(::getpid()) + "_" + info->name());
        std::error_code ignored;
        fs::remove_all(base_, ignored);
        // The probe sits two folders below base_: depth 1 names Srv and depth 2 names base_. An
        // empty probe_ stops each probe test at its first assertion.
        probe_ = place(base_ / "Srv" / "bin", VEX_PROBE_NAME);
    }
    void TearDown() override
    {
        std::error_code ignored;
        fs::remove_all(base_, ignored);
    }

    // A copy of the probe at dir/name; empty when it cannot be made there.
    static std::string place(const fs::path &dir, const std::string &name)
    {
        std::error_code ec;
        // Both calls report into ec, and only the copy's outcome is checked; a folder that could
        // not be made makes the copy fail too.
        fs::create_directories(dir, ec);
        fs::copy_file(fs::path(vextest::own_directory()) / VEX_PROBE_NAME, dir / name,
                      fs::copy_options::overwrite_existing, ec);
        return ec ? std::string() : (dir / name).string();
    }

    // The probe's output and messages; the line ends that Windows' text mode
    // writes as CR LF are read back as LF.
    static vextest::ProcessResult run(const std::string &probe, std::vector<std::string> args)
    {
        // The probe's own path goes in front of its arguments.
        args.insert(args.begin(), probe);
        auto r = vextest::run_process(args, true);
        std::string plain;
        // A CR is dropped only when an LF follows it, so a lone CR still reaches the comparison.
        for (std::size_t i = 0; i < r.output.size(); ++i)
            if (!(r.output[i] == '\r' && i + 1 < r.output.size() && r.output[i + 1] == '\n'))
                plain += r.output[i];
        r.output = plain;
        return r;
    }

    std::string srv() const { return (base_ / "Srv").string(); }

    // A folder below the test's own whose path, joined with `name`, is
    // exactly `total` characters long.
    fs::path folder_for_length(std::size_t total, const std::string &name) const
    {
        std::string dir = base_.string() + sep() + "L";
        // want is the folder's length without the separator and name joined after it.
        std::size_t want = total - name.size() - 1;
        // A gap of exactly one character cannot hold a separator and a name, so the first folder
        // grows to "LL" instead.
        if (want - dir.size() == 1)
            dir += 'L';
        while (dir.size() < want) {
            std::size_t room = want - dir.size();
            // Each component is a separator plus k letters, with k capped at 200. If a gap of one
            // would be left, k shrinks by one. Room 202 gives k 200, leaving 1, so k becomes 199,
            // leaving 2, which the next pass fills with a separator and one 'd'.
            std::size_t k = room - 1 < 200 ? room - 1 : 200;
            if (room - (k + 1) == 1)
                --k;
            dir += sep() + std::string(k, 'd');
        }
        return fs::path(dir);
    }

    // The test's private folder. Everything a probe test creates is inside it and removed in
    // TearDown.
    fs::path base_;
    // The copy under base_/Srv/bin, or empty when it could not be placed.
    std::string probe_;
};

TEST_F(GetpathProbeTest, DerivesTheRootsFromTheExecutablesFolder)
{
    ASSERT_FALSE(probe_.empty());
    struct Case {
        std::vector<std::string> args;
        std::string expected;
    };
    const std::string srv = this->srv();
    // Depth counts the folders cut from the executable's own folder: 0 keeps Srv/bin, 1 gives Srv,
    // 2 gives base_, and -1 acts as 1. Asking for the config root first already yields the derived
    // one.
    const std::vector<Case> cases = {
        {{"derive", "-1"}, derived(srv)},  // negative depth means 1
        {{"derive", "1"}, derived(srv)},
        {{"derive", "0"}, derived(srv + sep() + "bin")},
        {{"derive", "2"}, derived(base_.string())},
        {{"config", "-1"}, "config first=" + srv + sep() + "config\n" + derived(srv)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        auto r = run(probe_, c.args);
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.output, c.expected);
    }
}

TEST_F(GetpathProbeTest, ExplicitRootsAreKept)
{
    ASSERT_FALSE(probe_.empty());
    const std::string srv = this->srv();
    const std::string other = (base_ / "Other Root").string();
    const std::string cfg = (base_ / "etc").string();
    const std::string data = (base_ / "var").string();
    struct Case {
        const char *what;
        std::vector<std::string> args;  // server config data prog depth query-depth
        std::string expected;
    };
    // Arguments are server, config, data, program name, init depth and query depth, with "-"
    // meaning not given. A program name with a nonzero init depth derives at once. Otherwise the
    // query depth decides, so depth 2 without a name still yields Srv/bin from query depth 0.
    const std::vector<Case> cases = {
        {"configuration root only", {"-", cfg, "-", "-", "0", "-1"}, roots(srv, cfg, srv + sep() + "data")},
        {"server root, not from the executable", {other, "-", "-", "-", "0", "0"}, derived(other)},
        {"server and data roots", {other, "-", data, "-", "0", "-1"}, roots(other, other + sep() + "config", data)},
        {"derived at once with a program name", {"-", "-", "-", "prog", "2", "0"}, derived(base_.string())},
        {"not derived without a program name", {"-", "-", "-", "-", "2", "0"}, derived(srv + sep() + "bin")},
        {"not derived with depth 0", {"-", "-", "-", "prog", "0", "-1"}, derived(srv)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args = c.args;
        // The "init" verb goes first; the cases list only its arguments.
        args.insert(args.begin(), "init");
        auto r = run(probe_, args);
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.output, c.expected);
    }
}

TEST_F(GetpathProbeTest, RootsThatCannotBeFoundStopTheProcess)
{
    ASSERT_FALSE(probe_.empty());
    // Cutting runs out at the first component: "/tmp" or "C:".
    std::size_t first = 1;
    // The scan starts at index 1 so a leading separator stays in the first component, giving
    // "/tmp" rather than "".
    while (first < probe_.size() && !getpath_sys_is_separator(probe_[first]))
        ++first;
    const std::string top = probe_.substr(0, first);
    // 1100 characters on their own are past the 1024 limit, wherever the temporary folder is.
    const std::string too_long = srv() + sep() + std::string(1100, 'x');
    // Fits itself, but not with "config" joined to it.
    const std::string no_room_below = srv() + sep() + std::string(1020 - srv().size(), 'y');
    struct Case {
        const char *what;
        std::vector<std::string> args;
        std::string message;
    };
    // Depth 100 is reported as 101 levels. Each failure ends with status 1 and exactly one message
    // line.
    const std::vector<Case> cases = {
        {"depth beyond the path", {"derive", "100"},
         "Program name path depth '" + top + "' is too short, expected 101 levels.\n"},
        {"explicit server root too long", {"init", too_long, "-", "-", "-", "0", "-1"},
         "Server path too long (over 1024 characters): " + too_long + "\n"},
        {"explicit data root too long", {"init", "-", "-", too_long, "-", "0", "-1"},
         "Server path too long (over 1024 characters): " + too_long + "\n"},
        {"no room for the configuration root", {"init", no_room_below, "-", "-", "-", "0", "-1"},
         "Server path too long (over 1024 characters): " + no_room_below + "\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        auto r = run(probe_, c.args);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.output, c.message);
    }
}

TEST_F(GetpathProbeTest, PathsAtTheSizeLimit)
{
    const std::string name = VEX_PROBE_NAME;
    const std::string ext = fs::path(name).extension().string();
    struct Case {
        const char *what;
        std::size_t length;  // of the executable's path
        std::string file;
        std::string depth;
        bool fits;
    };
    // With the file "p" and an empty extension, the folder of a 1024-character path is 1022
    // characters long; adding the separator and "config" makes 1029.
    const std::vector<Case> cases = {
        {"1024 characters", 1024, name, "0", true},
        {"1025 characters", 1025, name, "0", false},
        // The executable's path fits, but its folder joined with "config" would not.
        {"configuration root over the limit", 1024, "p" + ext, "0", false},
    };
    // Windows (and Wine) start no program from a path over MAX_PATH, in
    // either form, so there the limit cannot be reached through a real start.
    if (getpath_sys_separator() == '\\')
        GTEST_SKIP() << "Windows starts no program from a path longer than 260 characters";
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The folder, separator and file name together come to exactly c.length, which the
        // assertion below confirms before the probe starts.
        fs::path dir = folder_for_length(c.length, c.file);
        std::string probe = place(dir, c.file);
        ASSERT_EQ(probe.size(), c.length);
        auto r = run(probe, {"derive", c.depth});
        if (c.fits) {
            EXPECT_EQ(r.exit_code, 0);
            EXPECT_EQ(r.output, derived(dir.string()));
        } else {
            EXPECT_EQ(r.exit_code, 1);
            // A root that does not fit gives the same message as an executable path that cannot be
            // read.
            EXPECT_EQ(r.output, "Can't determine executable path\n");
        }
    }
}

// levels is how many trailing components getpath_cut removes, ok is its result, and left is the
// buffer afterwards, which is cut even when ok is false.
struct CutCase {
    const char *path;
    long long levels;
    bool ok;
    const char *left;  // what the path holds afterwards
};

TEST(GetpathCutTest, CutsTrailingComponentsAndRefusesToRunOut)
{
    // A run of separators counts as one. A separator in the first position is never a cut point,
    // so "/prog" and "//server" keep their root. More levels than exist fail after cutting down to
    // the root: 2^40 levels on D:/a/b leave "D:".
    const CutCase cases[] = {
        {"D:/Srv/bin/prog", 2, true, "D:/Srv"},
        {"D:/Srv/bin/prog", 1, true, "D:/Srv/bin"},
        {"D:/Srv/bin/prog", 3, true, "D:"},
        {"D:/Srv/bin/prog", 0, true, "D:/Srv/bin/prog"},
        {"D:/Srv//bin/prog", 2, true, "D:/Srv"},  // a run of separators is one
        {"D:/Srv/bin//prog", 1, true, "D:/Srv/bin"},
        {"D:/prog", 2, false, "D:"},
        {"/opt/Srv/bin/prog", 2, true, "/opt/Srv"},
        {"/prog", 1, false, "/prog"},  // the only separator is the first character
        {"//server/share/bin/prog", 3, true, "//server"},
        {"//server/share/bin/prog", 4, false, "//server"},  // never an empty root
        {"prog", 1, false, "prog"},
        {"", 1, false, ""},
        {"D:/a/b", 1LL << 40, false, "D:"},
    };
    for (const auto &c : cases) {
        // Each path as written and with the platform's own separator.
        for (const std::string &form : {std::string(c.path), native(c.path)}) {
            SCOPED_TRACE(form + " levels " + std::to_string(c.levels));
            char buf[kGetpathRoom];
            // getpath_cut works in place, so each form is copied into a writable buffer of full
            // room.
            std::snprintf(buf, sizeof buf, "%s", form.c_str());
            EXPECT_EQ(getpath_cut(buf, c.levels), c.ok);
            std::string left = c.left;
            // The expected remainder is put in the same separator form as the input.
            EXPECT_EQ(std::string(buf), form == c.path ? left : native(left));
        }
    }
}

TEST(GetpathJoinTest, RelativeExecutablePathsGoBelowTheWorkingDirectory)
{
    char cwd[kGetpathRoom];
    ASSERT_TRUE(getpath_sys_workdir(cwd, sizeof cwd));
    char out[kGetpathRoom];
    ASSERT_TRUE(getpath_make_absolute(native("bin/prog").c_str(), out, sizeof out));
    // A relative path gets the working directory and one separator in front.
    EXPECT_EQ(std::string(out), std::string(cwd) + sep() + native("bin/prog"));

    char exe[kGetpathRoom];
    ASSERT_TRUE(getpath_sys_executable(exe, sizeof exe));
    EXPECT_TRUE(getpath_sys_is_absolute(exe));
    ASSERT_TRUE(getpath_make_absolute(exe, out, sizeof out));
    // An absolute path comes back unchanged.
    EXPECT_STREQ(out, exe);

    // Nothing is ever cut to fit: the system's answers are refused one
    // character short of their room.
    std::size_t exe_len = std::strlen(exe), cwd_len = std::strlen(cwd);
    char room[kGetpathRoom];
    // The room counts the terminating NUL, so exe_len + 1 is the least size that succeeds.
    EXPECT_TRUE(getpath_sys_executable(room, exe_len + 1));
    EXPECT_FALSE(getpath_sys_executable(room, exe_len));
    EXPECT_TRUE(getpath_sys_workdir(room, cwd_len + 1));
    EXPECT_FALSE(getpath_sys_workdir(room, cwd_len));
    std::string long_name(kGetpathRoom, 'x');
    // kGetpathRoom characters plus their NUL need one byte more than out has.
    EXPECT_FALSE(getpath_make_absolute(long_name.c_str(), out, sizeof out));
    // fits is kGetpathRoom - 1 characters starting with exe's first character. Where that makes it
    // absolute, it fits exactly. Where it does not, the working directory goes in front and the
    // result is too long, so the expectation follows getpath_sys_is_absolute.
    std::string fits = std::string(exe).substr(0, 1) + std::string(kGetpathRoom - 2, 'y');
    std::string too_long = fits + "z";
    EXPECT_EQ(getpath_make_absolute(fits.c_str(), out, sizeof out), getpath_sys_is_absolute(fits.c_str()));
    EXPECT_FALSE(getpath_make_absolute(too_long.c_str(), out, sizeof out));
    // The join adds one separator and the six letters of "config". So room - 8 gives room - 1
    // characters, which fit with their NUL, while room - 7 leaves no byte for the NUL.
    EXPECT_FALSE(getpath_join(std::string(kGetpathRoom - 7, 'r').c_str(), "config", out, sizeof out));
    EXPECT_TRUE(getpath_join(std::string(kGetpathRoom - 8, 'r').c_str(), "config", out, sizeof out));
}

TEST(GetpathJoinTest, WindowsRootsNameThemselves)
{
    if (getpath_sys_separator() != '\\')
        GTEST_SKIP() << "drive letters and UNC paths are Windows' own";
    struct Case {
        const char *path;
        bool absolute;
    };
    const Case cases[] = {
        {"D:\\Srv\\bin\\prog.exe", true}, {"d:/Srv/prog.exe", true},
        {"\\\\server\\share\\prog.exe", true}, {"\\\\?\\D:\\Srv\\prog.exe", true},
        {"bin\\prog.exe", false}, {"1:\\prog.exe", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(getpath_sys_is_absolute(c.path), c.absolute);
    }
    char buf[kGetpathRoom];
    std::snprintf(buf, sizeof buf, "%s", "\\\\?\\D:\\Srv\\bin\\prog.exe");
    EXPECT_TRUE(getpath_cut(buf, 2));
    EXPECT_STREQ(buf, "\\\\?\\D:\\Srv");
}

}  // namespace
