// muxctl driven as an administrator drives it: whole runs of the program,
// their output and exit status, and what they leave in the service manager
// and the registry. Natively against the stand-in, under Wine against Wine's
// real service control manager and registry.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "muxctl_env.h"
#include "process.h"
#include "report.h"
#include "service.h"

namespace {

// Messages from stop, start, remove and query use this name whatever /display was given.
const std::string kDefault = "Instant Messaging Multiplexor";
// Relative to HKLM, as registry_key_exists and the muxctl registry helpers take it.
const std::string kServiceKey = "SYSTEM\\CurrentControlSet\\Services\\kormux";

// Expected usage text with the program path as it was passed. Each keyword is padded to 13
// columns; "/help" (5 characters) gets 8 spaces.
std::string usage_for(const std::string &program)
{
    std::string u = "Usage:\n";
    const char *commands[][2] = {{"/help", "Display help"},
                                 {"/query", "Query information about the service"},
                                 {"/remove", "Remove the service"},
                                 {"/start", "Start the service"},
                                 {"/restart", "Restart the service"},
                                 {"/stop", "Stop the service"},
                                 {"/install", "Configures the service"}};
    for (auto &c : commands) {
        std::string keyword = c[0];
        u += "  " + program + " " + keyword + std::string(13 - keyword.size(), ' ') + c[1] + "\n";
    }
    u += "          [/display <service display name>]\n";
    u += "                       Default is \"Orvanta Instant Messaging Multiplexor\"\n";
    u += "          [/manual]    manual startup\n";
    u += "          [/auto]      automatic startup (default)\n";
    u += "\t\t  [/config]\t   configuration file (default ../config/kor.conf)";
    u += "\n";
    return u;
}

// A prefix longer than s never matches, because compare then sees different lengths.
bool starts_with(const std::string &s, const std::string &prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

// A failure report: the prefix, ": ", then a system text of its own (never
// compared: Wine's wording is not Windows').
::testing::AssertionResult is_report(const std::string &output, const std::string &prefix)
{
    if (!starts_with(output, prefix + ": "))
        return ::testing::AssertionFailure() << "no report \"" << prefix << ": \" in [" << output << "]";
    // At least one character must follow ": ", but its wording is never checked.
    if (output.size() <= prefix.size() + 2)
        return ::testing::AssertionFailure() << "no system text after the prefix in [" << output << "]";
    return ::testing::AssertionSuccess();
}

class MuxctlTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The private state comes first, so that on POSIX clear() works on this test's own state.
        muxtest::begin_private_state();
        program_ = muxtest::muxctl_program();
        clear();
    }

    void TearDown() override
    {
        clear();
        muxtest::end_private_state();
    }

    // No service and no key of it, whatever an earlier run left. A service
    // removed while it still stops goes only once its program has ended.
    void clear()
    {
        // The service is stopped before the removal. Removal is retried up to 100 times because a
        // service still stopping stays installed until its program ends. The key is then deleted
        // directly, even if no service owned it.
        run({"/stop"});
        run({"/remove"});
        for (int i = 0; i < 100 && installed(); ++i)
            run({"/remove"});
        muxctl::delete_service_key("kormux");
    }

    // One run of muxctl; Windows' text-mode line ends read back as "\n".
    vextest::ProcessResult run(const std::vector<std::string> &args) { return run_program(program_, args); }

    // Static, so that tests can also run a copied program.
    static vextest::ProcessResult run_program(const std::string &program, const std::vector<std::string> &args)
    {
        std::vector<std::string> argv{program};
        argv.insert(argv.end(), args.begin(), args.end());
        vextest::ProcessResult r = vextest::run_process(argv);
        if (!r.start_failure.empty())
            ADD_FAILURE() << "muxctl did not start: " << r.start_failure;
        std::string text;
        for (size_t i = 0; i < r.output.size(); ++i) {
            // Only a carriage return directly before a line feed is dropped: "a\r\nb" becomes
            // "a\nb", and a lone '\r' stays.
            if (r.output[i] == '\r' && i + 1 < r.output.size() && r.output[i + 1] == '\n')
                continue;
            text += r.output[i];
        }
        r.output = text;
        return r;
    }

    // The service program is expected beside muxctl, in the Windows form of its directory.
    std::string binary_location() const { return muxtest::windows_directory_of(program_) + "\\multiplexor.exe"; }

