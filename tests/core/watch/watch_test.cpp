// The watcher client against a fake watcher built on the fault server: it
// reads the greeting and each command line, records the raw bytes and plays
// the replies of a case.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "alloc_torture.h"
#include "fault_server.h"
#include "log_capture.h"
#include "vexcore/watch.h"
#include "watch/watch_internal.h"
#include "watch/watch_sys.h"
#include "watch_install.h"

namespace {

using vextest::FaultScript;
using vextest::FaultServer;
using Requests = std::vector<std::string>;

// The first bytes the client must send, built here the same way: the secret from the
// installation's configuration file, this process's pid, the low two bits of flags as one digit
// and the name, all separated by blanks; flags 6 gives the digit 2 because 6 & 3 is 2.
std::string greeting(int flags, const std::string &name)
{
    return std::string(watchtest::kSecret) + " " + std::to_string(watch_sys_pid()) + " " +
           char('0' + (flags & 3)) + " " + name;
}

// A watcher that takes the greeting of `name` and answers `reply`.
FaultScript greeted(const std::string &reply, int flags = 0, const std::string &name = "mux")
{
    // The greeting carries no line end, so the script reads exactly its length in bytes instead of
    // a line, then sends the reply.
    return FaultScript().read_text(int(greeting(flags, name).size())).send(reply);
}

// The client keeps its one connection in its own state, not in an object, so every case must leave
// it shut down for the next.
class WatchTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Called first so the tree exists, getpath_init has its root and sockets are started
        // before any connect.
        watchtest::installation();
        ASSERT_TRUE(server.ok());
    }
    void TearDown() override
    {
        // Shuts any connection that a failing assertion left open, and sets the timeouts to 0, 0
        // so that a case which shortened them leaves nothing behind.
        watch_shutdown();
        watch_set_timeouts(0, 0);
    }

    int connect(int flags = 0, const char *name = "mux")
    {
        return watch_connect(log.cx(), "127.0.0.1", server.port(), name, flags);
    }
    // Ends the connection and returns everything the watcher received.
    Requests finish()
    {
        watch_shutdown();
        // Waiting for every accepted connection's script to end makes sure the "quit\n" sent on
        // shutdown is among the recorded requests.
        EXPECT_TRUE(server.wait_finished(server.connections(), 10000));
        return server.requests();
    }
    // watch_fetch with an unknown request sends nothing, and clears the
    // buffer only when connected.
    static bool connected()
    {
        char buf[1] = {'x'};
        watch_fetch(2, buf, 1);
        return buf[0] == '\0';
    }

    FaultServer server;
    vextest::CapturedLog log;
};

TEST_F(WatchTest, GreetingAndItsReplies)
{
    struct Case {
        std::string reply;
        int flags;
        int result;
        bool stays;  // connected afterwards
    };
    // "+ready " is 7 bytes, so 7 + 505 nines fill exactly 512 bytes.
    const std::string digits(512 - 7, '9');
    // result is what watch_connect returns: 0 for "+", 1 for "-", and the number after the word
    // only when flags has bit 2 set; "+ready  \t42x" with flags 3 skips the blanks and the tab and
    // stops at "x", giving 42.
    const std::vector<Case> cases = {
        {"+", 1, 0, true},
        {"-", 1, 1, false},
        {"+ready 17", 2, 17, true},
        {"+ready 17", 1, 0, true},  // the number only when asked for
        {"+ok", 2, 0, true},        // too short to hold one
        {"+ready  \t42x", 3, 42, true},
        {"+ready " + digits, 2, INT_MAX, true},  // a whole buffer of digits, held to the range
        {"+ready x", 2, 0, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.reply.substr(0, 12) + " flags " + std::to_string(c.flags));
        FaultServer watcher;
        watcher.add(greeted(c.reply, c.flags).read_line().close());
        // "INADDR_ANY", in any case, means this machine.
        EXPECT_EQ(watch_connect(log.cx(), "inaddr_any", watcher.port(), "mux", c.flags), c.result);
        EXPECT_EQ(connected(), c.stays);
        watch_shutdown();
        ASSERT_TRUE(watcher.wait_finished(1, 10000));
        // The greeting goes without a line end: the next bytes are the goodbye.
        Requests expected = {greeting(c.flags, "mux")};
        // After "-" the client has already dropped the connection, so shutdown sends no goodbye.
        if (c.stays)
            expected.push_back("quit\n");
        EXPECT_EQ(watcher.requests(), expected);
    }
    EXPECT_TRUE(log.lines.empty());
}

