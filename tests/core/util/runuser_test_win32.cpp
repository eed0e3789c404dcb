// On Windows a service runs under the account its registration names:
// there is no root to give up, and each operation succeeds untouched.
#include <gtest/gtest.h>

#include "vexcore/getpath.h"

TEST(RunuserTest, NothingToGiveUpOnWindows)
{
    long uid = 7, gid = 9;
    EXPECT_EQ(runuser_lookup("nobody", &uid, &gid), 0);
    EXPECT_EQ(uid, 7);
    EXPECT_EQ(gid, 9);
    EXPECT_EQ(runuser_lookup(nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(runuser_setuid("nobody"), 0);
    EXPECT_EQ(runuser_setuid(nullptr), 0);
    EXPECT_EQ(runuser_coresafe(), 0);
}