    // first_line is kept apart from display because the query's first line falls back to kDefault
    // when the registry has no name. The config and description lines appear only when they are
    // non-empty.
    std::string report(const std::string &first_line, const std::string &display, const std::string &start_type,
                       const std::string &config = "", const std::string &description = "") const
    {
        std::string r = first_line + " service is installed.\n";
        r += "Display name       : " + display + "\n";
        r += "Start Type         : " + start_type + "\n";
        r += "Binary location    : " + binary_location() + "\n";
        if (!config.empty())
            r += "Configuration File : " + config + "\n";
        if (!description.empty())
            r += "Description        : " + description + "\n";
        return r;
    }

    // Any output other than the not-installed line, failures included, counts as installed.
    bool installed() { return run({"/query"}).output != kDefault + " service is not installed.\n"; }

    std::string program_;
};

// Arguments that decide before or instead of any service operation.
struct CommandLineCase {
    std::vector<std::string> args;
    enum { exact, usage, start_failure } expect;
    std::string output;
    int exit_code;
    bool installed_after;
};

TEST_F(MuxctlTest, CommandLineOrderRules)
{
    // Unknown words, arguments in the wrong case or without a slash, and options without a command
    // print nothing and exit 0. A help form anywhere wins, even over /install. /start wins over
    // /install in either order, so nothing is installed.
    const CommandLineCase cases[] = {
        {{}, CommandLineCase::exact, "", 0, false},
        {{"/bogus", "extra"}, CommandLineCase::exact, "", 0, false},
        {{"/INSTALL"}, CommandLineCase::exact, "", 0, false},
        {{"/Install"}, CommandLineCase::exact, "", 0, false},
        {{"Install"}, CommandLineCase::exact, "", 0, false},
        {{"/QUERY"}, CommandLineCase::exact, "", 0, false},
        {{"-description"}, CommandLineCase::exact, "", 0, false},
        {{"/config", "/install"}, CommandLineCase::exact, "", 0, false},
        {{"/display", "/install", "/config"}, CommandLineCase::exact, "", 0, false},
        {{"/install", "/H"}, CommandLineCase::usage, "", 1, false},
        {{"/manual", "-?"}, CommandLineCase::usage, "", 1, false},
        {{"help", "/install"}, CommandLineCase::usage, "", 1, false},
        {{"/install", "/start"}, CommandLineCase::start_failure, "", 1, false},
        {{"/start", "/install"}, CommandLineCase::start_failure, "", 1, false},
    };
    for (const auto &c : cases) {
        std::string shown;
        for (const auto &a : c.args)
            shown += a + " ";
        SCOPED_TRACE("muxctl " + shown);
        auto r = run(c.args);
        EXPECT_EQ(r.exit_code, c.exit_code);
        switch (c.expect) {
        case CommandLineCase::exact: EXPECT_EQ(r.output, c.output); break;
        case CommandLineCase::usage: EXPECT_EQ(r.output, usage_for(program_)); break;
        case CommandLineCase::start_failure:
            EXPECT_TRUE(is_report(r.output, "Failed to start " + kDefault + " service"));
            break;
        }
        // Every case must leave no service behind.
        EXPECT_EQ(installed(), c.installed_after);
    }
}

TEST_F(MuxctlTest, EveryHelpFormPrintsTheUsageWithTheProgramNameAsTyped)
{
    for (const char *form : {"-help", "/help", "help", "/h", "-h", "/H", "-H", "/?", "-?"}) {
        SCOPED_TRACE(form);
        auto r = run({form});
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.output, usage_for(program_));
    }
}

struct InstallCase {
    std::vector<std::string> args;
    std::string display;
    std::string start_type;
    std::string config;
    std::string description;
};

