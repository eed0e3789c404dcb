// Failures that a real server cannot be made to show on demand: writes and
// reads failing inside the socket context's synchronous stream calls, and a
// connect that never completes. Linux sockets.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <algorithm>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fault_server.h"
#include "lpool_blackhole.h"
#include "lpool_cases.h"
#include "lpool_test_support.h"

using lptest::LogCapture;
using lptest::Pool;
using lptest::Result;
using vextest::FaultScript;
using vextest::FaultServer;
namespace ldap = vextest::ldap;

namespace {

// A socket context whose streams are plain sockets, with the synchronous
// write or read made to fail on demand.
struct SeamStream {
    int fd;
};
bool fail_writes = false;
std::string read_instead;  // bytes a read returns instead of the socket's
int closes = 0;

async_glue seam_glue()
{
    async_glue g{};
    g.label = ASYNC_SOCKETCTX_LABEL_V1;
    g.stream_wrap = [](int sock) -> async_stream * { return reinterpret_cast<async_stream *>(new SeamStream{sock}); };
    g.wrapped = [](async_stream *, int) { return 0; };
    g.read_timeout = [](async_stream *, int32_t) { return 0; };
    g.write_timeout = [](async_stream *, int32_t) { return 0; };
    g.stream_close = [](async_stream *s, int) {
        auto *st = reinterpret_cast<SeamStream *>(s);
        ::close(st->fd);
        delete st;
        ++closes;
        return 0;
    };
    g.write = [](async_stream *s, const void *buf, int len) -> int {
        if (fail_writes)
            return ASYNC_IO_FAILED;
        return static_cast<int>(::send(reinterpret_cast<SeamStream *>(s)->fd, buf, static_cast<size_t>(len), MSG_NOSIGNAL));
    };
    g.read = [](async_stream *s, void *buf, int room) -> int {
        if (!read_instead.empty()) {
            int n = static_cast<int>(std::min<size_t>(read_instead.size(), static_cast<size_t>(room)));
            std::memcpy(buf, read_instead.data(), static_cast<size_t>(n));
            read_instead.erase(0, static_cast<size_t>(n));
            return n;
        }
        ssize_t n = ::recv(reinterpret_cast<SeamStream *>(s)->fd, buf, static_cast<size_t>(room), 0);
        return n > 0 ? static_cast<int>(n) : n == 0 ? ASYNC_IO_CLOSED : ASYNC_IO_FAILED;
    };
    return g;
}

}  // namespace

TEST(LpoolSeam, WriteFailureOnEveryHostIsALocalError)
{
    FaultServer server;
    server.add(FaultScript().hold());
    async_glue glue = seam_glue();
    LogCapture log;
    Pool pool("127.0.0.1:" + std::to_string(server.port()), &log);
    lpool_setsocket(pool, &glue);
    fail_writes = true;
    closes = 0;
    Result r;
    lptest::search(pool, r, "o=test");
    fail_writes = false;
    EXPECT_EQ(r.code(), 82) << log.all();
    EXPECT_EQ(log.level_of("write for search failed"), 3);
    EXPECT_EQ(closes, 1);  // the stream owned the socket and closed it
}

TEST(LpoolSeam, EntryThatDoesNotDecodeIsADecodingError)
{
    FaultServer server;
    server.add(FaultScript().read_message().hold());
    async_glue glue = seam_glue();
    LogCapture log;
    Pool pool("127.0.0.1:" + std::to_string(server.port()), &log);
    lpool_setsocket(pool, &glue);
    // An entry whose attribute list claims more than it holds.
    read_instead = ldap::message(1, ldap::tlv(0x64, ldap::octets("uid=a,o=test") + std::string("\x30\x05\x30\x03\x04\x01", 6) + "c"));
    Result r;
    lptest::search(pool, r, "o=test");
    read_instead.clear();
    EXPECT_EQ(r.code(), 84) << log.all();
    EXPECT_EQ(log.level_of("search unexpected response type: 64"), 3);
}

TEST(LpoolSeam, ConnectThatNeverCompletesTimesOut)
{
    lptest::BlackHole hole;
    ASSERT_TRUE(hole.ok());
    LogCapture log;
    Pool pool("127.0.0.1:" + std::to_string(hole.port()), &log);
    lpool_config c = pool.config();
    c.connect_timeout = 1;
    pool.set(c);
    Result r;
    lptest::search(pool, r, "o=test");
    EXPECT_EQ(r.code(), 88) << log.all();
    EXPECT_EQ(log.level_of("connect error: cancelled (1)"), 3);
    // The error number is the system's for a time-out, not the socket layer's code.
    EXPECT_EQ(log.count("connect error: cancelled (1) Connection timed out (145)"), 1) << log.all();
}

// A synchronous operation whose time ran out while a host did not answer
// ends there: on the next host its read would time out at once.
TEST(LpoolSeam, NoFurtherHostOnceTheOperationTimeRanOut)
{
    lptest::BlackHole hole;
    ASSERT_TRUE(hole.ok());
    FaultServer good;
    good.add(FaultScript().read_message().reply([](int id) { return lptest::entry("uid=a,o=test", {{"cn", {"a"}}}, id) + lptest::done(0, id); }).hold());
    LogCapture log;
    Pool pool("127.0.0.1:" + std::to_string(hole.port()) + " 127.0.0.1:" + std::to_string(good.port()), &log);
    lpool_config c = pool.config();
    c.connect_timeout = 1;
    c.timeout = 1;
    pool.set(c);
    Result r;
    lptest::search(pool, r, "o=test");
    EXPECT_EQ(r.code(), 88) << log.all();
    EXPECT_EQ(good.connections(), 0);
}

// Secure connections need a socket context that can start TLS; one that
// cannot is never asked, and nothing goes out in clear text.
TEST(LpoolSeam, SecureWordWithAContextThatCannotStartTls)
{
    FaultServer server;
    server.add(FaultScript().hold());
    async_glue glue = seam_glue();  // label V1: no TLS
    LogCapture log;
    Pool pool("127.0.0.1:" + std::to_string(server.port()), &log);
    lpool_setsocket(pool, &glue);
    lpool_config c = pool.config();
    c.secure = 1;
    c.secure_port = server.port();
    pool.set(c);
    Result r;
    lptest::search(pool, r, "o=test");
    EXPECT_EQ(r.code(), 91) << log.all();
    EXPECT_EQ(log.level_of("SSL Enable failed"), 3);
    EXPECT_TRUE(server.requests().empty());
}
