// Searches against the scriptable fault server: entries and accessors, every
// failure of the exchange with its code and log line, connection reuse,
// expiry and the result cache. Runs natively and under Wine.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "alloc_torture.h"
#include "fault_server.h"
#include "lpool/lpool_internal.h"
#include "lpool_cases.h"
#include "lpool_test_support.h"
#include "vex_clock.h"
#include "vexcore/ldapasn.h"

using lptest::LogCapture;
using lptest::Pool;
using lptest::Result;
using vextest::FaultScript;
using vextest::FaultServer;
namespace ldap = vextest::ldap;

namespace {

using lptest::done;
using lptest::entry;
using lptest::loopback;

// A port with nothing listening: bound for a moment, then closed.
int closed_port()
{
    // The port is read before the server goes out of scope at the end of this function, so callers
    // get a number whose listener has already been closed by the time they connect.
    FaultServer s;
    return s.port();
}

// One search answered by `make`, on a pool of its own.
struct OneSearch {
    // The server, the log and the result outlive run, so a test can inspect all three after the
    // pool built inside run is gone.
    FaultServer server;
    LogCapture log;
    Result result;

    // make gets the message id of the request the server read, so a reply can echo it; the default
    // filter only matters to scripts that look at the request.
    void run(std::function<std::string(int)> make, const char *filter = "(uid=x)")
    {
        // The script reads one request, answers it with make's bytes and then holds, so the search
        // ends only through the reply it was given.
        server.add(FaultScript().read_message().reply(std::move(make)).hold());
        Pool pool(loopback(server.port()), &log);
        lpool_config c = pool.config();
        // A short timeout of 3 keeps a script whose reply never completes the exchange from
        // stalling the test for the default time.
        c.timeout = 3;
        pool.set(c);
        lptest::search(pool, result, "o=test", LPOOL_SCOPE_SUBTREE, filter);
        // The pool dies at the end of run, so the Result is detached from it here while result.r
        // stays readable for the checks.
        result.pool = nullptr;
    }
};

// One cn value and two mail values: the first entry's expected counts and character sizes below
// come from these.
const std::vector<std::pair<std::string, std::vector<std::string>>> cn_and_mail = {
    {"cn", {"Alice"}}, {"mail", {"a@example.com", "alice@example.com"}}};

}  // namespace

