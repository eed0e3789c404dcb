/*
 * Exercises the option-file reader through its public calls. Each fixture test writes a file into
 * a temporary folder of its own and reads it with optfile_read, passing a CapturedLog so that any
 * message can be compared word for word. The returned handle is then queried with optfile_get,
 * optfile_copy, optfile_int and optfile_bool, and must be released with optfile_dispose. Optional
 * hooks also let a test see the open descriptor before reading, and let allocation torture fail
 * each allocation of a read in turn.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "alloc_torture.h"
#include "util/optfile_impl.h"
#include "vexcore/optfile.h"

#ifndef O_BINARY
// Platforms without this flag get 0, so the open in check_hook builds and behaves the same
// everywhere.
#define O_BINARY 0
#endif

namespace fs = std::filesystem;

namespace {

// Collects every message a read logs as a (level, text) pair, in order. A read is given &base, and
// record turns that pointer back into its CapturedLog, which relies on base being the first
// member.
struct CapturedLog {
    logcx base{&CapturedLog::record};
    std::vector<std::pair<int, std::string>> lines;

    static void record(logcx *cx, int level, const char *format, va_list args)
    {
        char text[2048];
        // Text longer than 2047 characters is cut by vsnprintf, which is far above any message
        // these tests expect.
        std::vsnprintf(text, sizeof text, format, args);
        reinterpret_cast<CapturedLog *>(cx)->lines.emplace_back(level, text);
    }
};

// A temporary folder of its own per test, removed afterwards.
class OptfileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
        // The process id and test name keep concurrent runs and different tests apart, and the
        // removal first clears anything an earlier run with the same name left behind.
        dir_ = fs::temp_directory_path() /
               ("vex_optfile_" + std::to_string(::getpid()) + "_" + info->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override
    {
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    std::string write(const std::string &name, const std::string &content)
    {
        // Binary mode writes CR and CR LF exactly as given, which the line-end and line-count
        // cases depend on.
        std::ofstream out(dir_ / name, std::ios::binary);
        out << content;
        // Returns the folder, not the file, because optfile_read takes the folder and the name
        // separately.
        return dir_.string();
    }
    std::string dir() const { return dir_.string(); }
    // Joined with '/', matching how the expected messages spell the file's path.
    std::string path_of(const std::string &name) const { return dir_.string() + "/" + name; }

    fs::path dir_;
};

using Options = std::vector<std::pair<std::string, std::string>>;

// A null comments or delims means the reader's default set. present pairs each name with its
// expected value. Each name in absent must fall back to the default.
struct SyntaxCase {
    const char *what;
    std::string text;
    int flags;
    const char *comments;
    const char *delims;
    Options present;
    std::vector<std::string> absent;
};

// The cases below show these rules. Both '=' and ':' are default delimiters, and the first one
// ends the name. Default comment characters count only in column one, and an own comment set
// replaces them, so '#x' becomes a name. A backslash directly before any line end joins the next
// line with its blanks kept. With duplicates allowed, the first one wins, and a skipped duplicate
// also swallows its continuation line "b=3".
const SyntaxCase kSyntaxCases[] = {
    {"empty file", "", 0, nullptr, nullptr, {}, {"a"}},
    {"both default delimiters", "a=1\nb:2\n", 0, nullptr, nullptr, {{"a", "1"}, {"b", "2"}}, {}},
    {"CR LF, CR and LF line ends", "a=1\r\nb=2\rc=3\n\n\r\n", 0, nullptr, nullptr,
     {{"a", "1"}, {"b", "2"}, {"c", "3"}}, {}},
    {"default comments in the first column only", "#c=1\n!d=2\n;e=3\nk=#v\n", 0, nullptr, nullptr,
     {{"k", "#v"}}, {"#c", "c", "!d", "d", ";e", "e"}},
    {"own comment set", "[section]\n<tag x=1>\nk=v\n#x=1\n", 0, "[<", "=", {{"k", "v"}, {"#x", "1"}},
     {"[section]", "<tag x"}},
    {"first delimiter ends the name", "host:port=1\n", 0, nullptr, nullptr, {{"host", "port=1"}}, {"host:port"}},
    {"own delimiter set", "host:port=1\n", 0, nullptr, "=", {{"host:port", "1"}}, {"host"}},
    {"spaces kept without trimming", "name = value\n", 0, nullptr, nullptr, {{"name ", " value"}}, {"name"}},
    {"trimming", "name  =  \t value \nx\t= y\n", OPTFILE_TRIM, nullptr, nullptr,
     {{"name", "value "}, {"x\t", "y"}}, {"name "}},
    {"name and delimiter only", "a=\nb:\r\nc=", 0, nullptr, nullptr, {{"a", ""}, {"b", ""}, {"c", ""}}, {}},
    {"continuation keeps the next line's blanks", "a=one\\\n  two\nb=3\n", 0, nullptr, nullptr,
     {{"a", "one  two"}, {"b", "3"}}, {}},
    {"continuation over CR LF and CR", "a=x\\\r\ny\\\rz\r\nb=1", 0, nullptr, nullptr, {{"a", "xyz"}, {"b", "1"}},
     {}},
    {"backslash not before a line end", "a=x\\y\nb=z\\", 0, nullptr, nullptr, {{"a", "x\\y"}, {"b", "z\\"}}, {}},
    {"no continuation", "a=x\\\ny=2\n", OPTFILE_NO_CONTINUATION, nullptr, nullptr, {{"a", "x\\"}, {"y", "2"}}, {}},
    {"first duplicate wins", "a=1\nA=2\n", OPTFILE_ALLOW_DUPLICATES, nullptr, nullptr, {{"a", "1"}}, {}},
    {"skipped duplicate takes its continuation along", "a=1\na=2\\\nb=3\nc=4\n", OPTFILE_ALLOW_DUPLICATES,
     nullptr, nullptr, {{"a", "1"}, {"c", "4"}}, {"b"}},
    {"names compare without case", "MixedCase=v\n", 0, nullptr, nullptr, {{"mixedcase", "v"}, {"MIXEDCASE", "v"}},
     {}},
    {"value holding delimiters and high bytes", "k=a=b:c\xC4\xFF\n", 0, nullptr, nullptr, {{"k", "a=b:c\xC4\xFF"}},
     {}},
};

}  // namespace

TEST_F(OptfileTest, SyntaxRules)
{
    for (const SyntaxCase &c : kSyntaxCases) {
        SCOPED_TRACE(c.what);
        write("opts", c.text);
        CapturedLog log;
        // Each case overwrites the same file before reading it again. The last two arguments are
        // the check hook and its argument, which are unused here.
        optfile *of = optfile_read(dir().c_str(), "opts", &log.base, c.comments, c.delims, c.flags, nullptr,
                                   nullptr);
        ASSERT_NE(of, nullptr);
        EXPECT_TRUE(log.lines.empty());
        for (const auto &[name, value] : c.present) {
            SCOPED_TRACE(name);
            EXPECT_STREQ(optfile_get(of, name.c_str(), "(none)"), value.c_str());
            char buf[64];
            // len starts at 99 so the test shows that optfile_copy sets it to the value's length.
            size_t len = 99;
            EXPECT_EQ(optfile_copy(of, buf, sizeof buf, &len, name.c_str(), "(none)"), 0);
            EXPECT_EQ(std::string(buf, len), value);
        }
        // "(none)" as the default tells an absent name apart from a present one with an empty
        // value.
        for (const std::string &name : c.absent)
            EXPECT_STREQ(optfile_get(of, name.c_str(), "(none)"), "(none)") << name;
        optfile_dispose(of);
    }
}

namespace {

// message is a printf format whose %s is filled with the file's full path before comparing.
struct ErrorCase {
    const char *what;
    std::string text;
    int flags;
    const char *message;  // %s is the path
};

const ErrorCase kErrorCases[] = {
    {"empty name", "a=1\n=v\n", 0, "Empty option name, option file '%s' line 2\n"},
    {"blank line without trimming", "a=1\n\n   \n", 0,
     "Missing delimiter between option name and value, option file '%s' line 3\n"},
    {"blank line with trimming", "a=1\n\n   \n", OPTFILE_TRIM, "Empty option name, option file '%s' line 3\n"},
    {"name without delimiter", "a=1\r\nb\r\n", 0,
     "Missing delimiter between option name and value, option file '%s' line 2\n"},
    {"name at the end of the text", "a=1\rb", 0,
     "Missing delimiter between option name and value, option file '%s' line 2\n"},
    {"duplicate in another case", "a=1\nA=2\n", 0, "Duplicate option 'A' in file '%s' lines 1 and 2\n"},
    {"lines counted across continuations", "a=x\\\ny\\\r\nz\nbad\n", 0,
     "Missing delimiter between option name and value, option file '%s' line 4\n"},
    {"duplicate after a continuation", "a=1\\\n2\nb=2\r\ra=3", 0,
     "Duplicate option 'a' in file '%s' lines 1 and 5\n"},
    {"comment lines are counted", "# one\n; two\nx\n", 0,
     "Missing delimiter between option name and value, option file '%s' line 3\n"},
};

}  // namespace

TEST_F(OptfileTest, SyntaxErrorsFailTheWholeFileWithOneMessage)
{
    for (const ErrorCase &c : kErrorCases) {
        SCOPED_TRACE(c.what);
        write("bad", c.text);
        CapturedLog log;
        EXPECT_EQ(optfile_read(dir().c_str(), "bad", &log.base, nullptr, nullptr, c.flags, nullptr, nullptr),
                  nullptr);
        char expect[2048];
        std::snprintf(expect, sizeof expect, c.message, path_of("bad").c_str());
        // Whatever the fault, the read gives null and logs exactly one message, at error level.
        ASSERT_EQ(log.lines.size(), 1u);
        EXPECT_EQ(log.lines[0].first, LOGCX_ERR);
        EXPECT_EQ(log.lines[0].second, expect);
    }
}

TEST_F(OptfileTest, WithoutALogMessagesGoToStandardError)
{
    write("bad", "novalue\n");
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(optfile_read(dir().c_str(), "bad", nullptr, nullptr, nullptr, 0, nullptr, nullptr), nullptr);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Missing delimiter between option name and value, option file '" + path_of("bad") + "' line 1\n");
}

TEST_F(OptfileTest, FilesThatCannotBeOpenedGiveNullSilently)
{
    CapturedLog log;
    EXPECT_EQ(optfile_read(dir().c_str(), "missing", &log.base, nullptr, nullptr, 0, nullptr, nullptr), nullptr);
    // An empty folder with an empty name fails the same silent way as a missing file.
    EXPECT_EQ(optfile_read("", "", &log.base, nullptr, nullptr, 0, nullptr, nullptr), nullptr);
    // A path too long for the buffer must not open the file its first 1023
    // characters happen to name.
    write("x", "a=1\n");
    std::string longdir = dir();
    // Appending "/." keeps naming the same folder, so only the length can make this read fail.
    while (longdir.size() < 1030)
        longdir += "/.";
    EXPECT_EQ(optfile_read(longdir.c_str(), "x", &log.base, nullptr, nullptr, 0, nullptr, nullptr), nullptr);
    EXPECT_TRUE(log.lines.empty());
}

TEST_F(OptfileTest, EmptyDirectoryMeansTheNameIsThePath)
{
    write("whole", "k=v\n");
    const std::string path = path_of("whole");
    // Both an empty folder and a null folder make the name be used as the full path.
    for (const char *d : {"", static_cast<const char *>(nullptr)}) {
        optfile *of = optfile_read(d, path.c_str(), nullptr, nullptr, nullptr, 0, nullptr, nullptr);
        ASSERT_NE(of, nullptr);
        EXPECT_STREQ(optfile_get(of, "k", nullptr), "v");
        optfile_dispose(of);
    }
}

namespace {

// Records what check_hook was handed. A nonzero answer makes the hook refuse the file.
struct CheckSeen {
    int calls = 0;
    logcx *log = nullptr;
    long long size = -1;
    bool fd_open = false;
    int answer = 0;
    std::string sabotage_with;  // a write-only file put in place of the descriptor
};

// Runs after the file is opened and before it is read. It checks through fstat that the descriptor
// is still open. When sabotage_with is set, dup2 puts a write-only descriptor on the same number,
// so the read that follows fails.
int check_hook(void *arg, logcx *log, int fd, const struct stat *st)
{
    auto *seen = static_cast<CheckSeen *>(arg);
    ++seen->calls;
    seen->log = log;
    seen->size = static_cast<long long>(st->st_size);
    struct stat again;
    seen->fd_open = ::fstat(fd, &again) == 0;
    if (!seen->sabotage_with.empty()) {
        int wr = ::open(seen->sabotage_with.c_str(), O_WRONLY | O_CREAT | O_BINARY, 0600);
        if (wr >= 0) {
            ::dup2(wr, fd);
            ::close(wr);
        }
    }
    return seen->answer;
}

}  // namespace

TEST_F(OptfileTest, CheckHookSeesTheOpenFileAndCanRefuseIt)
{
    write("opts", "a=1\n");
    CapturedLog log;
    CheckSeen seen;
    optfile *of = optfile_read(dir().c_str(), "opts", &log.base, nullptr, nullptr, 0, check_hook, &seen);
    ASSERT_NE(of, nullptr);
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.log, &log.base);
    // 4 is the size of "a=1\n", taken from the stat the hook receives.
    EXPECT_EQ(seen.size, 4);
    EXPECT_TRUE(seen.fd_open);
    optfile_dispose(of);

    seen.answer = 1;
    // A refusal from the hook gives null without any message of the reader's own.
    EXPECT_EQ(optfile_read(dir().c_str(), "opts", &log.base, nullptr, nullptr, 0, check_hook, &seen), nullptr);
    EXPECT_EQ(seen.calls, 2);
    EXPECT_TRUE(log.lines.empty());
}

TEST_F(OptfileTest, ReadErrorIsLoggedWithItsErrorNumber)
{
    write("opts", "a=1\n");
    CapturedLog log;
    CheckSeen seen;
    seen.sabotage_with = path_of("writeonly");
    EXPECT_EQ(optfile_read(dir().c_str(), "opts", &log.base, nullptr, nullptr, 0, check_hook, &seen), nullptr);
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0].first, LOGCX_ERR);
    const std::string &line = log.lines[0].second;
    const std::string prefix = "Error reading option file '" + path_of("opts") + "': ";
    // Reading from a write-only descriptor fails with EBADF. Only the prefix and the number are
    // compared, because the text between them is the system's own description of the error.
    const std::string suffix = " (" + std::to_string(EBADF) + ")\n";
    EXPECT_EQ(line.substr(0, prefix.size()), prefix) << line;
    ASSERT_GE(line.size(), prefix.size() + suffix.size()) << line;
    EXPECT_EQ(line.substr(line.size() - suffix.size()), suffix) << line;
}

TEST_F(OptfileTest, ManyNamesShareBucketsAndAllAreFound)
{
    std::string text;
    // 500 names are far more than the buckets, so long chains are looked up, all by their
    // upper-case spelling.
    for (int i = 0; i < 500; ++i)
        text += "Option" + std::to_string(i) + "=value" + std::to_string(i) + "\n";
    write("many", text);
    optfile *of = optfile_read(dir().c_str(), "many", nullptr, nullptr, nullptr, 0, nullptr, nullptr);
    ASSERT_NE(of, nullptr);
    for (int i = 0; i < 500; ++i) {
        const std::string name = "OPTION" + std::to_string(i);
        const char *v = optfile_get(of, name.c_str(), nullptr);
        ASSERT_NE(v, nullptr) << name;
        EXPECT_EQ(std::string(v), "value" + std::to_string(i));
    }
    optfile_dispose(of);
}

TEST(OptfileBucket, HashFoldsCaseAndTreatsHighBytesAsSigned)
{
    // h = h * 7 + 5 * lower(c), wrapping at 32 bits, modulo 61.
    EXPECT_EQ(optfile_bucket_of(""), 0u);
    // "a" gives 5 * 97 = 485, and 485 % 61 = 58. "Ab" folds to "ab": 485 * 7 + 5 * 98 = 3885.
    EXPECT_EQ(optfile_bucket_of("a"), 485u % 61);
    EXPECT_EQ(optfile_bucket_of("Ab"), (97u * 5 * 7 + 98u * 5) % 61);
    EXPECT_EQ(optfile_bucket_of("ab"), optfile_bucket_of("AB"));
    // 0xFF read as a signed char is -1, so h = 5 * -1 wraps to 2^32 - 5 before the modulo.
    EXPECT_EQ(optfile_bucket_of("\xFF"), static_cast<uint32_t>(-5) % 61);
    // Long enough to wrap.
    uint32_t h = 0;
    for (int i = 0; i < 40; ++i)
        h = h * 7 + 5 * 'z';
    EXPECT_EQ(optfile_bucket_of(std::string(40, 'Z').c_str()), h % 61);
}

namespace {

// as_int is what optfile_int returns with default 77. as_bool is what optfile_bool returns with
// default 5: -1 skips the check, and 5 means the default is used, which comes back as 1.
struct AccessorFixture {
    const char *value;
    int32_t as_int;  // with default 77
    int as_bool;     // with default 5
};

// Numbers skip leading whitespace, accept only '-' as a sign, stop at the first non-digit and
// clamp to the int32 range. For truth values, leading blanks are skipped, but trailing ones or
// extra letters ("on ", "onion") make the value unrecognised.
const AccessorFixture kAccessorCases[] = {
    {"42", 42, -1},     {" -12abc", -12, -1}, {"+5", 77, -1},          {"x", 77, -1},
    {"-", 77, -1},      {"- 1", 77, -1},      {"\t\v\f 7", 7, -1},     {"2147483647", 2147483647, -1},
    {"2147483648", 2147483647, -1},           {"-2147483648", INT32_MIN, -1},
    {"-99999999999999999999", INT32_MIN, -1}, {"99999999999999999999", INT32_MAX, -1},
    {"yes", 77, 1},     {"True", 77, 1},      {"1", 1, 1},             {" on", 77, 1},
    {"  ON", 77, 1},    {"no", 77, 0},        {"off", 77, 0},          {"0", 0, 0},
    {"OFF", 77, 0},     {"onion", 77, 5},     {"", 77, 5},             {"on ", 77, 5},
    {"F", 77, 0},       {"Nope", 77, 0},      {"10", 10, 1},
};

}  // namespace

TEST_F(OptfileTest, NumbersAndTruthValues)
{
    std::string text;
    // Each value gets its own name k0, k1, ..., so one file holds every case.
    for (size_t i = 0; i < std::size(kAccessorCases); ++i)
        text += "k" + std::to_string(i) + "=" + kAccessorCases[i].value + "\n";
    write("acc", text);
    optfile *of = optfile_read(dir().c_str(), "acc", nullptr, nullptr, nullptr, 0, nullptr, nullptr);
    ASSERT_NE(of, nullptr);
    for (size_t i = 0; i < std::size(kAccessorCases); ++i) {
        const AccessorFixture &c = kAccessorCases[i];
        const std::string name = "k" + std::to_string(i);
        SCOPED_TRACE(std::string("'") + c.value + "'");
        EXPECT_EQ(optfile_int(of, name.c_str(), 77), c.as_int);
        if (c.as_bool >= 0) {
            EXPECT_EQ(optfile_bool(of, name.c_str(), 5), c.as_bool == 5 ? 1 : c.as_bool);
        }
    }
    EXPECT_EQ(optfile_int(of, "absent", 77), 77);
    EXPECT_EQ(optfile_bool(of, "absent", 0), 0);
    // A nonzero default comes back as 1.
    EXPECT_EQ(optfile_bool(of, "absent", 9), 1);
    optfile_dispose(of);
}

TEST_F(OptfileTest, CopyCutsAndReportsTheCount)
{
    write("c", "v=abcdef\nempty=\n");
    optfile *of = optfile_read(dir().c_str(), "c", nullptr, nullptr, nullptr, 0, nullptr, nullptr);
    ASSERT_NE(of, nullptr);
    const struct {
        const char *name;
        const char *def;
        size_t size;
        int result;
        const char *text;
    } cases[] = {
        {"v", "d", 4, -1, "abc"},      {"v", "d", 6, -1, "abcde"},   {"v", "d", 7, 0, "abcdef"},
        {"v", "d", 1, -1, ""},         {"empty", "d", 1, 0, ""},     {"absent", "default", 8, 0, "default"},
        {"absent", "default", 3, -1, "de"},
    };
    for (auto c : cases) {
        SCOPED_TRACE(std::string(c.name) + " in " + std::to_string(c.size));
        char buf[16];
        // Filling with '#' lets the last check show that nothing was written at buf[size] or
        // beyond.
        std::memset(buf, '#', sizeof buf);
        size_t len = 99;
        EXPECT_EQ(optfile_copy(of, buf, c.size, &len, c.name, c.def), c.result);
        EXPECT_STREQ(buf, c.text);
        EXPECT_EQ(len, std::strlen(c.text));
        EXPECT_EQ(buf[c.size], '#');
    }
    char buf[4] = {'#', '#', '#', '#'};
    // A size of 0 writes nothing and reports a cut, and a null len pointer is accepted.
    EXPECT_EQ(optfile_copy(of, buf, 0, nullptr, "v", "d"), -1);
    EXPECT_EQ(buf[0], '#');
    optfile_dispose(of);
}

TEST(OptfileNullHandle, ReadsAsAnEmptyFile)
{
    // A null handle answers like a file with no options, and disposing it is allowed.
    EXPECT_STREQ(optfile_get(nullptr, "a", "def"), "def");
    EXPECT_EQ(optfile_get(nullptr, "a", nullptr), nullptr);
    EXPECT_EQ(optfile_int(nullptr, "a", -3), -3);
    EXPECT_EQ(optfile_bool(nullptr, "a", 2), 1);
    char buf[8];
    size_t len = 0;
    EXPECT_EQ(optfile_copy(nullptr, buf, sizeof buf, &len, "a", "dflt"), 0);
    EXPECT_STREQ(buf, "dflt");
    EXPECT_EQ(len, 4u);
    optfile_dispose(nullptr);
}

TEST_F(OptfileTest, DisposingADeadHandleStopsTheProcess)
{
    // The threadsafe style runs the death statement in a freshly started copy of the test program.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    write("d", "a=1\n");
    optfile *of = optfile_read(dir().c_str(), "d", nullptr, nullptr, nullptr, 0, nullptr, nullptr);
    ASSERT_NE(of, nullptr);
    of->valid = 0;
    EXPECT_DEATH(optfile_dispose(of), "Assertion failed: optf->valid != 0, file optfile, line 81");
    // The flag is restored so the handle is freed normally afterwards.
    of->valid = 1;
    optfile_dispose(of);
}

// Every allocation of a read failing in turn: the handle, then each entry
// chained behind a full bucket. A failed read returns null without a message
// and leaves nothing allocated; a whole read answers every option.
TEST_F(OptfileTest, AllocationFailuresGiveNullAndLeakNothing)
{
    std::string text;
    const int kOptions = 150;  // more names than buckets: chains are needed
    for (int i = 0; i < kOptions; ++i)
        text += "name" + std::to_string(i) + "=value" + std::to_string(i) + "\n";
    write("many", text);
    // The lambda returns whether the run behaved correctly. A failed read must come from an
    // injected fault and log nothing. A full read must answer every name and must not have seen an
    // injected fault.
    auto runs = vextest::torture([&](vextest::TortureRun &run) {
        CapturedLog log;
        optfile *of = optfile_read(dir().c_str(), "many", &log.base, nullptr, nullptr, 0, nullptr, nullptr);
        if (!of)
            return run.injected() && log.lines.empty();
        bool whole = true;
        for (int i = 0; i < kOptions; ++i)
            whole = whole && optfile_get(of, ("NAME" + std::to_string(i)).c_str(), "") == "value" + std::to_string(i);
        optfile_dispose(of);
        return whole && !run.injected();
    });
    runs.print("optfile_read");
    EXPECT_TRUE(runs.clean());
    // At least kOptions - kOptfileBuckets names have to be chained, and each of those is a
    // separate allocation that the torture fails once. So the failing runs must exceed that count:
    // 150 - 61 = 89 when the hash's modulo is the bucket count.
    EXPECT_GT(runs.failures, kOptions - static_cast<long>(kOptfileBuckets));
}
