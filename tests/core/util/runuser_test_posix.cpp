// Giving up root. The drop cannot be undone, so each case runs in a forked
// child that reports what it found through a pipe.
#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "alloc_torture.h"
#include "vexcore/getpath.h"

namespace {

// The account the drop tests switch to. RunuserRootTest skips when the system has none.
constexpr const char *kServiceUser = "nobody";

// Runs `check` in a child; its result is empty when all was well, else
// what went wrong.
std::string in_child(const std::function<std::string()> &check)
{
    int fds[2];
    if (pipe(fds) != 0)
        return "pipe failed";
    // The drop happens in a forked child, so the test process itself stays root for the cases
    // after it.
    pid_t pid = fork();
    if (pid < 0)
        return "fork failed";
    if (pid == 0) {
        close(fds[0]);
        std::string report = check();
        ssize_t ignored = write(fds[1], report.data(), report.size());
        (void)ignored;
        // _exit skips exit handlers and does not flush stdio buffers copied from the parent.
        _exit(0);
    }
    // The parent closes its own write end, so read returns 0 once the child's end is closed when
    // it exits.
    close(fds[1]);
    std::string report;
    char buf[512];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0)
        report.append(buf, size_t(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // A child that crashed or exited nonzero adds its raw wait status, so such a report is never
    // empty.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        report += " (child ended with status " + std::to_string(status) + ")";
    return report;
}

// Appends the condition's text to a local string named problems, which each child lambda declares.
#define CHILD_EXPECT(cond)                        \
    do {                                          \
        if (!(cond))                              \
            problems += "failed: " #cond "\n";    \
    } while (0)

class RunuserRootTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Switching to another user needs root; without root, or without the service user, the
        // tests are skipped.
        if (geteuid() != 0)
            GTEST_SKIP() << "giving up root needs root; this run has user id " << geteuid();
        if (!getpwnam(kServiceUser))
            GTEST_SKIP() << "no user '" << kServiceUser << "' on this system to drop to";
    }
};

TEST_F(RunuserRootTest, DropsToTheServiceUserForGood)
{
    std::string problems = in_child([] {
        std::string problems;
        long uid = -1, gid = -1;
        CHILD_EXPECT(runuser_lookup(kServiceUser, &uid, &gid) == 0);
        gid_t expected_groups[64];
        int expected_count = 64;
        // The user's groups are listed before the drop, as the reference to compare against
        // afterwards; at most 64 are read.
        CHILD_EXPECT(getgrouplist(kServiceUser, gid_t(gid), expected_groups, &expected_count) >= 0);

        CHILD_EXPECT(runuser_setuid(kServiceUser) == 0);
        uid_t ru, eu, su;
        gid_t rg, eg, sg;
        CHILD_EXPECT(getresuid(&ru, &eu, &su) == 0);
        // Real, effective and saved ids must all change, since a saved id of 0 would leave a way
        // back to root.
        CHILD_EXPECT(long(ru) == uid && long(eu) == uid && long(su) == uid);
        CHILD_EXPECT(getresgid(&rg, &eg, &sg) == 0);
        CHILD_EXPECT(long(rg) == gid && long(eg) == gid && long(sg) == gid);
        // Root's own groups are gone; the user's are in place.
        gid_t groups[64];
        int count = getgroups(64, groups);
        CHILD_EXPECT(count == expected_count);
        for (int i = 0; i < count; ++i) {
            // Group 0 may remain only when it is the user's own primary group.
            CHILD_EXPECT(groups[i] != 0 || gid == 0);
            bool expected = false;
            for (int j = 0; j < expected_count; ++j)
                expected = expected || groups[i] == expected_groups[j];
            CHILD_EXPECT(expected);
        }
        // The way back is closed.
        errno = 0;
        CHILD_EXPECT(setuid(0) == -1 && errno == EPERM);
        CHILD_EXPECT(seteuid(0) == -1);
        CHILD_EXPECT(setgid(0) == -1);

        // Changing ids made the process undumpable; coresafe brings it back.
        CHILD_EXPECT(runuser_coresafe() == 0);
        CHILD_EXPECT(prctl(PR_GET_DUMPABLE) == 1);

        // Already the service user: nothing to give up. Another user: refused.
        CHILD_EXPECT(runuser_setuid(kServiceUser) == 0);
        errno = 0;
        // Once dropped, a request for another user fails with EPERM, and the effective id stays
        // the service user's.
        CHILD_EXPECT(runuser_setuid("root") == -1 && errno == EPERM);
        CHILD_EXPECT(geteuid() == uid_t(uid));
        return problems;
    });
    EXPECT_EQ(problems, "");
}

TEST_F(RunuserRootTest, AFailedDropReportsFailureAndKeepsRoot)
{
    std::string problems = in_child([] {
        std::string problems;
        struct Case {
            const char *user;
            int err;
        };
        // An unknown name gives ENOENT, and an empty or null name gives EINVAL. In every case the
        // child keeps root as its real and effective ids.
        for (Case c : {Case{"vex-no-such-user", ENOENT}, Case{"", EINVAL}, Case{nullptr, EINVAL}}) {
            errno = 0;
            CHILD_EXPECT(runuser_setuid(c.user) == -1);
            CHILD_EXPECT(errno == c.err);
            CHILD_EXPECT(geteuid() == 0 && getuid() == 0 && getegid() == 0);
        }
        return problems;
    });
    EXPECT_EQ(problems, "");
}

TEST(RunuserLookupTest, FindsKnownUsersAndRefusesOthers)
{
    long uid = -1, gid = -1;
    EXPECT_EQ(runuser_lookup("root", &uid, &gid), 0);
    EXPECT_EQ(uid, 0);
    EXPECT_EQ(gid, 0);
    // Null output pointers are accepted when only the user's existence is asked.
    EXPECT_EQ(runuser_lookup("root", nullptr, nullptr), 0);
    errno = 0;
    EXPECT_EQ(runuser_lookup("vex-no-such-user", &uid, &gid), -1);
    EXPECT_EQ(errno, ENOENT);
    errno = 0;
    EXPECT_EQ(runuser_lookup(nullptr, &uid, &gid), -1);
    EXPECT_EQ(errno, EINVAL);
}

TEST(RunuserLookupTest, AllocationFailuresAreReportedNotHidden)
{
    // Each run fails a different allocation. A success must still report uid 0, and a failure must
    // come from an injected fault with errno ENOMEM.
    auto runs = vextest::torture([](vextest::TortureRun &run) {
        long uid = -1;
        errno = 0;
        int rc = runuser_lookup("root", &uid, nullptr);
        if (rc == 0)
            return uid == 0;
        return run.injected() && errno == ENOMEM;
    });
    EXPECT_GT(runs.failures, 0);
    EXPECT_EQ(runs.bad, 0);
    EXPECT_EQ(runs.leaked, 0);
}

}  // namespace