TEST(LpoolExchange, EntriesAndEveryAccessor)
{
    OneSearch s;
    s.run([](int id) {
        return entry("uid=alice,o=test", cn_and_mail, id) +
               entry("uid=bob,o=test", {{"cn", {"Bob"}}, {"description", {}}}, id) + done(0, id);
    });
    const lpool_result *r = s.result.r;
    ASSERT_EQ(lpool_is_result(r), 1) << s.log.all();
    const char *text = "unchanged";
    lpool_entry *first = nullptr;
    int n = 0, na = 0, nv = 0;
    // na counts attributes over both entries (2 + 2 = 4) and nv counts values (1 + 2 for alice, 1
    // + 0 for bob = 4); the text pointer is left as it was here, unlike the empty search below,
    // which reports "success".
    EXPECT_EQ(lpool_result_info(r, &text, &first, &n, &na, &nv), 0);
    EXPECT_STREQ(text, "unchanged");
    EXPECT_EQ(n, 2);
    EXPECT_EQ(na, 4);
    EXPECT_EQ(nv, 4);
    ASSERT_EQ(first, lpool_first_entry(r));
    EXPECT_EQ(lpool_is_entry(first), 1);

    const char *dn = nullptr;
    int dnlen = 0, numattr = 0, numval = 0, charsize = 0;
    ASSERT_EQ(lpool_entry_info(r, &dn, &dnlen, &numattr, &numval, &charsize), 0);  // the result stands for it
    EXPECT_STREQ(dn, "uid=alice,o=test");
    // Sixteen is strlen of "uid=alice,o=test": ten characters up to the comma, then six.
    EXPECT_EQ(dnlen, 16);
    EXPECT_EQ(numattr, 2);
    EXPECT_EQ(numval, 3);
    // charsize adds the lengths of attribute names and values but not the DN: cn 2, Alice 5, mail
    // 4, then the two addresses of 13 and 17, giving 41.
    EXPECT_EQ(charsize, 2 + 5 + 4 + 13 + 17);
    // Seven slots: cn, its value, null, mail, two values, null.
    EXPECT_EQ(first->attrval[2], nullptr);
    EXPECT_STREQ(first->attrval[3], "mail");
    EXPECT_EQ(first->attrval[6], nullptr);

    const char *name = nullptr;
    int namelen = 0;
    const char *const *values = nullptr;
    const uint32_t *lengths = nullptr;
    // Attribute indexes start at 1, so 0 is out of range: the call returns -1 and clears name.
    EXPECT_EQ(lpool_attr_info(first, 0, &name, &namelen, &values, &lengths), -1);  // two attributes
    EXPECT_EQ(name, nullptr);
    // Index 2 is the second attribute, mail, whose value array is null-terminated and has a
    // parallel array of lengths.
    ASSERT_EQ(lpool_attr_info(first, 2, &name, &namelen, &values, &lengths), 0);
    EXPECT_STREQ(name, "mail");
    EXPECT_EQ(namelen, 4);
    EXPECT_STREQ(values[1], "alice@example.com");
    EXPECT_EQ(lengths[1], 17u);
    EXPECT_EQ(values[2], nullptr);
    // Index 3 is past the two attributes; null out-pointers are accepted for the parts the caller
    // doesn't want.
    EXPECT_EQ(lpool_attr_info(first, 3, &name, nullptr, nullptr, nullptr), -1);
    // Name matching ignores case, so MAIL finds mail, but it is not a prefix match: mai fails and
    // values is set to nullptr.
    ASSERT_EQ(lpool_find_attr(first, "MAIL", &values, &lengths), 0);
    EXPECT_STREQ(values[0], "a@example.com");
    EXPECT_EQ(lpool_find_attr(first, "mai", &values, &lengths), -1);
    EXPECT_EQ(values, nullptr);

    char buf[64];
    int len = 0;
    // Each case names an attribute, a 1-based value index and a buffer size, with the expected
    // code and buffer text. Index 0 and index 3 of mail give 19 and an empty string. A 17-byte
    // buffer for the 17-character address gives 95 and keeps 16 characters plus the terminator. An
    // unknown attribute gives 16. A zero-size buffer gives 89, and its text is not checked.
    struct ValueCase {
        const char *attr;
        int index;
        size_t size;
        int code;
        const char *text;
    } cases[] = {
        {"mail", 0, sizeof buf, 19, ""},
        {"mail", 1, sizeof buf, 0, "a@example.com"},
        {"mail", 2, sizeof buf, 0, "alice@example.com"},
        {"mail", 3, sizeof buf, 19, ""},
        {"mail", 2, 17, 95, "alice@example.co"},
        {"cn", 0, sizeof buf, 0, "Alice"},
        {"sn", 1, sizeof buf, 16, ""},
        {"cn", 1, 0, 89, nullptr},
    };
    for (const ValueCase &c : cases) {
        // The buffer is reset to "junk" each round, so a case that expects "" proves the call
        // wrote an empty string rather than leaving old text.
        std::snprintf(buf, sizeof buf, "junk");
        // The attribute and index are streamed into the failure message to tell the table rows
        // apart.
        EXPECT_EQ(lpool_copy_value(first, c.attr, c.index, buf, c.size, &len), c.code) << c.attr << c.index;
        if (c.text) {
            EXPECT_STREQ(buf, c.text) << c.attr << c.index;
            EXPECT_EQ(len, static_cast<int>(std::strlen(c.text)));
        }
    }
    EXPECT_EQ(lpool_copy_dn(first, buf, sizeof buf, &len), 0);
    EXPECT_STREQ(buf, "uid=alice,o=test");
    // With 8 bytes the DN is cut to 7 characters plus the terminator, the call returns -1 and len
    // reports the 7 characters copied.
    EXPECT_EQ(lpool_copy_dn(first, buf, 8, &len), -1);
    EXPECT_STREQ(buf, "uid=ali");
    EXPECT_EQ(len, 7);
    // Attribute names are 1-based too: index 1 is cn.
    EXPECT_EQ(lpool_copy_attrname(first, 1, buf, sizeof buf, &len), 0);
    EXPECT_STREQ(buf, "cn");
    EXPECT_EQ(lpool_copy_attrname(first, 5, buf, sizeof buf, &len), -1);
    // Handing the result in place of an entry fails, so copy_dn checks what kind of object it was
    // given.
    EXPECT_EQ(lpool_copy_dn(reinterpret_cast<const lpool_entry *>(r), buf, sizeof buf, &len), -1);  // entries only

    // Entries form a list in reply order: bob follows alice and ends it.
    lpool_entry *second = lpool_next_entry(first);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(lpool_next_entry(second), nullptr);
    // The description attribute arrived with an empty value set, so its value array starts with
    // the null terminator.
    ASSERT_EQ(lpool_attr_info(second, 2, &name, nullptr, &values, nullptr), 0);
    EXPECT_STREQ(name, "description");
    EXPECT_EQ(values[0], nullptr);
    EXPECT_EQ(lpool_copy_value(second, "description", 0, buf, sizeof buf, &len), 19);
}