TEST_F(MuxctlTest, InstallThenQueryReportsWhatWasInstalled)
{
    // Of repeated /manual, /auto or /display, the last one counts, and /display without a value
    // keeps the default. In the last case each option takes the next argument as its value
    // whatever it looks like: /config takes "/install", and the later "/install" is the command.
    const InstallCase cases[] = {
        {{"/install"}, kDefault, "Automatic", "", ""},
        {{"install", "/display"}, kDefault, "Automatic", "", ""},
        {{"/install", "/manual"}, kDefault, "Manual", "", ""},
        {{"-install", "/manual", "/auto"}, kDefault, "Automatic", "", ""},
        {{"/auto", "-manual", "/install"}, kDefault, "Manual", "", ""},
        {{"/install", "/display", "Kor Mux", "/display", "Second Name"}, "Second Name", "Automatic", "", ""},
        {{"/install", "/config", "C:\\kor\\config\\kor.conf"}, kDefault, "Automatic", "C:\\kor\\config\\kor.conf", ""},
        {{"/install", "-description", "Routes messages"}, kDefault, "Automatic", "", "Routes messages"},
        {{"/description", "-starts-with-a-dash", "/config", "/install", "/install", "/display", "Kor Mux",
          "/manual"},
         "Kor Mux", "Manual", "/install", "-starts-with-a-dash"},
    };
    for (const auto &c : cases) {
        std::string shown;
        for (const auto &a : c.args)
            shown += a + " ";
        SCOPED_TRACE("muxctl " + shown);
        auto installed_run = run(c.args);
        EXPECT_EQ(installed_run.exit_code, 0);
        EXPECT_EQ(installed_run.output, "Installation of " + c.display + " service successful.\n");
        auto q = run({"/query"});
        EXPECT_EQ(q.output, report(c.display, c.display, c.start_type, c.config, c.description));
        EXPECT_EQ(q.exit_code, 0);
        auto removed = run({"/remove"});
        // Removal reports kDefault even when the display name was different.
        EXPECT_EQ(removed.output, kDefault + " service successfully removed.\n");
    }
}

TEST_F(MuxctlTest, LongValuesAreCutToTheirLimitsAndReadBackWhole)
{
    std::string display(300, 'd');
    std::string config(1000, 'c');
    std::string description(1500, 'x');
    // The display name is cut to 255 characters and the description to 1023; the 1000-character
    // config comes back whole.
    auto r = run({"/install", "/display", display, "/config", config, "/description", description});
    std::string cut_display = display.substr(0, 255);
    EXPECT_EQ(r.output, "Installation of " + cut_display + " service successful.\n");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(run({"/query"}).output,
              report(cut_display, cut_display, "Automatic", config, description.substr(0, 1023)));
}

TEST_F(MuxctlTest, QueryFallsBackToTheDefaultNameWhenTheRegistryHasNone)
{
    ASSERT_EQ(run({"/install", "/display", "Own Name"}).exit_code, 0);
    // Empties DisplayName in the key: the first line then falls back to kDefault, while the
    // Display name line still shows "Own Name".
    ASSERT_EQ(muxctl::set_registry_string("", "DisplayName", kServiceKey.c_str()), 0);
    EXPECT_EQ(run({"/query"}).output, report(kDefault, "Own Name", "Automatic"));
}

TEST_F(MuxctlTest, OwnDisplayNameStaysOutOfTheControlMessages)
{
    ASSERT_EQ(run({"/install", "/display", "Own Name"}).exit_code, 0);
    // The stop fails because the service never ran, and the report still names kDefault.
    EXPECT_TRUE(is_report(run({"/stop"}).output, "Failed to stop " + kDefault + " service"));
    EXPECT_EQ(run({"/remove"}).output, kDefault + " service successfully removed.\n");
}

TEST_F(MuxctlTest, QueryAndRemoveOfAMissingService)
{
    // "-q" is an accepted form of query; not installed means exit 1.
    auto q = run({"-q"});
    EXPECT_EQ(q.output, kDefault + " service is not installed.\n");
    EXPECT_EQ(q.exit_code, 1);

    // A key left behind by someone else stays: nothing was removed.
    ASSERT_EQ(muxctl::set_registry_string("kept", "Description", kServiceKey.c_str()), 0);
    auto r = run({"remove"});
    EXPECT_TRUE(is_report(r.output, "Failed to remove " + kDefault + " service"));
    // The only newline is the last character, so the report is a single line.
    EXPECT_EQ(r.output.find('\n'), r.output.size() - 1) << "one line only";
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(muxtest::registry_key_exists(kServiceKey));
}

