// One end-to-end search against a slapd this program did not start: under
// Wine the Windows build reaches the private server on the Linux loopback,
// whose port a CTest fixture writes to $VEX_SLAPD_STATE/port.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "fault_server.h"
#include "lpool_test_support.h"

using lptest::LogCapture;
using lptest::Pool;
using lptest::Result;

TEST(LpoolRemoteSlapd, SearchReturnsTheUser)
{
    // The fault server's first use starts Windows Sockets, which the host
    // program owns.
    vextest::FaultServer winsock_started;
    const char *state = std::getenv("VEX_SLAPD_STATE");
    ASSERT_NE(state, nullptr);
    int port = 0;
    std::ifstream(std::string(state) + "/port") >> port;
    ASSERT_GT(port, 0);
    LogCapture log;
    Pool pool("127.0.0.1:" + std::to_string(port), &log, "cn=admin,o=internet", "secret");
    const char *attrs[] = {"uid", "cn", nullptr};
    Result r;
    lptest::search(pool, r, "o=internet", LPOOL_SCOPE_SUBTREE, "(uid=bob)", attrs);
    ASSERT_EQ(r.entries(), 1) << log.all();
    EXPECT_EQ(r.first_dn(), "uid=bob,ou=People,dc=example,dc=com,o=internet");
    char uid[16];
    EXPECT_EQ(lpool_copy_value(r.r, "uid", 0, uid, sizeof uid, nullptr), 0);
    EXPECT_STREQ(uid, "bob");
}