TEST(LpoolExchange, EmptySearchGivesSuccessWithoutEntries)
{
    OneSearch s;
    s.run([](int id) { return done(0, id); });
    const char *text = nullptr;
    // first is preset to a non-null sentinel, so the check below shows result_info writes nullptr
    // when there are no entries.
    lpool_entry *first = reinterpret_cast<lpool_entry *>(1);
    // Count outputs may be null when the caller only wants the text and the first entry.
    EXPECT_EQ(lpool_result_info(s.result.r, &text, &first, nullptr, nullptr, nullptr), 0);
    EXPECT_STREQ(text, "success");
    EXPECT_EQ(first, nullptr);
}

TEST(LpoolExchange, RequestCarriesFilterAttributesAndLimits)
{
    FaultServer server;
    server.add(FaultScript().read_message().reply([](int id) { return done(0, id); }).hold());
    LogCapture log;
    Pool pool(loopback(server.port()), &log);
    const char *attrs[] = {"cn", "mail", nullptr};
    Result r;
    // No filter and an attribute list of two names, searched one level below the base.
    lptest::search(pool, r, "o=test", LPOOL_SCOPE_ONELEVEL, nullptr, attrs);
    ASSERT_EQ(r.code(), 0) << log.all();
    // requests() yields the raw bytes of each message the server read; a pool without a bind DN
    // sends only the search.
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    unsigned char want[256];
    size_t len = 0;
    // This builds the expected wire form of the request. It has message id 1 and the search
    // request tag, then the base and scope one level. Alias dereferencing is 0, the size limit is
    // 32767 and the time limit is 20. Types-only is off. The null filter becomes (objectclass=*),
    // followed by the two attribute names.
    ASSERT_EQ(ldapasn_format(want, sizeof want, &len, "(d[seeddbfa])", 1, 0x63, "o=test", 1, 0, 32767, 20, 0,
                             "(objectclass=*)", "cn,mail"),
              0);
    EXPECT_EQ(requests[0], std::string(reinterpret_cast<char *>(want), len));
}

// Each parameter is a shared failure case, so the same table can drive other operations with their
// own lambdas.
class LpoolExchangeFailure : public ::testing::TestWithParam<lptest::FailureCase> {};

TEST_P(LpoolExchangeFailure, EndsWithItsCodeAndLogLine)
{
    // check_failure_case sets up the server and checks code and log line; the lambda supplies only
    // the operation under test, here a subtree search.
    lptest::check_failure_case(GetParam(), [](lpool_ctx *pool, Result &r, const char *filter) {
        lptest::search(pool, r, "o=test", LPOOL_SCOPE_SUBTREE, filter);
    });
}

// failure_case_name gives each instance a readable test name.
INSTANTIATE_TEST_SUITE_P(Cases, LpoolExchangeFailure, ::testing::ValuesIn(lptest::failure_cases()),
                         lptest::failure_case_name);

TEST(LpoolExchange, HeaderFailureDumpsTheBytesRead)
{
    OneSearch s;
    // The reply is fixed and ignores the request id; the pool must reject it and log what it read.
    std::string junk("\x31\x0c\x02\x01\x01\x65\x07\x0a\x01\x00\x04\x00\x04\x00", 14);
    s.run([junk](int) { return junk; });
    // The dump prints eight bytes per line in hex with a text column that shows unprintable bytes
    // as dots; the six remaining bytes form a second line.
    EXPECT_EQ(s.log.count("31 0c 02 01 01 65 07 0a  1....e.."), 1) << s.log.all();
    EXPECT_EQ(s.log.count("01 00 04 00 04 00 \n"), 1) << s.log.all();
}