TEST_F(MuxctlTest, RemoveTakesTheServiceAndItsKeysAway)
{
    ASSERT_EQ(run({"/install", "/config", "a.conf", "/description", "d"}).exit_code, 0);
    // Installing with a config and a description creates the Parameters subkey.
    ASSERT_TRUE(muxtest::registry_key_exists(kServiceKey + "\\Parameters"));
    auto r = run({"-remove"});
    EXPECT_EQ(r.output, kDefault + " service successfully removed.\n");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_FALSE(muxtest::registry_key_exists(kServiceKey));
    EXPECT_FALSE(installed());
}

TEST_F(MuxctlTest, InstallOverAnExistingServiceFailsAndWritesNoValue)
{
    ASSERT_EQ(run({"/install"}).exit_code, 0);
    // The second install fails, and since no Parameters key appears, the config and description
    // were not written; the query still shows the first install.
    auto r = run({"/install", "/display", "Other", "/config", "new.conf", "/description", "new"});
    EXPECT_TRUE(is_report(r.output, "Failed to install Other service"));
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_FALSE(muxtest::registry_key_exists(kServiceKey + "\\Parameters"));
    EXPECT_EQ(run({"/query"}).output, report(kDefault, kDefault, "Automatic"));
}

TEST_F(MuxctlTest, ControlOfAServiceWhoseProgramIsMissing)
{
    ASSERT_EQ(run({"/install"}).exit_code, 0);
    struct {
        const char *command;
        std::vector<std::string> prefixes;
    } cases[] = {
        {"/start", {"Failed to start " + kDefault + " service"}},
        {"/stop", {"Failed to stop " + kDefault + " service"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.command);
        auto r = run({c.command});
        EXPECT_TRUE(is_report(r.output, c.prefixes[0]));
        EXPECT_EQ(r.exit_code, 1);
    }
    // Restart: the stop fails, then the start fails, each with its report.
    auto r = run({"restart"});
    // The split is on the start prefix because the stop report ends in system text of unknown
    // length.
    auto split = r.output.find("Failed to start ");
    ASSERT_NE(split, std::string::npos) << r.output;
    EXPECT_TRUE(is_report(r.output.substr(0, split), "Failed to stop " + kDefault + " service"));
    EXPECT_TRUE(is_report(r.output.substr(split), "Failed to start " + kDefault + " service"));
    EXPECT_EQ(r.exit_code, 1);
}

TEST_F(MuxctlTest, CopyOfTheProgramTakesItsFolderAlong)
{
    std::string folder;
    {
        // The inner scope runs the destructor before the folder is checked.
        muxtest::MuxctlCopy copy(true);
        folder = copy.folder();
        ASSERT_TRUE(muxtest::path_exists(copy.program()));
    }
    EXPECT_FALSE(muxtest::path_exists(folder));
}

TEST_F(MuxctlTest, StartStopAndRestartARealService)
{
    muxtest::MuxctlCopy copied(true);
    const std::string &copy = copied.program();
    ASSERT_EQ(run_program(copy, {"/install", "/manual"}).exit_code, 0);
    auto started = run_program(copy, {"/start"});
    EXPECT_EQ(started.output, kDefault + " service successfully started.\n");
    EXPECT_EQ(started.exit_code, 0);
    // Waits until the service program has really come up, so the second start meets a running
    // service and must fail.
    ASSERT_TRUE(muxtest::wait_until_service_runs(copy));

    auto again = run_program(copy, {"/start"});
    EXPECT_TRUE(is_report(again.output, "Failed to start " + kDefault + " service"));

    // Restart does not wait for the stop to finish, so its start may find the
    // service still stopping; the stop itself must succeed.
    auto restarted = run_program(copy, {"/restart"});
    EXPECT_TRUE(starts_with(restarted.output, kDefault + " service successfully stopped.\n")) << restarted.output;
    // Everything after the first line, which is the stop's report.
    std::string rest = restarted.output.substr(restarted.output.find('\n') + 1);
    EXPECT_TRUE(rest == kDefault + " service successfully started.\n" ||
                is_report(rest, "Failed to start " + kDefault + " service"))
        << rest;

    // Only when the restart's start succeeded is there a running service to stop again.
    if (rest == kDefault + " service successfully started.\n") {
        ASSERT_TRUE(muxtest::wait_until_service_runs(copy));
        auto stopped = run_program(copy, {"stop"});
        EXPECT_EQ(stopped.output, kDefault + " service successfully stopped.\n");
        EXPECT_EQ(stopped.exit_code, 0);
    }
    // The result is ignored: this makes sure the service is stopped before the removal.
    run_program(copy, {"/stop"});
    EXPECT_EQ(run_program(copy, {"/remove"}).exit_code, 0);
}

TEST_F(MuxctlTest, FailedRegistryWritesAreReportedAndDoNotStopTheOther)
{
    // POSIX writes the fail file; where fail_registry_writes returns false, the test is skipped.
    if (!muxtest::fail_registry_writes(5))
        GTEST_SKIP() << "no way to make registry writes fail here";
    auto r = run({"/install", "/config", "k.conf", "/description", "words"});
    std::string installed_line = "Installation of " + kDefault + " service successful.\n";
    ASSERT_TRUE(starts_with(r.output, installed_line)) << r.output;
    std::string rest = r.output.substr(installed_line.size());
    // Both value writes are reported, so a failed ConfigFile write does not prevent the
    // Description write. The install line still comes first, yet the exit status is 1.
    auto split = rest.find("Could not set Description");
    ASSERT_NE(split, std::string::npos) << rest;
    EXPECT_TRUE(is_report(rest.substr(0, split), "Could not set ConfigFile to k.conf in registry\n"));
    EXPECT_TRUE(is_report(rest.substr(split), "Could not set Description to words in registry\n"));
    EXPECT_EQ(r.exit_code, 1);
}

TEST_F(MuxctlTest, RegistryReadsLeaveTheDestinationAloneOnFailure)
{
    // 300 characters cannot fit the 256-byte storage used below.
    ASSERT_EQ(muxctl::set_registry_string(std::string(300, 'v').c_str(), "Probe", kServiceKey.c_str()), 0);
    ASSERT_EQ(muxctl::set_registry_string("short", "Fits", kServiceKey.c_str()), 0);
    struct {
        const char *value;
        long rc;
        const char *text;
        uint32_t size;
    } cases[] = {
        {"Probe", 234, "held", 256},    // too long for the storage
        {"Missing", 2, "held", 256},    // no such value
        {"Fits", 0, "short", 6},        // length out counts the terminator
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value);
        // "held" is preset, so any write on a failed read would show.
        char storage[256] = "held";
        uint32_t size = sizeof storage;
        EXPECT_EQ(muxctl::get_registry_value(storage, &size, c.value, kServiceKey.c_str()), c.rc);
        EXPECT_STREQ(storage, c.text);
        if (c.rc == 0) {
            // "short" has 5 characters plus the terminator, so 6.
            EXPECT_EQ(size, c.size);
        }
    }
    char storage[16] = "held";
    uint32_t size = sizeof storage;
    // A missing subkey fails as well and leaves the storage untouched.
    EXPECT_NE(muxctl::get_registry_value(storage, &size, "Fits", (kServiceKey + "\\Nowhere").c_str()), 0);
    EXPECT_STREQ(storage, "held");
}