TEST_F(WatchTest, AReplySplitAcrossReadsIsTakenFromTheFirstAndTheRestDropped)
{
    // "+re" arrives alone, and "ady 17" follows 300 ms later; it must be discarded before the
    // "list" command rather than read as its reply, and the note marks in the request list where
    // it was sent.
    server.add(greeted("+re", 2)
                   .delay(300)
                   .send("ady 17")
                   .note("rest sent")
                   .read_line()
                   .send("+procs")
                   .read_line()
                   .close());
    EXPECT_EQ(connect(2), 0);  // "+re" alone holds no number
    // The greeting and the note: once both are recorded, the late bytes sit in the socket, so the
    // following fetch really has stale input to skip.
    ASSERT_TRUE(server.wait_requests(2, 10000));
    char buf[64];
    ASSERT_EQ(watch_fetch(0, buf, sizeof buf), 6);
    EXPECT_EQ(std::string(buf, 6), "+procs");
    EXPECT_EQ(finish(), (Requests{greeting(2, "mux"), "rest sent", "list\n", "quit\n"}));
}

TEST_F(WatchTest, NoReplyTimesOutAndALateOneAnswersNothing)
{
    // Short enough that the 2500 ms delay further down outlasts the client's wait.
    watch_set_timeouts(1, 1);
    {
        FaultServer silent;
        // hold keeps the connection open without a reply, so the read ends by timeout and not by
        // seeing a close.
        silent.add(greeted("").hold());
        EXPECT_EQ(watch_connect(log.cx(), "127.0.0.1", silent.port(), "mux", 0), -1);
        ASSERT_EQ(log.lines.size(), 1u);
        EXPECT_EQ(log.lines[0], std::make_pair(3, std::string("Read from watcher failed: Connection timed out\n")));
    }
    log.lines.clear();
    // The reply to "stop" comes after the client gave up; the next command
    // must not take it for its own.
    server.add(greeted("+")
                   .read_line()
                   .delay(2500)
                   .send("+late")
                   .note("late reply sent")
                   .read_line()
                   .send("-")
                   .read_line()
                   .close());
    ASSERT_EQ(connect(), 0);
    // The stop times out and reports -1, yet the connection stays usable for the next command.
    EXPECT_EQ(watch_stop("mux", 0), -1);
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0], std::make_pair(3, std::string("watcher read status for stop mux failed: Connection timed out\n")));
    // The greeting, the stop and the note: "+late" has been sent before "restart" goes out.
    ASSERT_TRUE(server.wait_requests(3, 10000));
    // 1 answers the "-" sent for restart; a 0 would mean that "+late" had been taken as the reply.
    EXPECT_EQ(watch_restart("mux"), 1);
    EXPECT_EQ(finish(), (Requests{greeting(0, "mux"), "stop mux\n", "late reply sent", "restart mux\n", "quit\n"}));
}

