// The table of exchange failures, run synchronously by the exchange suite
// (natively and under Wine) and asynchronously by the asynchronous suite.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "fault_server.h"
#include "lpool_test_support.h"

namespace lptest {

using vextest::FaultScript;
namespace ldapmsg = vextest::ldap;

inline std::string entry(const std::string &dn,
                         const std::vector<std::pair<std::string, std::vector<std::string>>> &attrs, int id)
{
    return ldapmsg::message(id, ldapmsg::search_entry(dn, attrs));
}

inline std::string done(int code, int id) { return ldapmsg::message(id, ldapmsg::search_done(code)); }

inline std::string loopback(int port) { return "127.0.0.1:" + std::to_string(port); }

// One row of the failure table: a server script, the result code the search must end with, and a
// log fragment that must appear at the given level.
struct FailureCase {
    const char *name;
    // A factory rather than a script, so each run builds a fresh FaultScript for its own server.
    std::function<FaultScript()> script;
    int code;
    const char *line;  // a part of the line that must be logged
    int level;
    // Used only for asynchronous runs, and then instead of `line` when set; ServerNeverAnswers
    // expects "timeout received" there.
    const char *async_line = nullptr;  // where the asynchronous run logs otherwise
};

// Takes only the message id, so it can be passed straight to `reply`, which calls it with the id
// of the request read.
inline std::string big_entry(int id)
{
    // One entry whose single value is 5000 bytes long, then a done with code 4.
    return entry("uid=big,o=test", {{"description", {std::string(5000, 'v')}}}, id) + done(4, id);
}

inline const std::vector<FailureCase> &failure_cases()
{
    namespace ldap = vextest::ldap;
    // Built once on first call; the returned reference stays valid for the parameter generator and
    // every test that reads it.
    static const std::vector<FailureCase> cases = {

        FailureCase{"HeaderDoesNotParse",
                    [] { return FaultScript().read_message().send(std::string("\x31\x0c\x02\x01\x01\x65\x07\x0a\x01\x00\x04\x00\x04\x00", 14)).hold(); },
                    84, "response header didn't parse", 3},
        FailureCase{"MessageIdMismatch",
                    [] { return FaultScript().read_message().reply([](int id) { return done(0, id + 1); }).hold(); },
                    84, "Search '(uid=x)' messageid mismatch: expected 1, saw 2", 3},
        FailureCase{"DoneWithSizeLimitAfterEntries",
                    [] {
                        return FaultScript().read_message().reply([](int id) {
                            return entry("uid=a,o=test", {{"cn", {"a"}}}, id) + entry("uid=b,o=test", {{"cn", {"b"}}}, id) +
                                   entry("uid=c,o=test", {{"cn", {"c"}}}, id) + done(4, id);
                        }).hold();
                    },
                    4, "search error: size limit exceeded", 3},
        FailureCase{"NoSuchObjectIsInformational",
                    [] { return FaultScript().read_message().reply([](int id) { return done(32, id); }).hold(); },
                    32, "search error: no such object", 6},
        FailureCase{"LargeResponseInSmallPieces",
                    [] { return FaultScript().read_message().reply(big_entry).hold(); }, 4,
                    "search error: size limit exceeded", 3},
        FailureCase{"PeerClosesMidResponse",
                    [] {
                        // The id is written as 1 because no reply callback supplies it here; the
                        // first search carries id 1, as the MessageIdMismatch row expects.
                        return FaultScript().read_message().send_truncated(
                            entry("uid=a,o=test", {{"cn", {"a"}}}, 1) + done(0, 1), 30);
                    },
                    91, "read failed with ASock error", 3},
        FailureCase{"ShortFirstReadThenClose",
                    [] { return FaultScript().read_message().send_truncated(done(0, 1), 5); }, 91,
                    "read result too short: 5", 3},
        FailureCase{"AnnouncedThreeGigabytes",
                    [] {
                        // The explicit length keeps the embedded zero bytes that a C-string
                        // constructor would stop at.
                        return FaultScript().read_message().send(std::string("\x30\x84\xc0\x00\x00\x00\x02\x01\x01\x64\x00\x00", 12)).hold();
                    },
                    84, "response header didn't parse", 3},
        FailureCase{"ServerNeverAnswers", [] { return FaultScript().read_message().hold(); }, 85,
                    "read failed with ASock error", 3, "timeout received"},
        FailureCase{"UnexpectedResponseType",
                    [] { return FaultScript().read_message().reply([](int id) { return ldap::message(id, ldap::result(0x67, 0)); }).hold(); },
                    84, "search unexpected response type: 67", 3},
        FailureCase{"UndecodableDone",
                    [] { return FaultScript().read_message().reply([](int id) { return ldap::message(id, ldap::tlv(0x65, std::string("\x0a\x01\x00\x04\x05" "abc", 8))); }).hold(); },
                    84, "Search parse error", 3}
    };
    return cases;
}

// Supplies each parameterised test's name suffix, so every row's name must be unique and usable as
// a test name.
inline std::string failure_case_name(const ::testing::TestParamInfo<FailureCase> &info)
{
    return info.param.name;
}

// One search on a pool of its own against the case's script, made by
// `search` (synchronously or asynchronously); the code, no entries, and the
// line at its level.
inline void check_failure_case(const FailureCase &c,
                               const std::function<void(lpool_ctx *, Result &, const char *)> &search,
                               bool async = false)
{
    // Each case gets its own server and pool, so no connection or log line carries over between
    // rows.
    vextest::FaultServer server;
    server.add(c.script());
    LogCapture log;
    Pool pool(loopback(server.port()), &log);
    lpool_config cfg = pool.config();
    // Bounds how long the case whose server never answers waits before the pool gives up.
    cfg.timeout = 2;
    pool.set(cfg);
    Result r;
    // `search` decides whether the call runs synchronously or asynchronously and must return only
    // once `r` holds the outcome.
    search(pool, r, "(uid=x)");
    // The whole log is printed on mismatch to show which step failed.
    EXPECT_EQ(r.code(), c.code) << log.all();
    EXPECT_EQ(r.entries(), 0);
    // For an asynchronous run of ServerNeverAnswers this picks "timeout received"; every other row
    // checks `line`.
    const char *line = async && c.async_line ? c.async_line : c.line;
    EXPECT_EQ(log.level_of(line), c.level) << log.all();
}

}  // namespace lptest