TEST(LpoolExchange, LargeResponseIsAssembledAndKept)
{
    OneSearch s;
    s.run([](int id) {
        // A single value of 5000 bytes checks that a reply far larger than the other tests' is put
        // together whole and kept in the result.
        return entry("uid=big,o=test", {{"description", {std::string(5000, 'v')}}}, id) + done(0, id);
    });
    ASSERT_EQ(s.result.entries(), 1) << s.log.all();
    const char *const *values = nullptr;
    const uint32_t *lengths = nullptr;
    ASSERT_EQ(lpool_find_attr(s.result.r, "description", &values, &lengths), 0);
    EXPECT_EQ(lengths[0], 5000u);
}

TEST(LpoolExchange, ReplyInPiecesAndMessagesSharingReads)
{
    // Entries and the next message's head arrive together, with more and
    // with fewer than 12 bytes of the next message; then one byte at a time.
    std::string three = entry("uid=a,o=test", {{"cn", {"a"}}}, 1) + entry("uid=b,o=test", {{"cn", {"b"}}}, 1) +
                        entry("uid=c,o=test", {{"cn", {"c"}}}, 1) + done(0, 1);
    // Ids are fixed at 1 because the search is the first message on a fresh connection with no
    // bind, matching the request checked above.
    int first_len = static_cast<int>(entry("uid=a,o=test", {{"cn", {"a"}}}, 1).size());
    std::vector<std::vector<int>> splits = {
        {first_len + 5}, {first_len + 20}, {first_len - 3, 2}, std::vector<int>(three.size(), 1)};
    for (const auto &pieces : splits) {
        FaultServer server;
        server.add(FaultScript().read_message().send_split(three, pieces, 2).hold());
        LogCapture log;
        Pool pool(loopback(server.port()), &log);
        Result r;
        lptest::search(pool, r, "o=test");
        // The first piece size is streamed out so a failure names the split that broke.
        EXPECT_EQ(r.entries(), 3) << "first piece " << pieces[0] << "\n" << log.all();
    }
}

TEST(LpoolExchange, CodeEightyMovesOnAndDropsEarlierEntries)
{
    FaultServer first, second;
    first.add(FaultScript().read_message().reply([](int id) {
        // Code 80 from the first server sends the pool on to the next host, and the stale entry
        // already received must not show up in the final result.
        return entry("uid=stale,o=test", {{"cn", {"stale"}}}, id) + done(80, id);
    }).hold());
    second.add(FaultScript().read_message().reply([](int id) {
        return entry("uid=fresh,o=test", {{"cn", {"fresh"}}}, id) + done(0, id);
    }).hold());
    LogCapture log;
    // Hosts are given as one space-separated list and are tried in order.
    Pool pool(loopback(first.port()) + " " + loopback(second.port()), &log);
    Result r;
    lptest::search(pool, r, "o=test");
    EXPECT_EQ(r.entries(), 1) << log.all();
    EXPECT_EQ(r.first_dn(), "uid=fresh,o=test");
    // The code-80 error is logged at level 3 with its text before the search moves on.
    EXPECT_EQ(log.level_of("search error: other server error"), 3);
}

TEST(LpoolExchange, FirstHostRefusingThenExplicitPort)
{
    FaultServer server;
    server.add(FaultScript().read_message().reply([](int id) { return done(0, id); }).hold());
    LogCapture log;
    // The first host refuses the connection, so the search must succeed on the second with only
    // one connection made there.
    Pool pool(loopback(closed_port()) + " " + loopback(server.port()), &log);
    Result r;
    lptest::search(pool, r, "o=test");
    EXPECT_EQ(r.code(), 0) << log.all();
    EXPECT_EQ(log.level_of("connect error: socket error (3)"), 3);
    EXPECT_EQ(server.connections(), 1);
    // One connection record moved on: it holds one place, not two.
    EXPECT_EQ(pool.p->search.nconn, 1u);
}

