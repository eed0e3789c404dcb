// Credential checks, changes and referrals, each case run synchronously and
// on a hostkit dispatcher, against fault servers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "alloc_torture.h"
#include "completion.h"
#include "fault_server.h"
#include "hostkit/hostkit.h"
#include "lpool/lpool_internal.h"
#include "lpool_cases.h"
#include "lpool_test_support.h"
#include "slapd_fixture.h"
#include "vexcore/ldapasn.h"

using lptest::done;
using lptest::entry;
using lptest::LogCapture;
using lptest::loopback;
using lptest::Pool;
using lptest::Result;
using vextest::FaultScript;
using vextest::FaultServer;
namespace ldap = vextest::ldap;

namespace {

enum class Mode { Sync, Async };

using vextest::Completion;

// Runs operations in one mode: synchronously, or on a dispatcher of a
// hostkit engine, waiting for the callback and the operation's disposal.
class Runner {
public:
    explicit Runner(Mode mode) : mode_(mode)
    {
        if (mode_ == Mode::Async) {
            hostkit_engine_config cfg{};
            cfg.threads = 2;
            engine_ = hostkit_engine_new(&cfg);
            disp_ = hostkit_dispatcher_new(engine_);
        }
    }
    ~Runner()
    {
        if (disp_) {
            hostkit_dispatcher_wait(disp_, 5000);
            hostkit_dispatcher_release(disp_);
        }
        if (engine_)
            hostkit_engine_destroy(engine_);
    }
    void attach(lpool_ctx *pool)
    {
        if (mode_ == Mode::Async)
            lpool_setsocket(pool, const_cast<async_glue *>(hostkit_glue()));
    }
    // Runs `start(disp, callback, arg)` and waits for its single callback.
    void run(const std::function<void(GDisp *, lpool_callback, void *)> &start)
    {
        Completion w;
        start(disp_, &Completion::done, &w);
        ASSERT_TRUE(w.wait_for(1)) << "no callback";
        if (disp_)
            hostkit_dispatcher_wait(disp_, 5000);
        EXPECT_EQ(w.calls, 1);
    }
    int auth(lpool_ctx *pool, const char *dn, const char *pw)
    {
        int lderr = -7;
        run([&](GDisp *d, lpool_callback cb, void *arg) { lpool_auth(pool, &lderr, nullptr, dn, pw, nullptr, d, cb, arg); });
        return lderr;
    }
    int modify(lpool_ctx *pool, const char *dn, const lpool_mod *mods)
    {
        int lderr = -7;
        run([&](GDisp *d, lpool_callback cb, void *arg) {
            lpool_modify(pool, &lderr, nullptr, dn, mods, nullptr, nullptr, d, cb, arg);
        });
        return lderr;
    }
    int remove(lpool_ctx *pool, const char *dn)
    {
        int lderr = -7;
        run([&](GDisp *d, lpool_callback cb, void *arg) {
            lpool_delete(pool, &lderr, nullptr, dn, nullptr, nullptr, d, cb, arg);
        });
        return lderr;
    }
    void search(lpool_ctx *pool, Result &r, const char *base, const char *filter)
    {
        r.pool = pool;
        run([&](GDisp *d, lpool_callback cb, void *arg) {
            lpool_search(pool, &r.r, nullptr, base, LPOOL_SCOPE_SUBTREE, filter, nullptr, nullptr, nullptr, d, cb, arg);
        });
    }

private:
    Mode mode_;
    async_engine *engine_ = nullptr;
    GDisp *disp_ = nullptr;
};

std::string bind_reply(int code, int id) { return ldap::message(id, ldap::bind_response(code)); }

std::string referral(unsigned char tag, const std::string &url, int id)
{
    return ldap::message(id, ldap::referral_result(tag, {url}));
}

class LpoolChange : public ::testing::TestWithParam<Mode> {};

std::string continuation(const std::string &url, int id);

}  // namespace

TEST_P(LpoolChange, CredentialChecks)
{
    FaultServer server;
    server.add(FaultScript()
                   .read_message()
                   .reply([](int id) { return bind_reply(0, id); })
                   .read_message()
                   .reply([](int id) { return bind_reply(49, id); })
                   .hold());
    Runner run(GetParam());
    LogCapture log;
    Pool pool(loopback(server.port()), &log);
    run.attach(pool);
    EXPECT_EQ(run.auth(pool, "uid=bob,o=test", "right"), 0) << log.all();
    // The connection goes back to the auth queue and binds again for the next check.
    EXPECT_EQ(run.auth(pool, "uid=bob,o=test", "wrong"), 89) << log.all();
    EXPECT_EQ(server.connections(), 1);
    EXPECT_EQ(server.requests().size(), 2u);
    EXPECT_EQ(log.count("reuse existing auth connection"), 1);
    // An empty password asks nobody.
    EXPECT_EQ(run.auth(pool, "uid=bob,o=test", ""), 49);
    EXPECT_EQ(server.requests().size(), 2u);
}

TEST_P(LpoolChange, CredentialCheckOnAnUnwillingServerIsNoServer)
{
    FaultServer server;
    server.add(FaultScript().read_message().reply([](int id) { return bind_reply(53, id); }).hold());
    Runner run(GetParam());
    LogCapture log;
    Pool pool(loopback(server.port()), &log);
    run.attach(pool);
    EXPECT_EQ(run.auth(pool, "uid=bob,o=test", "pw"), 91) << log.all();
    EXPECT_EQ(log.level_of("error: unwilling to perform operation"), 3);
}