TEST_F(WatchTest, FailedConnectionsCloseAndReport)
{
    struct Case {
        const char *what;
        FaultScript script;
        int level;
        std::string prefix;
    };
    const std::vector<Case> cases = {
        {"watcher closes without a reply", greeted("").close(), 3, "Read from watcher failed: "},
        {"reply neither + nor -", greeted("ok"), 3, "Read from watcher failed: "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        log.lines.clear();
        FaultServer watcher;
        watcher.add(c.script);
        EXPECT_EQ(watch_connect(log.cx(), "127.0.0.1", watcher.port(), "mux", 0), -1);
        ASSERT_EQ(log.lines.size(), 1u);
        EXPECT_EQ(log.lines[0].first, c.level);
        EXPECT_EQ(log.lines[0].second.rfind(c.prefix, 0), 0u) << log.lines[0].second;
        EXPECT_FALSE(connected());
    }
    log.lines.clear();
    int port;
    {
        // The server is destroyed at once, so nothing listens on that port when the client dials
        // it.
        FaultServer gone;
        port = gone.port();
    }
    EXPECT_EQ(watch_connect(log.cx(), "127.0.0.1", port, "mux", 0), -1);
    ASSERT_EQ(log.lines.size(), 1u);
    // Failing to connect logs at level 4, while failures after the connection is made log at level
    // 3.
    EXPECT_EQ(log.lines[0].first, 4);
    EXPECT_EQ(log.lines[0].second.rfind("Connect to watcher failed: ", 0), 0u) << log.lines[0].second;
}

TEST_F(WatchTest, ASecondConnectionIsRefusedWithoutContactingTheWatcher)
{
    server.add(greeted("+").read_line().close());
    ASSERT_EQ(connect(), 0);
    EXPECT_EQ(connect(), -1);
    EXPECT_EQ(server.connections(), 1);
    EXPECT_EQ(finish(), (Requests{greeting(0, "mux"), "quit\n"}));
}

TEST_F(WatchTest, ListAndGetcmdHandBackTheRawReply)
{
    // Two lines in one reply: the fetch hands all of it back as received.
    const std::string list = "mux up\nsmtp down\n";
    server.add(greeted("+")
                   .read_line().send(list)
                   .read_line().send("-none")
                   .read_line().send("getcmd-text")
                   .read_line().send("list2")
                   .read_line()
                   .close());
    ASSERT_EQ(connect(), 0);
    char buf[64];
    ASSERT_EQ(watch_fetch(0, buf, sizeof buf), int(list.size()));
    EXPECT_EQ(std::string(buf, list.size()), list);
    // A reply starting with "-" makes the fetch return -1.
    EXPECT_EQ(watch_fetch(1, buf, sizeof buf), -1);
    // A reply longer than the buffer: the rest is dropped before the next command.
    ASSERT_EQ(watch_fetch(1, buf, 4), 4);
    EXPECT_EQ(std::string(buf, 4), "getc");
    // The reply is "list2", not "md-text" left from the previous reply, which shows that the rest
    // was dropped.
    ASSERT_EQ(watch_fetch(0, buf, sizeof buf), 5);
    EXPECT_EQ(std::string(buf, 5), "list2");
    buf[0] = 'x';
    EXPECT_EQ(watch_fetch(2, buf, sizeof buf), -1);
    EXPECT_EQ(buf[0], '\0');
    // A zero-sized buffer is refused before any command is sent: the request list holds only four
    // commands before quit.
    EXPECT_EQ(watch_fetch(0, buf, 0), -1);
    EXPECT_EQ(finish(), (Requests{greeting(0, "mux"), "list\n", "getcmd\n", "getcmd\n", "list\n", "quit\n"}));
    EXPECT_EQ(watch_fetch(0, buf, sizeof buf), -1);
    EXPECT_TRUE(log.lines.empty());
}

TEST_F(WatchTest, StopKillAndRestart)
{
    // The replies in order are "+" to stop, "-" to kill, "+ok" to restart and "?" to the stop of
    // smtp.
    server.add(greeted("+")
                   .read_line().send("+")
                   .read_line().send("-")
                   .read_line().send("+ok")
                   .read_line().send("?")
                   .read_line()
                   .close());
    ASSERT_EQ(connect(), 0);
    EXPECT_EQ(watch_stop("mux", 0), 0);
    EXPECT_EQ(watch_stop("mux", 1), 1);
    EXPECT_EQ(watch_restart("mux"), 0);
    // Here "?" counts as a refusal, whereas a greeting reply of neither + nor - ends the
    // connection.
    EXPECT_EQ(watch_stop("smtp", 0), 1);
    // A name too long for the line is refused before anything is sent.
    EXPECT_EQ(watch_stop(std::string(600, 'n').c_str(), 0), -1);
    EXPECT_TRUE(log.lines.empty());
    EXPECT_EQ(finish(),
              (Requests{greeting(0, "mux"), "stop mux\n", "kill mux\n", "restart mux\n", "stop smtp\n", "quit\n"}));
}

TEST_F(WatchTest, CommandsWithoutAConnectionFail)
{
    // The greeting is refused, so connect returns 1 and no connection remains.
    server.add(greeted("-"));
    ASSERT_EQ(connect(), 1);
    EXPECT_EQ(watch_stop("mux", 0), -1);
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0].first, 3);
    // The stop gets as far as writing and logs that failure at level 3.
    EXPECT_EQ(log.lines[0].second.rfind("watcher stop mux write failed: ", 0), 0u) << log.lines[0].second;
    char buf[8];
    EXPECT_EQ(watch_fetch(0, buf, sizeof buf), -1);
    EXPECT_EQ(watch_setcmd("x", -1), -1);
    EXPECT_EQ(watch_exit(), -1);
    EXPECT_EQ(server.connections(), 1);
}