TEST(LpoolExchange, EveryHostFailing)
{
    LogCapture log;
    // Two blanks between hosts are tolerated; each closed port logs its own connect error.
    Pool pool(loopback(closed_port()) + "  " + loopback(closed_port()), &log);
    Result r;
    lptest::search(pool, r, "o=test");
    // With every host failing, the search ends with 91, no connection records remain and
    // completion is logged at level 7.
    EXPECT_EQ(r.code(), 91) << log.all();
    EXPECT_EQ(log.count("connect error"), 2);
    EXPECT_EQ(pool.p->search.nconn, 0u);
    EXPECT_EQ(log.level_of("completed search host"), 7);
}

TEST(LpoolExchange, BindRefusedOnTheOnlyHost)
{
    FaultServer server;
    // The only server answers the bind with 49, so no search is ever sent and the result code is
    // 91.
    server.add(FaultScript().read_message().reply([](int id) { return ldap::message(id, ldap::bind_response(49)); }).hold());
    LogCapture log;
    Pool pool(loopback(server.port()), &log, "cn=admin,o=test", "wrong");
    Result r;
    lptest::search(pool, r, "o=test");
    EXPECT_EQ(r.code(), 91) << log.all();
    // The log line names the bind DN and the server's code.
    EXPECT_EQ(log.level_of("as 'cn=admin,o=test' error: invalid credentials ( 49)"), 3);
}

TEST(LpoolExchange, SecureWithoutSocketContextNeverSendsCredentials)
{
    FaultServer server;
    server.add(FaultScript().read_message().reply([](int id) { return ldap::message(id, ldap::bind_response(0)); }).hold());
    LogCapture log;
    Pool pool(loopback(server.port()), &log, "cn=admin,o=test", "secret");
    lpool_config c = pool.config();
    // Secure mode points at the plain server, but no socket context exists, so enabling it fails
    // before anything is sent and the server sees no request, credentials included.
    c.secure = 1;
    c.secure_port = server.port();
    pool.set(c);
    Result r;
    lptest::search(pool, r, "o=test");
    EXPECT_EQ(r.code(), 91) << log.all();
    EXPECT_EQ(log.level_of("SSL Enable failed"), 3);
    EXPECT_TRUE(server.requests().empty());
}

TEST(LpoolExchange, ConnectionReusedAcrossThreadsWithOneAllowed)
{
    FaultServer server;
    FaultScript script;
    // One connection serves everything: a single bind reply, then four search replies in order.
    script.read_message().reply([](int id) { return ldap::message(id, ldap::bind_response(0)); });
    for (int i = 0; i < 4; ++i)
        script.read_message().reply([](int id) { return entry("uid=a,o=test", {{"cn", {"a"}}}, id) + done(0, id); });
    server.add(script.hold());
    LogCapture log;
    Pool pool(loopback(server.port()), &log, "cn=admin,o=test", "secret");
    lpool_config c = pool.config();
    // With maxconn 1 both threads must share the one connection, taking turns.
    c.maxconn = 1;
    pool.set(c);
    std::atomic<int> found{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 2; ++i) {
                Result r;
                lptest::search(pool, r, "o=test");
                found += r.entries();
            }
        });
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(found.load(), 4) << log.all();
    EXPECT_EQ(server.connections(), 1);
    EXPECT_EQ(server.requests().size(), 5u);  // one bind, four searches
    // Only the very first search opens and binds; the other three reuse the connection, so the
    // bind is sent once and five requests arrive.
    EXPECT_EQ(log.count("reuse existing search connection"), 3);
}

TEST(LpoolExchange, IdleConnectionExpires)
{
    FaultServer server;
    server.add(FaultScript().read_message().reply([](int id) { return done(0, id); }).hold());
    LogCapture log;
    Pool pool(loopback(server.port()), &log);
    Result first;
    lptest::search(pool, first, "o=test");
    // Moving the clock 2101 ahead idles the first connection past its limit, so the second search
    // drops it and connects again.
    vex_clock_advance(2101);
    Result second;
    lptest::search(pool, second, "o=test");
    // The clock is moved back so the offset does not carry into later tests.
    vex_clock_advance(-2101);
    EXPECT_EQ(second.code(), 0) << log.all();
    EXPECT_EQ(log.level_of("connection expired"), 6);
    EXPECT_EQ(server.connections(), 2);
}