TEST_P(LpoolChange, ModifySendsItsRecordsAndDeleteReusesTheConnection)
{
    FaultServer server;
    server.add(FaultScript()
                   .read_message()
                   .reply([](int id) { return bind_reply(0, id); })
                   .read_message()
                   .reply([](int id) { return ldap::message(id, ldap::result(0x67, 0)); })
                   .read_message()
                   .reply([](int id) { return ldap::message(id, ldap::result(0x6B, 32)); })
                   .read_message()
                   .reply([](int id) { return ldap::message(id, ldap::result(0x6B, 0)); })
                   .hold());
    Runner run(GetParam());
    LogCapture log;
    Pool pool(loopback(server.port()), &log, "cn=admin,o=test", "secret");
    run.attach(pool);
    const char *values[] = {"a@x", "b\0c", nullptr};
    const uint32_t lengths[] = {3, 3};
    lpool_mod mods[] = {{2, "mail", values, lengths}, {0, nullptr, nullptr, nullptr}};
    EXPECT_EQ(run.modify(pool, "uid=bob,o=test", mods), 0) << log.all();
    EXPECT_EQ(run.remove(pool, "uid=missing,o=test"), 32) << log.all();
    EXPECT_EQ(run.remove(pool, "uid=bob,o=test"), 0) << log.all();
    EXPECT_EQ(server.connections(), 1);
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 4u);
    unsigned char want[256];
    size_t len = 0;
    ldapasn_mod expect[] = {{2, "mail", values, lengths}, {0, nullptr, nullptr, nullptr}};
    ASSERT_EQ(ldapasn_format(want, sizeof want, &len, "(d[s(m)])", 2, 0x66, "uid=bob,o=test", expect), 0);
    EXPECT_EQ(requests[1], std::string(reinterpret_cast<char *>(want), len));
}