TEST_F(WatchTest, Setcmd)
{
    const std::string longest(1024 - 9, 'c');  // "setcmd " + text + "\n" fills 1023 bytes
    server.add(greeted("+")
                   .read_line().send("+")
                   .read_line().send("-")
                   .read_line().send("+")
                   .read_line().send("+")
                   .read_line()
                   .close());
    ASSERT_EQ(connect(), 0);
    EXPECT_EQ(watch_setcmd("run the thing", -1), 0);
    // A "-" reply gives -1 and a level 4 line, "watcher setcmd failed".
    EXPECT_EQ(watch_setcmd("x", -1), -1);
    // A length of 3 sends only the first three bytes, "abc".
    EXPECT_EQ(watch_setcmd("abcdef", 3), 0);
    EXPECT_EQ(watch_setcmd(longest.c_str(), -1), 0);
    EXPECT_EQ(watch_setcmd((longest + "c").c_str(), -1), -1);
    EXPECT_EQ(log.lines, (std::vector<std::pair<int, std::string>>{{4, "watcher setcmd failed\n"},
                                                                   {4, "watcher setcmd overflow: 1024\n"}}));
    EXPECT_EQ(finish(), (Requests{greeting(0, "mux"), "setcmd run the thing\n", "setcmd x\n", "setcmd abc\n",
                                  "setcmd " + longest + "\n", "quit\n"}));
}