TEST(LpoolExchange, CacheSharesResultsAndSeparatesQuestions)
{
    FaultServer server;
    FaultScript script;
    for (int i = 0; i < 6; ++i)
        script.read_message().reply([](int id) { return entry("uid=a,o=test", {{"cn", {"a"}}}, id) + done(0, id); });
    server.add(script.hold());
    LogCapture log;
    Pool pool(loopback(server.port()), &log);
    lpool_config c = pool.config();
    // A cache needs buckets, and each search must also ask for it through sconf.cache.
    c.cache_buckets = 997;
    pool.set(c);
    lpool_actconf sconf = c.sconf;
    sconf.cache = 1;
    Result a, b;
    lptest::search(pool, a, "o=Test", LPOOL_SCOPE_SUBTREE, "(uid=A)", nullptr, &sconf);
    lptest::search(pool, b, "O=TEST", LPOOL_SCOPE_SUBTREE, "(UID=a)", nullptr, &sconf);
    ASSERT_EQ(a.entries(), 1) << log.all();
    // Base and filter differ only in case, so the second search is served from the cache. Three
    // references exist: a, b and the cache's own.
    EXPECT_EQ(a.r, b.r);  // keys that differ only in case share a slot
    EXPECT_EQ(a.r->refcount.load(), 3);
    EXPECT_EQ(server.requests().size(), 1u);
    // Another scope or attribute list is another question.
    Result base, attrs;
    // A base-scope search and a search that names the attributes each miss the cache and reach the
    // server.
    lptest::search(pool, base, "o=test", LPOOL_SCOPE_BASE, "(uid=a)", nullptr, &sconf);
    const char *cn[] = {"cn", nullptr};
    lptest::search(pool, attrs, "o=test", LPOOL_SCOPE_SUBTREE, "(uid=a)", cn, &sconf);
    EXPECT_NE(base.r, a.r);
    EXPECT_NE(attrs.r, a.r);
    EXPECT_EQ(server.requests().size(), 3u);
    // Expired after its lifetime; an empty cache after setconfig.
    vex_clock_advance(901);
    Result later;
    lptest::search(pool, later, "o=test", LPOOL_SCOPE_SUBTREE, "(uid=a)", nullptr, &sconf);
    vex_clock_advance(-901);
    EXPECT_NE(later.r, a.r);
    EXPECT_EQ(server.requests().size(), 4u);
    EXPECT_EQ(a.r->refcount.load(), 2);  // the cache let go of it
    // Setting the configuration again empties the cache: the next search is sent, and later's
    // result is held only by later.
    pool.set(c);
    Result again;
    lptest::search(pool, again, "o=test", LPOOL_SCOPE_SUBTREE, "(uid=a)", nullptr, &sconf);
    EXPECT_EQ(server.requests().size(), 5u);
    EXPECT_EQ(later.r->refcount.load(), 1);
}

TEST(LpoolExchange, EmptyResultsAreNotCached)
{
    FaultServer server;
    FaultScript script;
    for (int i = 0; i < 2; ++i)
        script.read_message().reply([](int id) { return done(0, id); });
    server.add(script.hold());
    LogCapture log;
    Pool pool(loopback(server.port()), &log);
    lpool_config c = pool.config();
    // Results with no entries are not stored, so the repeated search reaches the server again.
    c.cache_buckets = 3;
    pool.set(c);
    lpool_actconf sconf = c.sconf;
    sconf.cache = 1;
    Result a, b;
    lptest::search(pool, a, "o=test", LPOOL_SCOPE_SUBTREE, "(uid=none)", nullptr, &sconf);
    lptest::search(pool, b, "o=test", LPOOL_SCOPE_SUBTREE, "(uid=none)", nullptr, &sconf);
    EXPECT_EQ(server.requests().size(), 2u);
}