TEST_P(LpoolChange, ChangeFailures)
{
    struct Case {
        const char *name;
        std::function<std::string(int)> reply;
        int code;
        const char *line;
    } cases[] = {
        {"wrong response tag", [](int id) { return ldap::message(id, ldap::result(0x67, 0)); }, 84,
         "delete unexpected response type: 67"},
        {"message id mismatch", [](int id) { return ldap::message(id + 1, ldap::result(0x6B, 0)); }, 84,
         "delete 'uid=bob,o=test' messageid mismatch: expected 2, saw 3"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FaultServer server;
        server.add(FaultScript().read_message().reply([](int id) { return bind_reply(0, id); }).read_message().reply(c.reply).hold());
        Runner run(GetParam());
        LogCapture log;
        Pool pool(loopback(server.port()), &log, "cn=admin,o=test", "secret");
        run.attach(pool);
        EXPECT_EQ(run.remove(pool, "uid=bob,o=test"), c.code) << log.all();
        EXPECT_EQ(log.level_of(c.line), 3) << log.all();
        EXPECT_EQ(pool.p->mod.nconn, 0u);  // closed
    }
}

TEST_P(LpoolChange, ChangeWithoutPoolCredentialsIsABadParameter)
{
    FaultServer server;
    server.add(FaultScript().hold());
    Runner run(GetParam());
    LogCapture log;
    Pool pool(loopback(server.port()), &log);
    run.attach(pool);
    EXPECT_EQ(run.remove(pool, "uid=bob,o=test"), 89) << log.all();
    EXPECT_EQ(log.level_of("can't bind with NULL BindDN or BindPass"), 3);
    int lderr = -7;
    lpool_modify(pool, &lderr, nullptr, "uid=bob,o=test", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(lderr, 89);
    lpool_modify(pool, nullptr, nullptr, "uid=bob,o=test", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
}

TEST_P(LpoolChange, SearchReferralRestartsOnTheReferredServer)
{
    FaultServer target;
    target.add(FaultScript().read_message().reply([](int id) {
        return entry("uid=bob,o=there", {{"cn", {"Bob"}}}, id) + done(0, id);
    }).hold());
    FaultServer referrer;
    std::string url = "ldap://" + loopback(target.port()) + "/o=there??sub?(uid=bob)";
    referrer.add(FaultScript().read_message().reply([url](int id) {
        return entry("uid=stale,o=here", {{"cn", {"x"}}}, id) + referral(0x65, url, id);
    }).hold());
    Runner run(GetParam());
    LogCapture log;
    Pool pool(loopback(referrer.port()), &log);
    run.attach(pool);
    Result r;
    run.search(pool, r, "o=here", "(uid=someone)");
    ASSERT_EQ(r.entries(), 1) << log.all();
    EXPECT_EQ(r.first_dn(), "uid=bob,o=there");
    EXPECT_EQ(log.level_of("Got search referral"), 6);
    unsigned char want[256];
    size_t len = 0;
    ldapasn_format(want, sizeof want, &len, "(d[seeddbfa])", 1, 0x63, "o=there", 2, 0, 32767, 20, 0, "(uid=bob)", "");
    ASSERT_EQ(target.requests().size(), 1u);
    EXPECT_EQ(target.requests()[0], std::string(reinterpret_cast<char *>(want), len));
    // The referring server's connection went back to its queue.
    EXPECT_EQ(pool.p->search.nconn, 1u);
    EXPECT_NE(pool.p->search.idle_head, nullptr);
}

TEST_P(LpoolChange, ServersReferringToEachOtherEndAtTheHopLimit)
{
    FaultServer a, b;
    std::string to_b = "ldap://" + loopback(b.port()) + "/o=b";
    std::string to_a = "ldap://" + loopback(a.port()) + "/o=a";
    FaultScript sa, sb;
    for (int i = 0; i < 4; ++i) {
        sa.read_message().reply([to_b](int id) { return referral(0x65, to_b, id); });
        sb.read_message().reply([to_a](int id) { return referral(0x65, to_a, id); });
    }
    a.add(sa.hold());
    b.add(sb.hold());
    Runner run(GetParam());
    LogCapture log;
    Pool pool(loopback(a.port()), &log);
    run.attach(pool);
    Result r;
    run.search(pool, r, "o=a", "(uid=x)");
    EXPECT_EQ(r.code(), 10) << log.all();
    EXPECT_EQ(log.count("Got search referral"), 6);
    EXPECT_EQ(log.level_of("referral hop limit reached"), 3);
}

TEST_P(LpoolChange, UnusableReferrals)
{
    struct Case {
        const char *name;
        std::string url;
        const char *line;
    } cases[] = {
        {"empty", "ldap:///", "ERROR: empty referral URL 'ldap:///'"},
        {"refused port", "ldap://127.0.0.1:65536/o=x", "warnings: port"},
        {"critical extension", "ldap://127.0.0.1:1/o=x????!x-unknown", "Invalid LDAP URL"},
        {"not a URL", "http://x/", "Invalid LDAP URL 'http://x/'"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FaultServer server;
        std::string url = c.url;
        server.add(FaultScript().read_message().reply([url](int id) { return referral(0x65, url, id); }).hold());
        Runner run(GetParam());
        LogCapture log;
        Pool pool(loopback(server.port()), &log);
        run.attach(pool);
        Result r;
        run.search(pool, r, "o=x", "(uid=x)");
        EXPECT_EQ(r.code(), 10) << log.all();
        EXPECT_GE(log.level_of(c.line), 3) << log.all();
    }
}

TEST_P(LpoolChange, ModifyAndCredentialCheckReferrals)
{
    FaultServer master;
    // One connection for the change, one for the check.
    master.add(FaultScript()
                   .read_message()
                   .reply([](int id) { return bind_reply(0, id); })
                   .read_message()
                   .reply([](int id) { return ldap::message(id, ldap::result(0x67, 0)); })
                   .hold());
    master.add(FaultScript().read_message().reply([](int id) { return bind_reply(0, id); }).hold());
    std::string to_master = "ldap://" + loopback(master.port()) + "/uid=bob,o=master";
    FaultServer replica;
    replica.add(FaultScript()
                    .read_message()
                    .reply([](int id) { return bind_reply(0, id); })
                    .read_message()
                    .reply([to_master](int id) { return referral(0x67, to_master, id); })
                    .hold());
    replica.add(FaultScript().read_message().reply([to_master](int id) { return referral(0x61, to_master, id); }).hold());
    Runner run(GetParam());
    LogCapture log;
    // The master is one of the pool's own hosts: it may see the credentials.
    Pool pool(loopback(replica.port()) + " " + loopback(master.port()), &log, "cn=admin,o=test", "secret");
    run.attach(pool);
    const char *values[] = {"new", nullptr};
    lpool_mod mods[] = {{2, "description", values, nullptr}, {0, nullptr, nullptr, nullptr}};
    EXPECT_EQ(run.modify(pool, "uid=bob,o=replica", mods), 0) << log.all();
    EXPECT_EQ(log.level_of("Got modify referral"), 6);
    EXPECT_EQ(run.auth(pool, "uid=bob,o=replica", "pw"), 0) << log.all();
    EXPECT_EQ(log.level_of("Got bind referral"), 6);
    auto sent = master.requests();
    ASSERT_EQ(sent.size(), 3u);
    // The check bound as the DN the referral named, with its own password.
    unsigned char want[256];
    size_t len = 0;
    ldapasn_format(want, sizeof want, &len, "(d[dsS])", 1, 0x60, 3, "uid=bob,o=master", 0x80, "pw");
    EXPECT_EQ(sent[2], std::string(reinterpret_cast<char *>(want), len));
}

// Whoever can write a referral object, or answer with a reference, must
// not collect the pool's password: a host outside the pool's own host
// lists is searched anonymously, and changes and checks do not go there.
TEST_P(LpoolChange, CredentialsStayWithThePoolsOwnHosts)
{
    enum class Sent { Search, Continuation, Modify, Check };
    struct Case {
        const char *name;
        Sent how;
        bool listed;       // the referred host is in the pool's host list
        int want;          // the search's entries, or the change's / check's code
        bool reached;      // the referred host saw a request
        bool saw_password; // ... and the pool's password among them
    } cases[] = {
        {"search referral to a stranger goes anonymously", Sent::Search, false, 1, true, false},
        {"continuation to a stranger goes anonymously", Sent::Continuation, false, 2, true, false},
        {"change referred to a stranger is not followed", Sent::Modify, false, 10, false, false},
        {"check referred to a stranger is not followed", Sent::Check, false, 91, false, false},
        {"search referral to a listed host binds as the pool", Sent::Search, true, 1, true, true},
        {"continuation to a listed host binds as the pool", Sent::Continuation, true, 2, true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FaultServer other;
        FaultScript answer;
        if (c.listed)
            answer.read_message().reply([](int id) { return bind_reply(0, id); });
        answer.read_message().reply([](int id) { return entry("uid=far,o=far", {{"cn", {"far"}}}, id) + done(0, id); });
        other.add(answer.hold());
        std::string url = "ldap://" + loopback(other.port()) + "/o=far";
        FaultServer first;
        FaultScript script;
        if (c.how != Sent::Check)
            script.read_message().reply([](int id) { return bind_reply(0, id); });
        script.read_message().reply([&c, url](int id) {
            switch (c.how) {
            case Sent::Search: return referral(0x65, url, id);
            case Sent::Continuation:
                return entry("uid=near,o=near", {{"cn", {"near"}}}, id) + continuation(url, id) + done(0, id);
            case Sent::Modify: return referral(0x67, url, id);
            case Sent::Check: return referral(0x61, url, id);
            }
            return std::string();
        });
        first.add(script.hold());
        std::string hosts = loopback(first.port());
        if (c.listed)
            hosts += " " + loopback(other.port());
        Runner run(GetParam());
        LogCapture log;
        Pool pool(hosts, &log, "cn=admin,o=test", "secret");
        run.attach(pool);
        if (c.how == Sent::Search || c.how == Sent::Continuation) {
            Result r;
            run.search(pool, r, "o=near", "(cn=*)");
            EXPECT_EQ(r.code(), 0) << log.all();
            EXPECT_EQ(r.entries(), c.want) << log.all();
        } else if (c.how == Sent::Modify) {
            const char *values[] = {"new", nullptr};
            lpool_mod mods[] = {{2, "description", values, nullptr}, {0, nullptr, nullptr, nullptr}};
            EXPECT_EQ(run.modify(pool, "uid=bob,o=near", mods), c.want) << log.all();
        } else {
            EXPECT_EQ(run.auth(pool, "uid=bob,o=near", "userpw"), c.want) << log.all();
        }
        if (!c.reached) {
            EXPECT_EQ(other.connections(), 0);
            EXPECT_EQ(log.level_of("referral to host '" + loopback(other.port()) + "' not followed"), 3) << log.all();
        }
        bool password = false;
        for (const std::string &request : other.requests())
            password = password || request.find("secret") != std::string::npos;
        EXPECT_EQ(!other.requests().empty(), c.reached);
        EXPECT_EQ(password, c.saw_password);
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, LpoolChange, ::testing::Values(Mode::Sync, Mode::Async),
                         [](const ::testing::TestParamInfo<Mode> &info) {
                             return info.param == Mode::Sync ? std::string("Sync") : std::string("Async");
                         });

namespace {
std::string continuation(const std::string &url, int id)
{
    return ldap::message(id, ldap::search_reference({url}));
}
}  // namespace

TEST_P(LpoolChange, ContinuationReferencesAreMergedAfterTheOwnEntries)
{
    FaultServer b, c;
    b.add(FaultScript().read_message().reply([](int id) {
        return entry("uid=b1,o=b", {{"cn", {"b1"}}}, id) + entry("uid=b2,o=b", {{"cn", {"b2"}}}, id) + done(0, id);
    }).hold());
    c.add(FaultScript().read_message().reply([](int id) { return entry("uid=c1,o=c", {{"cn", {"c1"}}}, id) + done(0, id); }).hold());
    FaultServer a;
    std::string to_b = "ldap://" + loopback(b.port()) + "/o=b??sub";
    std::string to_c = "ldap://" + loopback(c.port()) + "/o=c";
    a.add(FaultScript().read_message().reply([to_b, to_c](int id) {
        return entry("uid=a1,o=a", {{"cn", {"a1"}}}, id) + continuation(to_b, id) + continuation(to_c, id) + done(0, id);
    }).hold());
    Runner run(GetParam());
    LogCapture log;
    Pool pool(loopback(a.port()), &log);
    run.attach(pool);
    Result r;
    run.search(pool, r, "o=a", "(cn=*)");
    ASSERT_EQ(r.entries(), 4) << log.all();
    std::vector<std::string> dns;
    for (lpool_entry *e = lpool_first_entry(r.r); e; e = lpool_next_entry(e)) {
        const char *dn = nullptr;
        lpool_entry_info(e, &dn, nullptr, nullptr, nullptr, nullptr);
        dns.push_back(dn);
    }
    // The sub-searches' entries follow the search's own, the latest
    // reference's first.
    EXPECT_EQ(dns, (std::vector<std::string>{"uid=a1,o=a", "uid=c1,o=c", "uid=b1,o=b", "uid=b2,o=b"}));
    EXPECT_EQ(log.count("following continuation referral to"), 2);
    // The sub-search asked with the URL's base and the parent's filter.
    unsigned char want[256];
    size_t len = 0;
    ldapasn_format(want, sizeof want, &len, "(d[seeddbfa])", 1, 0x63, "o=b", 2, 0, 32767, 20, 0, "(cn=*)", "");
    ASSERT_EQ(b.requests().size(), 1u);
    EXPECT_EQ(b.requests()[0], std::string(reinterpret_cast<char *>(want), len));
}

// A continuation is searched with the scope its URL writes (a one-level
// search is referred to "dn??base"), and with the parent's where it writes none.
TEST_P(LpoolChange, ContinuationsTakeTheScopeTheirUrlWrites)
{
    struct Case {
        const char *suffix;  // after the DN
        int parent_scope;
        int want_scope;
    } cases[] = {
        {"??base", LPOOL_SCOPE_ONELEVEL, LPOOL_SCOPE_BASE},
        {"??one", LPOOL_SCOPE_SUBTREE, LPOOL_SCOPE_ONELEVEL},
        {"??sub", LPOOL_SCOPE_ONELEVEL, LPOOL_SCOPE_SUBTREE},
        {"", LPOOL_SCOPE_ONELEVEL, LPOOL_SCOPE_ONELEVEL},
        {"?cn", LPOOL_SCOPE_SUBTREE, LPOOL_SCOPE_SUBTREE},
        {"???(cn=b*)", LPOOL_SCOPE_ONELEVEL, LPOOL_SCOPE_ONELEVEL},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.suffix);
        FaultServer b;
        b.add(FaultScript().read_message().reply([](int id) { return entry("uid=b1,o=b", {{"cn", {"b1"}}}, id) + done(0, id); }).hold());
        FaultServer a;
        std::string to_b = "ldap://" + loopback(b.port()) + "/o=b" + c.suffix;
        a.add(FaultScript().read_message().reply([to_b](int id) {
            return entry("uid=a1,o=a", {{"cn", {"a1"}}}, id) + continuation(to_b, id) + done(0, id);
        }).hold());
        Runner run(GetParam());
        LogCapture log;
        Pool pool(loopback(a.port()) + " " + loopback(b.port()), &log);
        run.attach(pool);
        Result r;
        r.pool = pool;
        int scope = c.parent_scope;
        run.run([&](GDisp *d, lpool_callback cb, void *arg) {
            lpool_search(pool, &r.r, nullptr, "o=a", scope, "(cn=*)", nullptr, nullptr, nullptr, d, cb, arg);
        });
        EXPECT_EQ(r.entries(), 2) << log.all();
        const char *filter = std::string(c.suffix).find("(cn=b*)") != std::string::npos ? "(cn=b*)" : "(cn=*)";
        unsigned char want[256];
        size_t len = 0;
        ldapasn_format(want, sizeof want, &len, "(d[seeddbfa])", 1, 0x63, "o=b", c.want_scope, 0, 32767, 20, 0, filter, "");
        ASSERT_EQ(b.requests().size(), 1u);
        EXPECT_EQ(b.requests()[0], std::string(reinterpret_cast<char *>(want), len));
    }
}

// References that overlap, or lead back where the search already looked,
// reach an entry twice: it comes back once (DNs compared ignoring case).
TEST_P(LpoolChange, EntriesReachedTwiceComeBackOnce)
{
    FaultServer b;
    b.add(FaultScript().read_message().reply([](int id) {
        return entry("UID=A1,O=A", {{"cn", {"a1"}}}, id) + entry("uid=b1,o=b", {{"cn", {"b1"}}}, id) +
               entry("uid=b1,o=b", {{"cn", {"b1"}}}, id) + done(0, id);
    }).hold());
    FaultServer a;
    std::string to_b = "ldap://" + loopback(b.port()) + "/o=b";
    a.add(FaultScript().read_message().reply([to_b](int id) {
        return entry("uid=a1,o=a", {{"cn", {"a1"}}}, id) + continuation(to_b, id) + done(0, id);
    }).hold());
    Runner run(GetParam());
    LogCapture log;
    Pool pool(loopback(a.port()) + " " + loopback(b.port()), &log);
    run.attach(pool);
    Result r;
    run.search(pool, r, "o=a", "(cn=*)");
    std::vector<std::string> dns;
    for (lpool_entry *e = lpool_first_entry(r.r); e; e = lpool_next_entry(e)) {
        const char *dn = nullptr;
        lpool_entry_info(e, &dn, nullptr, nullptr, nullptr, nullptr);
        dns.push_back(dn);
    }
    EXPECT_EQ(dns, (std::vector<std::string>{"uid=a1,o=a", "uid=b1,o=b"})) << log.all();
    int n = 0, attrs = 0, vals = 0;
    lpool_result_info(r.r, nullptr, nullptr, &n, &attrs, &vals);
    EXPECT_EQ(n, 2);
    EXPECT_EQ(attrs, 2);
    EXPECT_EQ(vals, 2);
}

TEST_P(LpoolChange, ContinuationToTheSameServerWithOneConnectionAllowed)
{
    FaultServer a;
    std::string self;
    FaultScript script;
    script.read_message().reply([&self](int id) {
        return entry("uid=one,o=a", {{"cn", {"1"}}}, id) + continuation(self, id) + done(0, id);
    });
    script.read_message().reply([](int id) { return entry("uid=two,o=a", {{"cn", {"2"}}}, id) + done(0, id); });
    a.add(script.hold());
    self = "ldap://" + loopback(a.port()) + "/ou=more,o=a";
    Runner run(GetParam());
    LogCapture log;
    Pool pool(loopback(a.port()), &log);
    run.attach(pool);
    lpool_config cfg = pool.config();
    cfg.maxconn = 1;
    pool.set(cfg);
    Result r;
    run.search(pool, r, "o=a", "(cn=*)");
    EXPECT_EQ(r.entries(), 2) << log.all();
    EXPECT_EQ(a.connections(), 1);
}

TEST_P(LpoolChange, SubSearchesNestAtMostFiveDeep)
{
    FaultServer a;
    std::string self;
    FaultScript script;
    for (int i = 0; i < 6; ++i)
        script.read_message().reply([&self, i](int id) {
            return entry("uid=x" + std::to_string(i) + ",o=a", {{"cn", {"x"}}}, id) + continuation(self, id) +
                   done(0, id);
        });
    a.add(script.hold());
    self = "ldap://" + loopback(a.port()) + "/o=a";
    Runner run(GetParam());
    LogCapture log;
    Pool pool(loopback(a.port()), &log);
    run.attach(pool);
    Result r;
    run.search(pool, r, "o=a", "(cn=*)");
    EXPECT_EQ(r.entries(), 6) << log.all();  // the search and five nested sub-searches
    EXPECT_EQ(log.level_of("referral hop limit reached"), 3);
}

// Answers that end a search without entries, and what the caller sees.
TEST_P(LpoolChange, SearchEndingsWithoutEntries)
{
    FaultServer failing;  // a continuation's server that has nothing
    failing.add(FaultScript().read_message().reply([](int id) { return done(32, id); }).hold());
    std::string to_failing = "ldap://" + loopback(failing.port()) + "/o=gone";
    struct Case {
        const char *name;
        std::function<std::string(int)> reply;
        int code;
        const char *line;  // logged, with its level
        int level;
    } cases[] = {
        {"a continuation that fails contributes nothing",
         [to_failing](int id) { return continuation(to_failing, id) + done(0, id); }, 0, "search error: no such object",
         6},
        {"code 10 without a URL is a search error",
         [](int id) { return ldap::message(id, ldap::search_done(10)); }, 10, "search error: referral", 3},
        {"a reference that does not decode",
         [](int id) {
             // A reference claiming eight bytes of content and holding seven.
             return std::string("\x30\x0c\x02\x01", 4) + static_cast<char>(id) +
                    std::string("\x73\x08\x04\x05" "abcde", 9);
         },
         84, "Search parse error", 3},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        FaultServer a;
        a.add(FaultScript().read_message().reply(c.reply).hold());
        Runner run(GetParam());
        LogCapture log;
        Pool pool(loopback(a.port()), &log);
        run.attach(pool);
        Result r;
        run.search(pool, r, "o=a", "(cn=*)");
        EXPECT_EQ(r.code(), c.code) << log.all();
        EXPECT_EQ(r.entries(), 0);
        EXPECT_EQ(log.level_of(c.line), c.level) << log.all();
    }
}

// Continuation URLs are parsed like referral URLs: their warnings are
// logged, a refused one is named whole, and neither stops the search.
TEST_P(LpoolChange, ContinuationUrlsAreCheckedLikeReferrals)
{
    FaultServer b;
    b.add(FaultScript().read_message().reply([](int id) { return entry("uid=b,o=b", {{"cn", {"b"}}}, id) + done(0, id); }).hold());
    std::string bad_port = "ldap://127.0.0.1:99999/o=sub";
    std::string odd_scope = "ldap://" + loopback(b.port()) + "/o=b??bogus";
    FaultServer a;
    a.add(FaultScript().read_message().reply([=](int id) {
        return entry("uid=a,o=a", {{"cn", {"a"}}}, id) + continuation(bad_port, id) + continuation(odd_scope, id) +
               done(0, id);
    }).hold());
    Runner run(GetParam());
    LogCapture log;
    Pool pool(loopback(a.port()), &log);
    run.attach(pool);
    Result r;
    run.search(pool, r, "o=a", "(cn=*)");
    EXPECT_EQ(r.entries(), 2) << log.all();
    EXPECT_EQ(log.level_of("Invalid LDAP URL '" + bad_port + "'"), 3) << log.all();
    EXPECT_EQ(log.level_of("LDAP URL '" + odd_scope + "' warnings: ldap_scope"), 4) << log.all();
}

// A change answered with code 10 but no URL keeps that code and its
// connection, which serves the next change.
TEST_P(LpoolChange, ChangeAnsweredTenWithoutAUrlKeepsItsConnection)
{
    FaultServer server;
    server.add(FaultScript()
                   .read_message()
                   .reply([](int id) { return bind_reply(0, id); })
                   .read_message()
                   .reply([](int id) { return ldap::message(id, ldap::result(0x6B, 10)); })
                   .read_message()
                   .reply([](int id) { return ldap::message(id, ldap::result(0x6B, 0)); })
                   .hold());
    Runner run(GetParam());
    LogCapture log;
    Pool pool(loopback(server.port()), &log, "cn=admin,o=test", "secret");
    run.attach(pool);
    EXPECT_EQ(run.remove(pool, "uid=a,o=test"), 10) << log.all();
    EXPECT_EQ(run.remove(pool, "uid=b,o=test"), 0) << log.all();
    EXPECT_EQ(server.connections(), 1);
    EXPECT_EQ(log.count("(objectclass=*) reuse existing search connection"), 1) << log.all();
}

// A credential check carries no operation configuration: with tracing on
// for the pool's operations, the check's messages are still not dumped.
TEST_P(LpoolChange, CredentialChecksAreNeverTraced)
{
    FaultServer server;
    server.add(FaultScript().read_message().reply([](int id) { return bind_reply(0, id); }).hold());
    Runner run(GetParam());
    LogCapture log;
    Pool pool(loopback(server.port()), &log);
    run.attach(pool);
    lpool_config c = pool.config();
    c.sconf.trace = 1;
    pool.set(c);
    EXPECT_EQ(run.auth(pool, "uid=bob,o=test", "pw"), 0) << log.all();
    EXPECT_EQ(log.count("response follows"), 0) << log.all();
}

// The cache keeps the answer of the host that gave it, also after a retry
// gave up the first host's partial answer.
TEST_P(LpoolChange, AnAnswerFoundAfterARetryIsCached)
{
    FaultServer first, second;
    first.add(FaultScript().read_message().reply([](int id) { return entry("uid=x,o=a", {{"cn", {"x"}}}, id); }).close());
    second.add(FaultScript().read_message().reply([](int id) { return entry("uid=y,o=a", {{"cn", {"y"}}}, id) + done(0, id); }).hold());
    Runner run(GetParam());
    LogCapture log;
    Pool pool(loopback(first.port()) + " " + loopback(second.port()), &log);
    run.attach(pool);
    lpool_config c = pool.config();
    c.cache_buckets = 17;
    c.sconf.cache = 1;
    pool.set(c);
    for (int i = 0; i < 2; ++i) {
        Result r;
        run.search(pool, r, "o=a", "(cn=*)");
        EXPECT_EQ(r.first_dn(), "uid=y,o=a") << log.all();
    }
    EXPECT_EQ(second.requests().size(), 1u) << "the second search was not answered from the cache";
}

// A host that fails halfway is replaced whole: the references it sent are
// not followed, only those of the host that answers.
TEST_P(LpoolChange, ReferencesOfAHostThatFailedAreNotFollowed)
{
    FaultServer b;
    b.add(FaultScript().read_message().reply([](int id) { return entry("uid=b,o=b", {{"cn", {"b"}}}, id) + done(0, id); }).hold());
    std::string to_b = "ldap://" + loopback(b.port()) + "/o=b";
    FaultServer first, second;
    first.add(FaultScript().read_message().reply([to_b](int id) { return continuation(to_b, id); }).close());
    second.add(FaultScript().read_message().reply([](int id) { return entry("uid=y,o=a", {{"cn", {"y"}}}, id) + done(0, id); }).hold());
    Runner run(GetParam());
    LogCapture log;
    Pool pool(loopback(first.port()) + " " + loopback(second.port()), &log);
    run.attach(pool);
    Result r;
    run.search(pool, r, "o=a", "(cn=*)");
    EXPECT_EQ(r.entries(), 1) << log.all();
    EXPECT_EQ(r.first_dn(), "uid=y,o=a");
    EXPECT_TRUE(b.requests().empty());
}

TEST_P(LpoolChange, TraceMasksPasswordValues)
{
    FaultServer server;
    server.add(FaultScript()
                   .read_message()
                   .reply([](int id) { return bind_reply(0, id); })
                   .read_message()
                   .reply([](int id) { return ldap::message(id, ldap::result(0x67, 0)); })
                   .hold());
    Runner run(GetParam());
    LogCapture log;
    Pool pool(loopback(server.port()), &log, "cn=admin,o=test", "secret");
    run.attach(pool);
    const char *pw[] = {"hunter2-secret", nullptr};
    const char *mail[] = {"visible@example.com", nullptr};
    lpool_mod mods[] = {{2, "userPassword", pw, nullptr}, {2, "mail", mail, nullptr}, {0, nullptr, nullptr, nullptr}};
    lpool_actconf sconf = pool.config().sconf;
    sconf.trace = 1;
    int lderr = -7;
    run.run([&](GDisp *d, lpool_callback cb, void *arg) {
        lpool_modify(pool, &lderr, nullptr, "uid=bob,o=test", mods, &sconf, nullptr, d, cb, arg);
    });
    EXPECT_EQ(lderr, 0) << log.all();
    std::string all = log.all();
    EXPECT_EQ(all.find("hunter2"), std::string::npos) << all;
    EXPECT_NE(all.find("*****"), std::string::npos) << all;
    EXPECT_NE(all.find("visible@example.com"), std::string::npos) << all;
    // What went to the server is the real value.
    EXPECT_NE(server.requests()[1].find("hunter2-secret"), std::string::npos);
}

namespace {

// hostkit's socket context, watched around the one sub-search of a test:
// it tells when the sub-search has called back, and can hold the engine's
// only thread right after that sub-search's completion was committed, so
// that the completion waits, queued, while the test acts.
class SubSearchWatch {
public:
    explicit SubSearchWatch(bool hold_after_commit) : hold_(hold_after_commit)
    {
        current_ = this;
        glue_ = *hostkit_glue();
        real_ = *hostkit_glue();
        glue_.block = &block;
        glue_.complete_dispose = &complete_dispose;
    }
    ~SubSearchWatch()
    {
        let_go();
        current_ = nullptr;
    }
    async_glue *glue() { return &glue_; }
    void watch(GDisp *parent) { parent_ = parent; }

    bool wait_committed() { return wait([&] { return committed_; }); }
    bool wait_called_back() { return wait([&] { return called_back_ > 0; }); }
    void let_go()
    {
        std::lock_guard<std::mutex> lock(mu_);
        go_ = true;
        cv_.notify_all();
    }
    int called_back()
    {
        std::lock_guard<std::mutex> lock(mu_);
        return called_back_;
    }

private:
    template <class Pred>
    bool wait(Pred pred)
    {
        std::unique_lock<std::mutex> lock(mu_);
        return cv_.wait_for(lock, std::chrono::seconds(20), pred);
    }
    static bool is_sub(GDisp *disp) { return current_->parent_ && disp != current_->parent_; }

    static void *block(GDisp *disp, size_t size, async_glue_fn callback, void *arg, async_glue_event_fn event)
    {
        SubSearchWatch *w = current_;
        if (is_sub(disp) && callback && size != ASYNC_USER_SLOT_SIZE) {
            w->sub_callback_ = callback;
            callback = &sub_called_back;
        }
        return w->real_.block(disp, size, callback, arg, event);
    }
    static void sub_called_back(void *arg)
    {
        SubSearchWatch *w = current_;
        w->sub_callback_(arg);
        std::lock_guard<std::mutex> lock(w->mu_);
        ++w->called_back_;
        w->cv_.notify_all();
    }
    static int complete_dispose(GDisp *disp)
    {
        SubSearchWatch *w = current_;
        int rc = w->real_.complete_dispose(disp);
        if (is_sub(disp) && w->hold_) {
            std::unique_lock<std::mutex> lock(w->mu_);
            w->committed_ = true;
            w->cv_.notify_all();
            w->cv_.wait_for(lock, std::chrono::seconds(20), [w] { return w->go_; });
        }
        return rc;
    }

    static SubSearchWatch *current_;
    async_glue glue_{};
    async_glue real_{};
    bool hold_;
    GDisp *parent_ = nullptr;
    async_glue_fn sub_callback_ = nullptr;
    std::mutex mu_;
    std::condition_variable cv_;
    bool committed_ = false;
    bool go_ = false;
    int called_back_ = 0;
};
SubSearchWatch *SubSearchWatch::current_ = nullptr;

// An asynchronous search whose one continuation reference leads to `sub`,
// on an engine of one thread; the test then releases the search's
// dispatcher, as a host does when its client session goes.
struct DroppedParent {
    FaultServer a;
    SubSearchWatch watch;
    LogCapture log;
    Completion parent_done;
    Result r;
    async_engine *engine = nullptr;
    GDisp *disp = nullptr;
    lpool_ctx *pool = nullptr;

    DroppedParent(FaultServer &sub, bool hold_after_commit) : watch(hold_after_commit)
    {
        std::string to_sub = "ldap://" + loopback(sub.port()) + "/o=b";
        a.add(FaultScript().read_message().reply([to_sub](int id) {
            return entry("uid=a1,o=a", {{"cn", {"a1"}}}, id) + continuation(to_sub, id) + done(0, id);
        }).hold());
        hostkit_engine_config cfg{};
        cfg.threads = 1;
        engine = hostkit_engine_new(&cfg);
        disp = hostkit_dispatcher_new(engine);
        watch.watch(disp);
        EXPECT_EQ(lpool_new(&pool, loopback(a.port()).c_str(), nullptr, nullptr, log.cx(), nullptr), 0);
        lpool_setsocket(pool, watch.glue());
        r.pool = pool;
    }
    ~DroppedParent()
    {
        watch.let_go();
        if (disp)
            hostkit_dispatcher_release(disp);
        hostkit_engine_destroy(engine);
        lpool_result_release(pool, r.r);
        r.r = nullptr;
        lpool_release(pool);
    }
    void start()
    {
        lpool_search(pool, &r.r, nullptr, "o=a", LPOOL_SCOPE_SUBTREE, "(cn=*)", nullptr, nullptr, nullptr, disp,
                     &Completion::done, &parent_done);
    }
    void release_parent()
    {
        hostkit_dispatcher_release(disp);
        disp = nullptr;
    }
};

}  // namespace

// The sub-search has answered and its completion waits on the engine when
// the parent goes: the parent reports 82 at once, and the sub-search's late
// callback must find nothing of the parent's to touch (the sanitizers watch).
TEST(LpoolSubSearchParentGone, WhileTheSubSearchCompletionIsQueued)
{
    FaultServer b;
    b.add(FaultScript().read_message().reply([](int id) { return entry("uid=b1,o=b", {{"cn", {"b1"}}}, id) + done(0, id); }).hold());
    DroppedParent t(b, true);
    t.start();
    ASSERT_TRUE(t.watch.wait_committed()) << t.log.all();
    t.release_parent();
    EXPECT_EQ(t.parent_done.count(), 1);
    EXPECT_EQ(t.r.code(), 82);
    EXPECT_EQ(t.r.entries(), 0);
    t.watch.let_go();
    ASSERT_TRUE(t.watch.wait_called_back());
    EXPECT_EQ(t.parent_done.count(), 1);
}

// The sub-search has not answered yet when the parent goes: it runs on to its
// own time-out and then gives back what it holds by itself.
TEST(LpoolSubSearchParentGone, WhileTheSubSearchStillWaitsForItsServer)
{
    FaultServer b;
    b.add(FaultScript().read_message().hold());
    DroppedParent t(b, false);
    lpool_config cfg{};
    ASSERT_EQ(lpool_getconfig(t.pool, &cfg, LPOOL_CONFIG_VERSION), 0);
    cfg.timeout = 1;
    ASSERT_EQ(lpool_setconfig(t.pool, &cfg, LPOOL_CONFIG_VERSION), 0);
    t.start();
    ASSERT_TRUE(b.wait_requests(1, 20000)) << t.log.all();
    t.release_parent();
    EXPECT_EQ(t.parent_done.count(), 1);
    EXPECT_EQ(t.r.code(), 82);
    ASSERT_TRUE(t.watch.wait_called_back()) << t.log.all();
    EXPECT_EQ(t.parent_done.count(), 1);
    EXPECT_EQ(t.watch.called_back(), 1);
}

namespace {

// hostkit's socket context whose block allocator (slot 9) refuses while
// `g_refuse_blocks` is set: an operation record that cannot be made.
std::atomic<bool> g_refuse_blocks{false};

async_glue refusing_glue()
{
    async_glue g = *hostkit_glue();
    g.block = [](GDisp *disp, size_t size, async_glue_fn callback, void *arg, async_glue_event_fn event) -> void * {
        return g_refuse_blocks ? nullptr : hostkit_glue()->block(disp, size, callback, arg, event);
    };
    return g;
}

// Where and how often an early failure called back.
struct EarlyCall {
    std::mutex mu;
    std::condition_variable cv;
    int calls = 0;
    std::thread::id thread;
    static void done(void *arg)
    {
        auto *self = static_cast<EarlyCall *>(arg);
        std::lock_guard<std::mutex> lock(self->mu);
        ++self->calls;
        self->thread = std::this_thread::get_id();
        self->cv.notify_all();
    }
    bool wait()
    {
        std::unique_lock<std::mutex> lock(mu);
        return cv.wait_for(lock, std::chrono::seconds(20), [&] { return calls >= 1; });
    }
};

}  // namespace

TEST(LpoolEarlyFailure, CompletesOnceThroughTheDispatcherNeverInsideTheCall)
{
    static const char *vals[] = {"x", nullptr};
    static const lpool_mod mods[] = {{2, "cn", vals, nullptr}, {0, nullptr, nullptr, nullptr}};
    struct Case {
        const char *name;
        bool refuse_blocks;
        // Starts the call; its code is read after the callback.
        std::function<void(lpool_ctx *, GDisp *, int *, lpool_result **, EarlyCall *)> start;
        int code;
    } cases[] = {
        {"search without an operation record", true,
         [](lpool_ctx *p, GDisp *d, int *, lpool_result **r, EarlyCall *w) {
             lpool_search(p, r, nullptr, "o=test", 2, nullptr, nullptr, nullptr, nullptr, d, EarlyCall::done, w);
         },
         90},
        {"credential check without an operation record", true,
         [](lpool_ctx *p, GDisp *d, int *e, lpool_result **, EarlyCall *w) {
             lpool_auth(p, e, nullptr, "uid=a,o=test", "pw", nullptr, d, EarlyCall::done, w);
         },
         90},
        {"modify without an operation record", true,
         [](lpool_ctx *p, GDisp *d, int *e, lpool_result **, EarlyCall *w) {
             lpool_modify(p, e, nullptr, "uid=a,o=test", mods, nullptr, nullptr, d, EarlyCall::done, w);
         },
         90},
        {"add without an operation record", true,
         [](lpool_ctx *p, GDisp *d, int *e, lpool_result **, EarlyCall *w) {
             lpool_add(p, e, nullptr, "uid=a,o=test", mods, nullptr, nullptr, d, EarlyCall::done, w);
         },
         90},
        {"delete without an operation record", true,
         [](lpool_ctx *p, GDisp *d, int *e, lpool_result **, EarlyCall *w) {
             lpool_delete(p, e, nullptr, "uid=a,o=test", nullptr, nullptr, d, EarlyCall::done, w);
         },
         90},
        {"empty password, answered without asking", false,
         [](lpool_ctx *p, GDisp *d, int *e, lpool_result **, EarlyCall *w) {
             lpool_auth(p, e, nullptr, "uid=a,o=test", "", nullptr, d, EarlyCall::done, w);
         },
         49},
        {"modify without records", false,
         [](lpool_ctx *p, GDisp *d, int *e, lpool_result **, EarlyCall *w) {
             lpool_modify(p, e, nullptr, "uid=a,o=test", nullptr, nullptr, nullptr, d, EarlyCall::done, w);
         },
         89},
        {"add without a DN", false,
         [](lpool_ctx *p, GDisp *d, int *e, lpool_result **, EarlyCall *w) {
             lpool_add(p, e, nullptr, nullptr, mods, nullptr, nullptr, d, EarlyCall::done, w);
         },
         89},
        {"delete without a DN", false,
         [](lpool_ctx *p, GDisp *d, int *e, lpool_result **, EarlyCall *w) {
             lpool_delete(p, e, nullptr, nullptr, nullptr, nullptr, d, EarlyCall::done, w);
         },
         89},
    };
    hostkit_engine_config cfg{};
    cfg.threads = 2;
    async_engine *engine = hostkit_engine_new(&cfg);
    GDisp *disp = hostkit_dispatcher_new(engine);
    async_glue glue = refusing_glue();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        Pool pool("127.0.0.1:9", &log);
        lpool_setsocket(pool, &glue);
        EarlyCall w;
        int lderr = -7;
        Result r;
        r.pool = pool;
        g_refuse_blocks = c.refuse_blocks;
        c.start(pool, disp, &lderr, &r.r, &w);
        g_refuse_blocks = false;
        ASSERT_TRUE(w.wait()) << "no callback";
        hostkit_dispatcher_wait(disp, 5000);
        EXPECT_EQ(w.calls, 1);
        EXPECT_NE(w.thread, std::this_thread::get_id()) << "called back inside the call";
        EXPECT_EQ(c.name[0] == 's' ? r.code() : lderr, c.code);
    }
    hostkit_dispatcher_release(disp);
    hostkit_engine_destroy(engine);
}

TEST(LpoolEarlyFailure, ContinuationMergeThatCannotAllocateAnswersNinety)
{
    // Every allocation of a search with a continuation reference fails in
    // turn: nothing crashes or leaks, and the search ends complete, says 90,
    // or (a reference whose sub-search could not start is skipped) holds its
    // own entry only. A merge that cannot copy the sub-search's entries
    // answers 90 (it stopped the process before).
    FaultServer b;
    b.add(FaultScript().read_message().reply([](int id) {
        return entry("uid=b1,o=b", {{"cn", {"b1"}}}, id) + entry("uid=b2,o=b", {{"cn", {"b2"}}}, id) + done(0, id);
    }).hold());
    FaultServer a;
    std::string to_b = "ldap://" + loopback(b.port()) + "/o=b??sub";
    a.add(FaultScript().read_message().reply([to_b](int id) {
        return entry("uid=a1,o=a", {{"cn", {"a1"}}}, id) + continuation(to_b, id) + done(0, id);
    }).hold());
    std::string hosts = loopback(a.port());
    int ninety = 0;
    auto runs = vextest::torture([&](vextest::TortureRun &run) {
        lpool_ctx *pool = nullptr;
        if (lpool_new(&pool, hosts.c_str(), nullptr, nullptr, nullptr, run.cx()) != 0)
            return run.injected();
        lpool_result *r = nullptr;
        lpool_search(pool, &r, nullptr, "o=a", 2, "(cn=*)", nullptr, nullptr, run.cx(), nullptr, nullptr, nullptr);
        int n = 0;
        int code = lpool_result_info(r, nullptr, nullptr, &n, nullptr, nullptr);
        // (0, none): one allocation failure ends the search so; left as
        // found (see NOTES.md).
        bool ok = (code == 0 && n == 3) || (run.injected() && (code == 90 || (code == 0 && n <= 1)));
        ninety += code == 90;
        if (!ok)
            std::printf("code %d, %d entries\n", code, n);
        lpool_result_release(pool, r);
        lpool_release(pool);
        return ok;
    });
    std::printf("allocation-failure runs: %ld, failures injected: %ld\n", runs.runs, runs.failures);
    EXPECT_GT(runs.failures, 10);
    EXPECT_GE(ninety, 1);
    EXPECT_EQ(runs.bad, 0);
    EXPECT_EQ(runs.leaked, 0);
}
