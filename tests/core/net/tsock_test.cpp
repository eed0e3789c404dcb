/*
 * Exercises the tsock layer against plain blocking platform sockets: connecting by address or
 * name, name lookup, deadline-bound reads and writes, and the error texts. A loopback listener
 * supplies the peer end, and FakeLookup swaps the resolver so lookups answer from a fixed list
 * until its destructor puts the previous resolver back. Deadlines are absolute seconds on
 * vex_clock, built with in(); 0 means no limit, and a time already reached means a time-out.
 * Descriptor counts taken before and after a call check that failed connects close every socket
 * they opened.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "net/tsock_internal.h"
#include "net/tsock_shim.h"
#include "loopback.h"
#include "net_peer.h"
#include "vex_clock.h"
#include "vexcore/tsock.h"

namespace {

using nettest::close_socket;

// Owns one descriptor, -1 meaning none; reset closes it at most once, so an early reset and the
// later destructor never close twice.
struct Socket {
    intptr_t s = -1;
    Socket() = default;
    explicit Socket(intptr_t v) : s(v) {}
    Socket(const Socket &) = delete;
    Socket &operator=(const Socket &) = delete;
    ~Socket() { reset(); }
    void reset()
    {
        if (s != -1)
            close_socket(s);
        s = -1;
    }
};

using Listener = vextest::LoopbackListener;

// A connection a listener took within a few seconds, or -1.
intptr_t accept_one(Listener &l) { return static_cast<intptr_t>(l.accept(5000)); }

int64_t in(int64_t seconds) { return vex_clock_now() + seconds; }

// A connected pair: ours through tsock, the peer's plain and blocking.
struct Pair {
    Listener listener;
    Socket ours;
    Socket peer;
    // Starts at 99 rather than 0, so ok() only passes once the connect stored 0 here.
    int err = 99;
    Pair()
    {
        // The peer is accepted only after our connect succeeded; otherwise peer stays -1 and ok()
        // is false.
        ours.s = tsock_connectbyname("127.0.0.1", listener.port(), in(10), &err);
        if (ours.s != -1)
            peer.s = accept_one(listener);
    }
    bool ok() const { return ours.s != -1 && peer.s != -1 && err == 0; }
};

// Answers from a fixed address list instead of the system's resolver.
struct FakeLookup {
    // Static because the resolver hook is a plain function pointer with no context, so one
    // FakeLookup at a time drives it.
    static inline int code = 0;
    static inline tsock_addrlist list;
    static int resolve(const char *, tsock_addrlist *out)
    {
        *out = list;
        return code;
    }

    // addr_len is set apart from the bytes copied: every address is copied as four bytes, so a
    // case can give a 16-byte length with no addresses and set count itself.
    FakeLookup(int rc, int addr_len, std::initializer_list<std::array<uint8_t, 4>> addrs)
    {
        code = rc;
        list = tsock_addrlist{};
        list.addr_len = addr_len;
        for (const auto &a : addrs)
            std::memcpy(list.addr[list.count++], a.data(), 4);
        // The replaced resolver is kept so the destructor restores it even when an assertion ends
        // the test early.
        previous = tsock_set_resolver(&FakeLookup::resolve);
    }
    ~FakeLookup() { tsock_set_resolver(previous); }
    tsock_resolver previous;
};

constexpr std::array<uint8_t, 4> kLoopback{127, 0, 0, 1};
// Loopback addresses on which nothing listens: connects there are refused.
constexpr std::array<uint8_t, 4> kRefusing1{127, 0, 0, 2};
constexpr std::array<uint8_t, 4> kRefusing2{127, 0, 0, 3};

TEST(TsockConnect, ConnectsByAddressAndByName)
{
    for (const char *host : {"127.0.0.1", "localhost"}) {
        SCOPED_TRACE(host);
        Listener l;
        ASSERT_TRUE(l.ok());
        int err = 99;
        Socket s(tsock_connectbyname(host, l.port(), in(10), &err));
        ASSERT_NE(s.s, -1);
        EXPECT_EQ(err, 0);
        Socket peer(accept_one(l));
        EXPECT_NE(peer.s, -1);
    }
}

TEST(TsockConnect, RefusedPortFailsWithSystemErrorAndLeaksNothing)
{
    int before = nettest::open_descriptors();
    int err = 99;
    // unused_loopback_port gives a port nothing listens on, so the connect is refused and reported
    // as TSOCK_ESYSTEM with a system text rather than the fallback.
    EXPECT_EQ(tsock_connectbyname("127.0.0.1", static_cast<uint16_t>(vextest::unused_loopback_port()), in(10), &err), -1);
    EXPECT_EQ(err, TSOCK_ESYSTEM);
    EXPECT_STRNE(tsock_errorstr(nullptr, err), "Unknown error");
    // Where descriptors cannot be counted both calls give -1, so this check passes without proving
    // anything.
    EXPECT_EQ(nettest::open_descriptors(), before);
}

TEST(TsockConnect, TriesTheNextAddressWhenTheFirstRefuses)
{
    Listener l;
    FakeLookup fake(0, 4, {kRefusing1, kLoopback});
    int before = nettest::open_descriptors();
    int err = 99;
    Socket s(tsock_connectbyname("two.example", l.port(), in(10), &err));
    ASSERT_NE(s.s, -1);
    EXPECT_EQ(err, 0);
    // Only the connected socket is left open; the refused one was closed.
    if (before >= 0) {
        // Skipped where open_descriptors gives -1; before + 1 is the socket s holds.
        EXPECT_EQ(nettest::open_descriptors(), before + 1);
    }
    Socket peer(accept_one(l));
    EXPECT_EQ(nettest::peer_address(peer.s), 0x7f000001u);
}

TEST(TsockConnect, EveryAddressRefusingClosesEverySocket)
{
    // A port nothing listens on keeps both fake addresses refusing; the call must still close each
    // socket it opened.
    uint16_t port = static_cast<uint16_t>(vextest::unused_loopback_port());
    FakeLookup fake(0, 4, {kRefusing1, kRefusing2});
    int before = nettest::open_descriptors();
    int err = 99;
    EXPECT_EQ(tsock_connectbyname("two.example", port, in(10), &err), -1);
    EXPECT_EQ(err, TSOCK_ESYSTEM);
    EXPECT_EQ(nettest::open_descriptors(), before);
}

TEST(TsockConnect, DeadlineAlreadyPastTimesOutWithoutTryingFurther)
{
    // A loopback connect is still in progress when connect returns, so it
    // has to wait; with the deadline gone that is a time-out at once. Had
    // the second (refusing) address been tried, the code would be -1.
    Listener l;
    FakeLookup fake(0, 4, {kLoopback, kRefusing1});
    // Deadline 1 is a moment long past and vex_clock_now() one just reached; both must time out,
    // since only 0 means no limit.
    for (int64_t deadline : {int64_t{1}, vex_clock_now()}) {
        SCOPED_TRACE(deadline);
        int before = nettest::open_descriptors();
        int err = 99;
        EXPECT_EQ(tsock_connectbyname("two.example", l.port(), deadline, &err), -1);
        EXPECT_EQ(err, TSOCK_ETIMEDOUT);
        EXPECT_STREQ(tsock_errorstr(nullptr, err), "Connect to host timed out");
        EXPECT_EQ(nettest::open_descriptors(), before);
    }
}

TEST(TsockConnect, DeadlineZeroWaitsWithoutLimit)
{
    Listener l;
    int err = 99;
    // Deadline 0 is the no-limit case, distinct from a deadline in the past.
    Socket s(tsock_connectbyname("127.0.0.1", l.port(), 0, &err));
    EXPECT_NE(s.s, -1);
    EXPECT_EQ(err, 0);
}

TEST(TsockLookup, ResolverFailuresBecomeCodes)
{
    struct Case {
        int rc;
        int addr_len;
        bool empty;
        int connect_code;
        int nametoaddr_code;
    };
    // The two codes differ only for an IPv4 answer with no addresses: connecting then has nothing
    // to try and gives TSOCK_ESYSTEM, while tsock_nametoaddr reports TSOCK_EINVAL.
    const Case cases[] = {
        {TSOCK_ENOTFOUND, 0, true, TSOCK_ENOTFOUND, TSOCK_ENOTFOUND},
        {TSOCK_ENOADDR, 0, true, TSOCK_ENOADDR, TSOCK_ENOADDR},
        {TSOCK_ENORECOVERY, 0, true, TSOCK_ENORECOVERY, TSOCK_ENORECOVERY},
        {TSOCK_ETRYAGAIN, 0, true, TSOCK_ETRYAGAIN, TSOCK_ETRYAGAIN},
        {TSOCK_ESYSTEM, 0, true, TSOCK_ESYSTEM, TSOCK_ESYSTEM},
        // Only IPv6 answers.
        {0, 16, false, TSOCK_EINVAL, TSOCK_EINVAL},
        // IPv4, but no address at all.
        {0, 4, true, TSOCK_ESYSTEM, TSOCK_EINVAL},
    };
    for (const Case &c : cases) {
        // Traces as rc * 100 + addr_len, so the IPv6-only case (rc 0, length 16) shows as 16.
        SCOPED_TRACE(c.rc * 100 + c.addr_len);
        FakeLookup fake(c.rc, c.addr_len, {});
        // One entry whose bytes stay as the constructor zeroed them; only its 16-byte length
        // matters here.
        if (!c.empty)
            FakeLookup::list.count = 1;
        int err = 99;
        EXPECT_EQ(tsock_connectbyname("name.example", 389, in(10), &err), -1);
        EXPECT_EQ(err, c.connect_code);
        char buf[32];
        EXPECT_EQ(tsock_nametoaddr("name.example", buf, sizeof buf), c.nametoaddr_code);
    }
}

// Through the resolver seam: an offline machine's own resolver answers
// "try again" for every name, where a connected one says "not found".
TEST(TsockLookup, UnknownNameIsNotFoundAndOpensNoSocket)
{
    FakeLookup fake(TSOCK_ENOTFOUND, 0, {});
    int before = nettest::open_descriptors();
    int err = 99;
    EXPECT_EQ(tsock_connectbyname("no-such-host.invalid", 389, in(10), &err), -1);
    EXPECT_EQ(err, TSOCK_ENOTFOUND);
    EXPECT_EQ(nettest::open_descriptors(), before);
    // A known starting text shows that a failed lookup writes nothing into buf.
    char buf[32] = "untouched";
    EXPECT_EQ(tsock_nametoaddr("no-such-host.invalid", buf, sizeof buf), TSOCK_ENOTFOUND);
    EXPECT_STREQ(buf, "untouched");
}

TEST(TsockLookup, NameToAddrNeedsRoomForTheTerminator)
{
    struct Case {
        std::size_t size;
        int rc;
        const char *text;
    };
    const Case cases[] = {
        {16, 0, "127.0.0.1"},
        {10, 0, "127.0.0.1"},
        {9, -1, "127.0.0."},  // exactly the text: the terminator does not fit
        {1, -1, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.size);
        // One extra '#' just past c.size catches any write beyond the size passed.
        std::vector<char> buf(c.size + 1, '#');
        // Clearing errno first means TSOCK_ERRNO_NOSPACE can only come from this call.
        tsock_sys_set_errno(0);
        EXPECT_EQ(tsock_nametoaddr("127.0.0.1", buf.data(), c.size), c.rc);
        EXPECT_STREQ(buf.data(), c.text);
        EXPECT_EQ(buf[c.size], '#');
        if (c.rc == -1) {
            EXPECT_EQ(tsock_sys_errno(), TSOCK_ERRNO_NOSPACE);
        }
    }
    tsock_sys_set_errno(0);
    // A null buffer of size 0 is the same no-space failure.
    EXPECT_EQ(tsock_nametoaddr("127.0.0.1", nullptr, 0), -1);
    EXPECT_EQ(tsock_sys_errno(), TSOCK_ERRNO_NOSPACE);

    FakeLookup fake(0, 4, {{10, 200, 0, 255}, kLoopback});
    char buf[16];
    ASSERT_EQ(tsock_nametoaddr("two.example", buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "10.200.0.255");
}

TEST(TsockRead, ReturnsWhatIsThereWithoutWaitingToFill)
{
    Pair p;
    ASSERT_TRUE(p.ok());
    ASSERT_TRUE(nettest::send_all(p.peer.s, "abc", 3));
    char buf[100];
    ptrdiff_t got = 0;
    // A stream read may return fewer bytes than were sent, so reading goes on until all three are
    // in.
    while (got < 3) {
        ptrdiff_t n = tsock_read(p.ours.s, buf + got, sizeof buf - got, in(10));
        ASSERT_GT(n, 0);
        got += n;
    }
    EXPECT_EQ(std::string(buf, 3), "abc");
}

TEST(TsockRead, ClosedPeerGivesZero)
{
    Pair p;
    ASSERT_TRUE(p.ok());
    // Closing the peer makes our read meet end of stream, which tsock_read reports as 0 rather
    // than -1.
    p.peer.reset();
    char buf[8];
    EXPECT_EQ(tsock_read(p.ours.s, buf, sizeof buf, in(10)), 0);
}

TEST(TsockRead, TimesOutWithTheLibrarysErrorNumber)
{
    Pair p;
    ASSERT_TRUE(p.ok());
    // A deadline already reached, and one that runs out while waiting.
    for (int64_t deadline : {vex_clock_now(), in(1)}) {
        SCOPED_TRACE(deadline);
        char buf[8];
        tsock_sys_set_errno(0);
        EXPECT_EQ(tsock_read(p.ours.s, buf, sizeof buf, deadline), -1);
        EXPECT_EQ(tsock_sys_errno(), TSOCK_ERRNO_TIMEDOUT);
        // The text for TSOCK_ESYSTEM follows the current system error, here the time-out number
        // the read just left.
        EXPECT_STREQ(tsock_errorstr(nullptr, TSOCK_ESYSTEM), "Connection timed out");
    }
}

TEST(TsockRead, DeadlineZeroWaitsForData)
{
    Pair p;
    ASSERT_TRUE(p.ok());
    std::promise<void> reading;
    // The reader runs on its own thread with deadline 0; the promise tells the main thread the
    // read is about to start, so the data is sent only afterwards.
    auto result = std::async(std::launch::async, [&] {
        char buf[8];
        reading.set_value();
        return tsock_read(p.ours.s, buf, sizeof buf, 0);
    });
    reading.get_future().wait();
    // The reader has announced itself; a moment more usually puts it inside
    // its wait, which is the path of interest. The outcome must be the same
    // either way.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(nettest::send_all(p.peer.s, "x", 1));
    EXPECT_EQ(result.get(), 1);
}

TEST(TsockWrite, ZeroBytesWritesNothing)
{
    Pair p;
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(tsock_write(p.ours.s, "", 0, in(10)), 0);
}

// Adding i / 251 shifts the step of 7 once every 251 bytes, so the sequence has no short period
// and a lost or repeated chunk shows in the comparison; byte 251 is (1757 + 1) mod 256 = 222.
std::vector<char> pattern(std::size_t n)
{
    std::vector<char> v(n);
    for (std::size_t i = 0; i < n; ++i)
        v[i] = static_cast<char>(i * 7 + i / 251);
    return v;
}

TEST(TsockWrite, StalledPeerGivesPartialCountThatMatchesWhatArrives)
{
    Pair p;
    ASSERT_TRUE(p.ok());
    // Small buffers at both ends fill after a few hundred kilobytes, so 8 MiB cannot all go before
    // the one-second deadline.
    nettest::shrink_buffers(p.ours.s, 32 * 1024);
    nettest::shrink_buffers(p.peer.s, 32 * 1024);
    const auto data = pattern(8u << 20);
    tsock_sys_set_errno(0);
    ptrdiff_t sent = tsock_write(p.ours.s, data.data(), data.size(), in(1));
    ASSERT_GT(sent, 0);
    ASSERT_LT(sent, static_cast<ptrdiff_t>(data.size()));
    EXPECT_EQ(tsock_sys_errno(), TSOCK_ERRNO_TIMEDOUT);

    // Carry on from where it stopped with deadlines already reached until
    // nothing more goes: then -1 and the time-out number, not 0.
    ptrdiff_t last = 0;
    // Each retry passes a deadline already reached, so only what fits at once is written; the loop
    // stops at the first result of 0 or -1, within 10000 tries.
    for (int i = 0; i < 10000; ++i) {
        last = tsock_write(p.ours.s, data.data() + sent, data.size() - static_cast<std::size_t>(sent),
                           vex_clock_now());
        if (last <= 0)
            break;
        sent += last;
    }
    EXPECT_EQ(last, -1);
    EXPECT_EQ(tsock_sys_errno(), TSOCK_ERRNO_TIMEDOUT);

    // Exactly the reported bytes reach the peer, in order.
    p.ours.reset();
    std::vector<char> got;
    char buf[65536];
    for (;;) {
        ptrdiff_t n = nettest::recv_some(p.peer.s, buf, sizeof buf);
        ASSERT_GE(n, 0);
        if (n == 0)
            break;
        got.insert(got.end(), buf, buf + n);
    }
    ASSERT_EQ(static_cast<ptrdiff_t>(got.size()), sent);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin()));
}

TEST(TsockWrite, DeadlineZeroWaitsUntilEverythingIsWritten)
{
    Pair p;
    ASSERT_TRUE(p.ok());
    nettest::shrink_buffers(p.ours.s, 32 * 1024);
    nettest::shrink_buffers(p.peer.s, 32 * 1024);
    const auto data = pattern(4u << 20);
    // The drainer reads at the same time; without it a write with deadline 0 could not finish once
    // both small buffers are full.
    auto drained = std::async(std::launch::async, [&] {
        std::size_t total = 0;
        char buf[65536];
        ptrdiff_t n;
        while (total < data.size() && (n = nettest::recv_some(p.peer.s, buf, sizeof buf)) > 0)
            total += static_cast<std::size_t>(n);
        return total;
    });
    EXPECT_EQ(tsock_write(p.ours.s, data.data(), data.size(), 0),
              static_cast<ptrdiff_t>(data.size()));
    EXPECT_EQ(drained.get(), data.size());
}

TEST(TsockWrite, GonePeerFailsWithoutStoppingTheProcess)
{
    Pair p;
    ASSERT_TRUE(p.ok());
    p.peer.reset();
    const auto data = pattern(64 * 1024);
    ptrdiff_t last = 0;
    // The first writes may still be accepted locally; once the reset has
    // come back a write fails instead of raising SIGPIPE.
    for (int i = 0; i < 100 && last != -1; ++i)
        last = tsock_write(p.ours.s, data.data(), data.size(), in(10));
    // Up to 100 writes of 64 KiB give the peer's reset time to arrive; the test still running at
    // this point shows the process was not stopped by the failed writes.
    EXPECT_EQ(last, -1);
}

TEST(TsockErrorstr, GivesTheFixedTexts)
{
    // Codes 1 and -8 have no fixed text and must give the fallback.
    const std::pair<int, const char *> cases[] = {
        {TSOCK_ENOTFOUND, "Host not found"},
        {TSOCK_ENOADDR, "No address for host"},
        {TSOCK_ENORECOVERY, "Unrecoverable host lookup failure"},
        {TSOCK_ETRYAGAIN, "Temporary host lookup failure"},
        {TSOCK_EINVAL, "Invalid host lookup parameter"},
        {TSOCK_ETIMEDOUT, "Connect to host timed out"},
        {1, "Unknown error"},
        {-8, "Unknown error"},
    };
    for (const auto &[code, text] : cases)
        EXPECT_STREQ(tsock_errorstr(nullptr, code), text) << code;
}

TEST(TsockErrorstr, SystemFailureGivesTheSystemsText)
{
    Pair p;
    ASSERT_TRUE(p.ok());
    int err = 99;
    // The refused connect leaves a system error, whose text TSOCK_ESYSTEM then reports.
    ASSERT_EQ(tsock_connectbyname("127.0.0.1", static_cast<uint16_t>(vextest::unused_loopback_port()), in(10), &err), -1);
    const char *text = tsock_errorstr(nullptr, TSOCK_ESYSTEM);
    ASSERT_NE(text, nullptr);
    EXPECT_GT(std::strlen(text), 0u);
    EXPECT_STRNE(text, "Unknown error");
}

TEST(TsockErrorstr, SystemFailureTheSystemHasNoTextForIsUnknown)
{
    // glibc makes up "Unknown error 9999" for these; that is no text of its own.
    for (int e : {9999, 123456}) {
        SCOPED_TRACE(e);
        // Setting errno straight to numbers the system has no text for forces the fallback.
        tsock_sys_set_errno(e);
        EXPECT_STREQ(tsock_errorstr(nullptr, TSOCK_ESYSTEM), "Unknown error");
    }
}

TEST(TsockErrorstrDeathTest, ReservedArgumentMustBeNull)
{
    int reserved = 0;
    // tsock_errorstr asserts that its first argument is null; the pattern escapes the parentheses
    // of the assertion message because it is a regular expression.
    EXPECT_DEATH(tsock_errorstr(&reserved, 0),
                 "Assertion failed: i18n_reserved == \\(void \\*\\)0, file tsock, line 359");
}

}  // namespace