TEST(LpoolExchange, UrlSearch)
{
    FaultServer server;
    server.add(FaultScript().read_message().reply([](int id) { return done(0, id); }).hold());
    LogCapture log;
    // The pool's own host is never used: the URL names the server to search.
    Pool pool("127.0.0.1:1", &log);
    // The URL gives base o=test, attributes cn and mail, scope one and the filter, so the request
    // must match the one built directly earlier.
    std::string url = "ldap://" + loopback(server.port()) + "/o=test?cn,mail?one?(uid=x)";
    Result r;
    r.pool = pool;
    int calls = 0;
    // The completion callback counts calls through its argument; a finished search runs it once.
    lpool_urlsearch(pool, &r.r, url.c_str(), -1, nullptr, nullptr, nullptr, [](void *n) { ++*static_cast<int *>(n); },
                    &calls);
    EXPECT_EQ(r.code(), 0) << log.all();
    EXPECT_EQ(calls, 1);
    ASSERT_EQ(server.requests().size(), 1u);
    unsigned char want[256];
    size_t len = 0;
    ldapasn_format(want, sizeof want, &len, "(d[seeddbfa])", 1, 0x63, "o=test", 1, 0, 32767, 20, 0, "(uid=x)",
                   "cn,mail");
    EXPECT_EQ(server.requests()[0], std::string(reinterpret_cast<char *>(want), len));

    struct Bad {
        const char *url;
        const char *line;
    } bad[] = {{"http://host/o=x", "Invalid LDAP URL 'http://host/o=x'"},
               {"ldap://h:65536/o=x", "warnings: port "},
               {"ldap://h:12x/o=x", "Invalid LDAP URL 'ldap://h:12x/o=x'"}};
    for (const Bad &b : bad) {
        Result none;
        lpool_urlsearch(pool, &none.r, b.url, -1, nullptr, nullptr, nullptr,
                        [](void *n) { ++*static_cast<int *>(n); }, &calls);
        EXPECT_EQ(none.r, nullptr) << b.url;
        EXPECT_GE(log.count(b.line), 1) << b.url << "\n" << log.all();
    }
    EXPECT_EQ(calls, 1);  // synchronous failures run no callback
}

TEST(LpoolExchange, EveryAllocationOfASearchMayFail)
{
    // Each run makes its own pool and searches twice through the cache:
    // whatever allocation fails, the search ends with its entry, with no
    // result, or with a result that says 90, and nothing is left behind.
    FaultServer server;
    FaultScript script;
    for (int i = 0; i < 2; ++i)
        script.read_message().reply([](int id) {
            return entry("uid=a,o=test", {{"cn", {"a"}}, {"mail", {"a@x", "b@x"}}}, id) +
                   entry("uid=b,o=test", {{"cn", {"b"}}}, id) + done(0, id);
        });
    server.add(script.hold());
    std::string hosts = loopback(server.port());
    auto runs = vextest::torture([&](vextest::TortureRun &run) {
        lpool_ctx *pool = nullptr;
        // Building the pool may itself fail under an injected allocation failure; that run counts
        // as good only if a failure was injected.
        if (lpool_new(&pool, hosts.c_str(), nullptr, nullptr, nullptr, run.cx()) != 0)
            return run.injected();
        lpool_config c{};
        lpool_getconfig(pool, &c, 1);
        // A small cache lets the second search be served from it, so cache paths are covered too.
        c.cache_buckets = 7;
        lpool_setconfig(pool, &c, 1);
        lpool_actconf sconf = c.sconf;
        sconf.cache = 1;
        const char *attrs[] = {"cn", "mail", nullptr};
        bool ok = true;
        for (int i = 0; i < 2; ++i) {
            lpool_result *r = nullptr;
            // Scope 2 is a subtree search; the allocator comes from run.cx(), which fails the
            // allocation chosen for this run.
            lpool_search(pool, &r, nullptr, "o=test", 2, "(cn=*)", attrs, &sconf, run.cx(), nullptr, nullptr, nullptr);
            int n = 0;
            int code = lpool_result_info(r, nullptr, nullptr, &n, nullptr, nullptr);
            // Only two outcomes pass: success with both entries, or code 90 when a failure was
            // injected.
            ok = ok && ((code == 0 && n == 2) || (run.injected() && code == 90));
            // Each result is released before the next round and the pool after both, so the leak
            // count covers everything the searches allocated.
            lpool_result_release(pool, r);
        }
        lpool_release(pool);
        return ok;
    });
    std::printf("allocation-failure runs: %ld, failures injected: %ld\n", runs.runs, runs.failures);
    // More than ten failures must be injected, so the runs reach into the search path itself, and
    // none may go wrong or leak.
    EXPECT_GT(runs.failures, 10);
    EXPECT_EQ(runs.bad, 0);
    EXPECT_EQ(runs.leaked, 0);
}