TEST_F(WatchTest, ExitAndQuit)
{
    struct Case {
        const char *what;
        FaultScript script;
        int result;
        bool stays;
        Requests expected;
    };
    // When accepted, the connection ends on this side, and the watcher still sees "quit\n" after
    // "exit\n"; when refused, the connection stays, and quit follows at shutdown.
    const std::vector<Case> cases = {
        {"accepted", greeted("+").read_line().send("+bye").read_line().close(), 0, false,
         {greeting(0, "mux"), "exit\n", "quit\n"}},
        {"refused", greeted("+").read_line().send("-busy").read_line().close(), 1, true,
         {greeting(0, "mux"), "exit\n", "quit\n"}},
        // The watcher hangs up without a word: this side keeps its end.
        {"closed without a reply", greeted("+").read_line().close(), 0, true, {greeting(0, "mux"), "exit\n"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        FaultServer watcher;
        watcher.add(c.script);
        ASSERT_EQ(watch_connect(log.cx(), "127.0.0.1", watcher.port(), "mux", 0), 0);
        EXPECT_EQ(watch_exit(), c.result);
        EXPECT_EQ(connected(), c.stays);
        watch_shutdown();
        ASSERT_TRUE(watcher.wait_finished(watcher.connections(), 10000));
        EXPECT_EQ(watcher.requests(), c.expected);
    }
}

TEST_F(WatchTest, LineEndsInNamesAndCommandsAreRefusedAndNothingIsSent)
{
    // Each name holds a line end; the connection count below shows that none was dialled.
    for (const char *name : {"mux\nstop smtp", "mux\r", "\n"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(connect(0, name), -1);
    }
    EXPECT_EQ(server.connections(), 0);
    server.add(greeted("+").read_line().send("+").read_line().close());
    ASSERT_EQ(connect(), 0);
    EXPECT_EQ(watch_stop("a\nkill b", 0), -1);
    EXPECT_EQ(watch_stop("a\r\nkill b", 1), -1);
    EXPECT_EQ(watch_restart("a\r"), -1);
    EXPECT_EQ(watch_setcmd("x\nkill mux", -1), -1);
    EXPECT_EQ(watch_setcmd("ab\rc", 4), -1);
    EXPECT_EQ(watch_setcmd("ab\rc", 2), 0);  // the line end lies beyond the length given
    EXPECT_EQ(finish(), (Requests{greeting(0, "mux"), "setcmd ab\n", "quit\n"}));
    // Three refused names and five refused commands log one line each: 3 + 5 = 8.
    EXPECT_EQ(log.lines.size(), 8u);
}

TEST_F(WatchTest, AMissingProcessNameIsRefusedAsMissingAndNothingIsSent)
{
    EXPECT_EQ(connect(0, nullptr), -1);
    EXPECT_EQ(log.lines, (std::vector<std::pair<int, std::string>>{
                             {3, "Watcher registration refused: no process name\n"}}));
    EXPECT_EQ(server.connections(), 0);

    server.add(greeted("+").read_line().close());
    struct Case {
        const char *what;
        // Captureless lambdas convert to this plain function pointer, so they sit in the table
        // beside watch_restart itself.
        int (*call)(const char *name);
        const char *name;
        const char *line;
    };
    const Case cases[] = {
        {"stop", [](const char *n) { return watch_stop(n, 0); }, nullptr, "watcher stop refused: no process name\n"},
        {"kill", [](const char *n) { return watch_stop(n, 1); }, nullptr, "watcher kill refused: no process name\n"},
        {"restart", watch_restart, nullptr, "watcher restart refused: no process name\n"},
        {"stop, line end", [](const char *n) { return watch_stop(n, 0); }, "a\nb",
         "watcher stop refused: the process name holds a line end\n"},
    };
    ASSERT_EQ(connect(), 0);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        log.lines.clear();
        EXPECT_EQ(c.call(c.name), -1);
        EXPECT_EQ(log.lines, (std::vector<std::pair<int, std::string>>{{3, c.line}}));
    }
    EXPECT_TRUE(connected());
    EXPECT_EQ(finish(), (Requests{greeting(0, "mux"), "quit\n"}));
}

TEST_F(WatchTest, NoSecretNoConnection)
{
    // A completed session forgets the secret, so the next connection reads it anew.
    server.add(greeted("+").read_line().close());
    ASSERT_EQ(connect(), 0);
    finish();
    // Rewrites the configuration file without any secret line; the refusal below comes before
    // dialling, as the connection count of 1 shows.
    watchtest::installation().set_secret(false);
    EXPECT_EQ(connect(), -1);
    // Put back at once, since the installation is shared by every test in the process.
    watchtest::installation().set_secret(true);
    EXPECT_EQ(server.connections(), 1);
}

TEST_F(WatchTest, AllocationFailuresEndInAFailedConnectionNotACrash)
{
    server.add(greeted("+").read_line().close());
    // Each run returns its verdict: true for success, or for -1 only when an allocation failure
    // was injected in that run.
    auto runs = vextest::torture([this](vextest::TortureRun &run) {
        int rc = connect();
        // Shutting down in every run keeps the next run from being refused as a second connection.
        watch_shutdown();
        return rc == 0 || (rc == -1 && run.injected());
    });
    // At least one run must have had a failure injected; no run may give a false verdict, and none
    // may leave memory allocated.
    EXPECT_GT(runs.failures, 0);
    EXPECT_EQ(runs.bad, 0);
    EXPECT_EQ(runs.leaked, 0);
}

}  // namespace