TEST(MuxctlReportTest, UnknownCodesAreShownInLowerCaseHex)
{
    char text[1024];
    muxctl::format_system_error(text, sizeof text, 0xDEADBEEFu);
    EXPECT_STREQ(text, "Unknown error code: deadbeef");
    char small[10];
    // A 10-byte buffer keeps 9 characters and the terminator.
    muxctl::format_system_error(small, sizeof small, 0xDEADBEEFu);
    EXPECT_STREQ(small, "Unknown e");
    // A code the system has a text for gets that text instead of the unknown form.
    muxctl::format_system_error(text, sizeof text, 1060);
    EXPECT_GT(std::string(text).size(), 0u);
    EXPECT_FALSE(starts_with(text, "Unknown error code"));
}

TEST(MuxctlReportTest, StartTypeNames)
{
    const char *names[] = {"SERVICE_BOOT_START", "SERVICE_SYSTEM_START", "Automatic", "Manual", "Disabled",
                           "Unknown start type"};
    // Values 0 to 4 have names; 5 and anything larger, 0xFFFFFFFF included, are unknown.
    for (unsigned t = 0; t < 6; ++t)
        EXPECT_STREQ(muxctl::start_type_name(t), names[t]);
    EXPECT_STREQ(muxctl::start_type_name(0xFFFFFFFFu), "Unknown start type");
}

}  // namespace
