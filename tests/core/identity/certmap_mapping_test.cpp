// Certificates mapped to users against the private slapd: one table of cases
// run through the host client, the synchronous pool and the asynchronous
// pool (hostkit's socket context), with the same answers, messages and
// callbacks each way; then the searches each step makes, the codes of an
// outage, certificate duplicates and allocation failures.
#include <gtest/gtest.h>
#include <ldap.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>

#include "alloc_torture.h"
#include "certmap_files.h"
#include "certmap_fixture.h"
#include "completion.h"
#include "log_capture.h"
#include "vexcore/certmap.h"
#include "vexcore/dmap.h"
#include "vexcore/lpool.h"

namespace {

using certmaptest::Certificates;
using certmaptest::directory;
using certmaptest::RecordingClient;
using certmaptest::SearchRecord;
using certmaptest::TempDir;

enum class Mode { client, pool, async_pool };

using vextest::Completion;

// Log lines may come from the engine's threads.
struct SharedLog {
    // The logcx is the first member because record() casts the logcx pointer it receives back to
    // the whole SharedLog.
    logcx base{&SharedLog::record};
    std::mutex mu;
    vextest::CapturedLog lines;

    // The lock is needed because the engine's threads may log while the test thread reads or
    // clears the lines.
    static void record(logcx *cx, int level, const char *format, va_list args)
    {
        auto *self = reinterpret_cast<SharedLog *>(cx);
        std::lock_guard<std::mutex> lock(self->mu);
        vextest::CapturedLog::record(self->lines.cx(), level, format, args);
    }
    // Joins only the LOGCX_ERR lines, in the order they came. With no error line it returns "",
    // which is what the cases without a message expect.
    std::string errors()
    {
        std::lock_guard<std::mutex> lock(mu);
        std::string all;
        for (const auto &l : lines.lines)
            if (l.first == LOGCX_ERR)
                all += l.second;
        return all;
    }
    std::string all()
    {
        std::lock_guard<std::mutex> lock(mu);
        return lines.text();
    }
    void clear()
    {
        std::lock_guard<std::mutex> lock(mu);
        lines.lines.clear();
    }
};

// error starts at -1 and only stays -1 when map() returns before mapping, that is, when no mapper
// could be made.
struct Outcome {
    std::string uid;  // "-" for none
    int error = -1;
    int callbacks = 0;
};

constexpr const char *kBase = "o=internet";
// Each string is the text of a certmap.conf. kMapOne maps issuer one under the name "one", and the
// others add settings to it. An empty dncomps means no DN search; the verifying case below records
// only the filter search.
const std::string kMapOne = std::string("certmap one ") + certmaptest::kIssuerOne + "\n";
const std::string kAttr = kMapOne + "one:cmapldapattr description\n";
const std::string kAttrThenFilter = kAttr + "one:filtercomps CN\n";
const std::string kFilter = kMapOne + "one:dncomps\none:filtercomps CN\n";
const std::string kMail = kMapOne + "one:dncomps\none:filtercomps E\n";
const std::string kUidFilter = kMapOne + "one:dncomps\none:filtercomps UID\n";
const std::string kVerify = kFilter + "one:verifycert on\n";
const std::string kDnComps = std::string("certmap two ") + certmaptest::kIssuerTwo + "\ntwo:dncomps CN, O\n";
const std::string kDefaultMap = "certmap default CN=Nobody\ndefault:dncomps\ndefault:filtercomps CN\n";
// Only issuer two has a map here, so an issuer-one certificate finds no configuration. For "abc"
// this logs an information line and then "not mapped".
const std::string kOnlyTwo = std::string("certmap two ") + certmaptest::kIssuerTwo + "\n";

// How the domain is appended: no domain map, or one with these settings.
struct DomainRule {
    // When map is false, params() leaves the domain map unset. Otherwise both texts are passed on
    // as uid_separator_attr and default_domain, and null leaves them unset.
    bool map = false;
    const char *separator_attr = nullptr;
    const char *default_domain = nullptr;
};
const DomainRule kNoDomain{};
const DomainRule kSeparated{true, "st", nullptr};

// Each test builds its own recording client, and in the pool modes its own pool. The asynchronous
// mode also gets an engine and a dispatcher. Nothing is shared between tests but the directory.
class Mapping : public ::testing::TestWithParam<Mode> {
protected:

    void SetUp() override
    {
        ASSERT_TRUE(directory().hk) << directory().why;
        ASSERT_TRUE(Certificates::get().ok());
        recorder_ = std::make_unique<RecordingClient>(hostkit_ldap_client(directory().hk));
        // Only the pool modes need a pool; Mode::client leaves pool_ null.
        if (GetParam() != Mode::client) {
            ASSERT_EQ(lpool_new(&pool_, directory().hosts().c_str(), nullptr, nullptr, nullptr, nullptr), 0);
        }
        if (GetParam() == Mode::async_pool) {
            engine_ = hostkit_engine_new(nullptr);
            ASSERT_NE(engine_, nullptr);
            // hostkit_glue() gives a const glue and lpool_setsocket takes a non-const one. The
            // pool then does its socket work through hostkit's engine.
            lpool_setsocket(pool_, const_cast<async_glue *>(hostkit_glue()));
            disp_ = hostkit_dispatcher_new(engine_);
        }
    }
    // The dispatcher is drained before it is released, so no operation still runs when the domain
    // map and the pool go. The engine goes last because the dispatcher was made from it.
    void TearDown() override
    {
        if (disp_) {
            EXPECT_EQ(hostkit_dispatcher_wait(disp_, 5000), 0);
            hostkit_dispatcher_release(disp_);
        }
        if (map_)
            dmap_dispose_domain_map(map_, nullptr);
        lpool_release(pool_);
        if (engine_)
            hostkit_engine_destroy(engine_);
    }

    // Made lazily, at most once per test. It reaches the directory the same way the mapper does.
    // In client mode that is through the recorder, so its searches are logged and fail_lookups can
    // act on them.
    dmap *domain_map()
    {
        if (!map_) {
            dmap_params *p = dmap_initialize_parameters();
            p->schema = 1;
            if (GetParam() == Mode::client)
                p->ldap_client = recorder_->client();
            else
                p->pool = pool_;
            if (GetParam() == Mode::async_pool)
                p->glue = hostkit_glue();
            map_ = dmap_initialize_domain_map(p, nullptr);
        }
        return map_;
    }

    // The parameters of the mode.
    certmap_params params(const DomainRule &rule = kNoDomain)
    {
        // Zeroed first, so any field not set here is off. hostkit_cert_setparams fills in the
        // certificate functions, which the asynchronous tests then replace.
        certmap_params p{};
        p.basedn = kBase;
        hostkit_cert_setparams(&p);
        p.log = &log_.base;
        // Every mode reports through done_, so the callbacks can be counted the same way for each
        // of the three.
        p.callback = Completion::done;
        p.cb_arg = &done_;
        if (GetParam() == Mode::client) {
            p.ldap_pool = recorder_->client();
        } else {
            p.lpool = pool_;
        }
        if (GetParam() == Mode::async_pool) {
            p.glue = hostkit_glue();
            p.disp = disp_;
        }
        // A domain map is built only for a rule that asks for one. With kNoDomain the mapper has
        // no domain map and appends no domain.
        if (rule.map) {
            p.domain_map = domain_map();
            p.uid_separator_attr = rule.separator_attr;
            p.default_domain = rule.default_domain;
        }
        return p;
    }

    // One mapping with a mapper made from `config`, waited for.
    Outcome map(const std::string &config, const std::string &cert, const DomainRule &rule = kNoDomain,
                const std::function<void(certmap_params *)> &adjust = nullptr)
    {
        // adjust runs last, so it can override anything params() set, such as the certificate
        // duplicate.
        certmap_params p = params(rule);
        if (adjust)
            adjust(&p);
        // Each call rewrites certmap.conf in the test's directory, so a case's mapper reads only
        // that case's configuration.
        certmapper *me = certmap_new(dir_files_.write("certmap.conf", config).c_str(), &p);
        EXPECT_NE(me, nullptr) << log_.all();
        Outcome out;
        if (!me)
            return out;
        // done_ counts across all cases of a test, so the wait is for one more than the count
        // before this call.
        const int before = done_.count();
        // Starts non-null, so "-" in the outcome means the mapping stored a null identifier.
        char *uid = reinterpret_cast<char *>(1);
        certmap_certtouid(me, nullptr, nullptr, Certificates::get()[cert], &uid, &out.error);
        EXPECT_TRUE(done_.wait_for(before + 1)) << "no callback";
        // Waits for the dispatcher to drain, so the operation has finished before the mapper is
        // released and the next case starts.
        if (disp_) {
            EXPECT_EQ(hostkit_dispatcher_wait(disp_, 5000), 0);
        }
        // Counted only after the drain, so a second, late callback would show up as 2.
        out.callbacks = done_.count() - before;
        out.uid = uid ? uid : "-";
        certmap_freeuid(me, uid);
        certmap_release(me);
        return out;
    }

    // Each case mapped in turn: its identifier, nothing recorded in the
    // error cell, one callback and exactly its error lines.
    template <typename Case, size_t N>
    void expect_outcomes(const Case (&cases)[N])
    {
        // The log is cleared for each case, so its errors are compared with that case's message
        // alone. error must be 0 even where no identifier is found: none of these is an outage.
        for (const Case &c : cases) {
            SCOPED_TRACE(c.what);
            log_.clear();
            Outcome out = map(c.config, c.cert, c.rule);
            EXPECT_EQ(out.uid, c.uid);
            EXPECT_EQ(out.error, 0);
            EXPECT_EQ(out.callbacks, 1);
            EXPECT_EQ(log_.errors(), c.message);
        }
    }

    std::unique_ptr<RecordingClient> recorder_;
    TempDir dir_files_;
    lpool_ctx *pool_ = nullptr;
    async_engine *engine_ = nullptr;
    GDisp *disp_ = nullptr;
    dmap *map_ = nullptr;
    Completion done_;
    SharedLog log_;
};

struct MapCase {
    const char *what;
    const std::string &config;
    const char *cert;
    DomainRule rule;
    const char *uid;      // "-": none
    const char *message;  // the error lines logged, all of them
};

// The error expected when the entry holds two uid values. The client without value lengths must
// log the same line.
const char *const kTwoUids =
    "Certmap entry 'uid=multi,ou=People,o=cm.def,o=internet': multiple values of 'uid' not permitted (values: "
    "'multi' 'multi2' ...)\n";
const char *const kAliceNotMatching =
    "Client certificate 'E=alice@example.com, CN=Alice, O=Example' does not match 'userCertificate;binary' "
    "attribute of 'uid=alice,ou=People,o=cm.def,o=internet'\n";

const MapCase kCases[] = {
    {"a mapper without maps reads the subject's own entry", "", "dave", kNoDomain, "dave", ""},
    {"the attribute holding the subject", kAttr, "alice", kNoDomain, "alice", ""},
    {"attribute, then DN, then filter", kAttrThenFilter, "abc", kNoDomain, "a+b+c", ""},
    {"the DN built from components", kDnComps, "dave", kNoDomain, "dave", ""},
    {"the e-mail address as MAIL", kMail, "alice", kNoDomain, "alice", ""},
    {"a value of a multi-valued RDN", kUidFilter, "carol", kNoDomain, "carol", ""},
    {"a value after an escaped comma and quotes", kFilter, "quoted", kNoDomain, "a+b+c", ""},
    {"the default map for another issuer", kDefaultMap, "dave", kNoDomain, "dave", ""},
    {"no map, and no entry at the subject", kOnlyTwo, "abc", kNoDomain, "-",
     "Certificate subject 'CN=ABC, O=Example' not mapped\n"},
    {"verifycert, the certificate on the entry", kVerify, "alice", kNoDomain, "alice", ""},
    {"verifycert, the certificate as the second value", kVerify, "carol", kNoDomain, "carol", ""},
    {"verifycert, the same subject with another key", kVerify, "alice-rekeyed", kNoDomain, "-", kAliceNotMatching},
    {"two entries", kFilter, "twin", kNoDomain, "-",
     "Certmap search fail subject 'CN=Twin' basedn 'o=internet' filter '(&(CN=Twin))' error: Too many entries (2)\n"},
    {"two identifiers", kFilter, "multi", kNoDomain, "-", kTwoUids},
    {"the domain cut at its separator", kFilter, "abc", kSeparated, "a+b@cm.def", ""},
    {"the default domain kept whole", kFilter, "abc", DomainRule{true, "st", "CM.def"}, "a+b+c", ""},
    {"a domain without separator value", kFilter, "def", kSeparated, "d+e+f@home.def", ""},
    {"a domain map without separator attribute", kFilter, "abc", DomainRule{true, nullptr, nullptr}, "a+b+c", ""},
    {"a user in no domain", "", "dave", kSeparated, "-",
     "Could not locate domain for user at base DN 'cn=Dave,o=internet': -1\n"},
};

// The parameter runs one table through each mode, so each mode must give the same identifier,
// error and log.
TEST_P(Mapping, TheSameOutcomeEachWay) { expect_outcomes(kCases); }

TEST_P(Mapping, AnEntryWithoutIdentifierMapsToNobody)
{
    // Under kFilter the certificate finds an entry, but the entry has no identifier to give.
    Outcome out = map(kFilter, "nouid");
    EXPECT_EQ(out.uid, "-");
    EXPECT_EQ(out.callbacks, 1);
    // The pool finds no value, the client no attribute: both name the entry.
    EXPECT_EQ(log_.errors().rfind("Certmap entry 'cn=NoUid,ou=People,o=cm.def,o=internet' ", 0), 0u) << log_.all();
}

// The error for this mapping ("not mapped") is checked in the table. Here only the first line
// matters: the other issuer is logged at information level, before that error.
TEST_P(Mapping, AnotherIssuerIsToldAtInformationLevel)
{
    map(kOnlyTwo, "abc");
    // Reads lines directly, so it takes the same lock that record() takes.
    std::lock_guard<std::mutex> lock(log_.mu);
    ASSERT_FALSE(log_.lines.lines.empty());
    EXPECT_EQ(log_.lines.lines[0],
              std::make_pair(int(LOGCX_INFO),
                             std::string("No matching certmap configuration for IssuerDN 'CN=Test CA One, O=Example'\n")));
}

// Subjects whose values are filter or DN syntax, or hold a NUL: taken as
// text, each names nobody (the directory has a "victim" each could reach).
TEST_P(Mapping, InjectedSubjectsMapToNobody)
{
    const char *injected[] = {"star", "parens", "backslash", "nul", "mail-star", "plus"};
    // Each subject goes through all three ways it can enter a search: the filter of CN, the
    // attribute filter, and the filter of E.
    for (const std::string *config : {&kFilter, &kAttr, &kMail}) {
        for (const char *cert : injected) {
            SCOPED_TRACE(std::string(cert) + " with " + *config);
            Outcome out = map(*config, cert);
            EXPECT_EQ(out.uid, "-");
            // Error 0: a subject that reaches nobody is a normal miss, not an outage.
            EXPECT_EQ(out.error, 0);
            EXPECT_EQ(out.callbacks, 1);
        }
    }
}

// The name generator gives each mode a readable suffix in the test names.
INSTANTIATE_TEST_SUITE_P(Modes, Mapping, ::testing::Values(Mode::client, Mode::pool, Mode::async_pool),
                         [](const ::testing::TestParamInfo<Mode> &info) {
                             switch (info.param) {
                             case Mode::client: return std::string("Client");
                             case Mode::pool: return std::string("Pool");
                             default: return std::string("AsyncPool");
                             }
                         });

// ---- the searches of each step (through the recording client) ----

class ClientMapping : public Mapping {};

// Only client mode routes the mapper's searches through the recorder. Scope 2 is
// LDAP_SCOPE_SUBTREE over kBase and 0 is LDAP_SCOPE_BASE at a DN, as in ldap.h. "star" shows the
// subject escaped ("\2A") inside a filter, while the DN search uses it as its base unchanged.
// Verifying asks for userCertificate;binary as well.
TEST_P(ClientMapping, EachSearchInOrderWithTheAttributesAsked)
{
    const std::vector<std::string> uid_only{"uid"};
    const std::vector<std::string> verifying{"uid", "userCertificate;binary"};
    struct Case {
        const char *what;
        std::string config;
        const char *cert;
        std::vector<SearchRecord> searches;
    } cases[] = {
        {"all three steps", kAttrThenFilter, "abc",
         {{kBase, 2, "(description=CN=ABC, O=Example)", uid_only},
          {"CN=ABC, O=Example", 0, "(&(CN=ABC))", uid_only},
          {kBase, 2, "(&(CN=ABC))", uid_only}}},
        {"the DN of components with the default filter", kDnComps, "dave",
         {{"CN=Dave,O=internet", 0, "(objectclass=*)", uid_only}}},
        {"no DN search, verifying", kVerify, "alice", {{kBase, 2, "(&(CN=Alice))", verifying}}},
        {"the subject escaped in the attribute filter", kAttr, "star",
         {{kBase, 2, "(description=CN=vic\\2A)", uid_only}, {"CN=vic*", 0, "(objectclass=*)", uid_only}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Cleared per case, so each case's list holds only its own searches.
        recorder_->clear();
        map(c.config, c.cert);
        EXPECT_EQ(recorder_->searches(), c.searches);
    }
}

// fail_searches(1, code) makes the single filter search of kFilter answer that code. Every code is
// logged with ldap_err2string's text and its number. Only the first five land in the error cell:
// for example, {90, 0} logs "(90)" but leaves error at 0.
TEST_P(ClientMapping, OutageCodesAreRecordedAndOtherCodesAreNot)
{
    const struct {
        int code;
        int recorded;
    } cases[] = {{3, 3}, {51, 51}, {81, 81}, {85, 85}, {91, 91}, {90, 0}, {50, 0}, {32, 0}, {1, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.code);
        log_.clear();
        recorder_->fail_searches(1, c.code);
        Outcome out = map(kFilter, "abc");
        EXPECT_EQ(out.uid, "-");
        EXPECT_EQ(out.error, c.recorded);
        EXPECT_EQ(out.callbacks, 1);
        std::string expected = "Certmap search fail subject 'CN=ABC, O=Example' basedn 'o=internet' filter "
                               "'(&(CN=ABC))' error: " +
                               std::string(ldap_err2string(c.code)) + " (" + std::to_string(c.code) + ")\n";
        EXPECT_EQ(log_.errors(), expected);
    }
}

// Values then come as texts: identifiers map as before, while a certificate,
// cut at its first NUL, matches no stored one.
TEST_P(ClientMapping, AClientWithoutValueLengthsReadsTexts)
{
    // Nulls the recorder's get_values_len and free_values_len, so the mapper must take every value
    // as text.
    recorder_->drop_value_lengths();
    const MapCase cases[] = {
        {"one identifier", kFilter, "abc", kNoDomain, "a+b+c", ""},
        {"the domain appended", kFilter, "def", kSeparated, "d+e+f@home.def", ""},
        {"two identifiers", kFilter, "multi", kNoDomain, "-", kTwoUids},
        {"verifying", kVerify, "alice", kNoDomain, "-", kAliceNotMatching},
    };
    expect_outcomes(cases);
}

// fail_lookups touches only the domain map's search; the user's own search still finds a+b+c. The
// logged DN shows '+' escaped as \2B. 81 is recorded and 90 only logged.
TEST_P(ClientMapping, AnOutageOfTheDomainLookupIsRecorded)
{
    const struct {
        int status;
        int recorded;
    } cases[] = {{81, 81}, {90, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.status);
        log_.clear();
        recorder_->fail_lookups(1, c.status);
        Outcome out = map(kFilter, "abc", kSeparated);
        EXPECT_EQ(out.uid, "-");
        EXPECT_EQ(out.error, c.recorded);
        EXPECT_EQ(log_.errors(), "Could not locate domain for user at base DN "
                                 "'uid=a\\2Bb\\2Bc,ou=People,o=cm.def,o=internet': " +
                                     std::to_string(c.status) + "\n");
    }
}

// Only the client mode is instantiated, since these tests read or alter the recorder.
INSTANTIATE_TEST_SUITE_P(Client, ClientMapping, ::testing::Values(Mode::client),
                         [](const ::testing::TestParamInfo<Mode> &) { return std::string("Client"); });

// ---- asynchronous only ----

class AsyncMapping : public Mapping {};

// With no duplicate function the mapping cannot keep the certificate past the call. Traced here,
// the callback has already run when certmap_certtouid returns, and no error cell is given.
TEST_P(AsyncMapping, VerifyingWithoutADuplicateRunsHere)
{
    certmap_params p = params();
    p.cert_dup = nullptr;
    p.cert_destroy = nullptr;
    certmapper *me = certmap_new(dir_files_.write("c", kVerify).c_str(), &p);
    ASSERT_NE(me, nullptr);
    char *uid = nullptr;
    certmap_certtouid(me, nullptr, nullptr, Certificates::get()["alice"], &uid, nullptr);
    // Done before the call returned: the caller's certificate was never kept.
    EXPECT_EQ(done_.count(), 1);
    ASSERT_NE(uid, nullptr);
    EXPECT_STREQ(uid, "alice");
    certmap_freeuid(me, uid);
    certmap_release(me);
}

TEST_P(AsyncMapping, ANullDuplicateIsOutOfMemory)
{
    // The duplicate returns null, which makes the mapping fail with CERTMAP_ENOMEM in the error
    // cell. The torture tests below forbid that value when their own allocations fail.
    Outcome out = map(kVerify, "alice", kNoDomain, [](certmap_params *p) {
        p->cert_dup = [](certmap_cert *) -> certmap_cert * { return nullptr; };
    });
    EXPECT_EQ(out.uid, "-");
    EXPECT_EQ(out.error, CERTMAP_ENOMEM);
    EXPECT_EQ(out.callbacks, 1);
    EXPECT_EQ(log_.errors(),
              "Could not validate client certificate 'E=alice@example.com, CN=Alice, O=Example': insufficient memory\n");
}

TEST_P(AsyncMapping, TheDuplicateIsDestroyedOnce)
{
    // Static because the lambdas must not capture anything to convert to function pointers. Their
    // counts therefore hold only for one run of this test per process.
    static std::atomic<int> dups{0}, destroys{0};
    Outcome out = map(kVerify, "alice", kNoDomain, [](certmap_params *p) {
        p->cert_dup = [](certmap_cert *c) {
            ++dups;
            return hostkit_cert_dup(c);
        };
        p->cert_destroy = [](certmap_cert *c) {
            ++destroys;
            hostkit_cert_destroy(c);
        };
    });
    EXPECT_EQ(out.uid, "alice");
    // One duplicate for the mapping and one destroy of it: the copy is neither leaked nor freed
    // twice.
    EXPECT_EQ(dups.load(), 1);
    EXPECT_EQ(destroys.load(), 1);
}

TEST_P(AsyncMapping, TheCallbackRunsOnTheDispatcherNotInTheCall)
{
    // The mapper is made with kFilter. kFilter does not verify, so the certificate is not
    // duplicated here.
    certmap_params p = params();
    certmapper *me = certmap_new(dir_files_.write("c", kFilter).c_str(), &p);
    ASSERT_NE(me, nullptr);
    char *uid = nullptr;
    int error = -1;
    certmap_certtouid(me, nullptr, nullptr, Certificates::get()["abc"], &uid, &error);
    // The mapper may go: the mapping holds its own reference.
    certmap_release(me);
    // Only after the wait are uid and error set, by the mapping on the dispatcher.
    ASSERT_TRUE(done_.wait_for(1));
    ASSERT_NE(uid, nullptr);
    EXPECT_STREQ(uid, "a+b+c");
    EXPECT_EQ(error, 0);
    EXPECT_EQ(hostkit_dispatcher_wait(disp_, 5000), 0);
    // Still 1 after the dispatcher drains: no second callback came later.
    EXPECT_EQ(done_.count(), 1);
    certmap_freeuid(nullptr, uid);  // no default mapper: the library's context
}

// Every allocation of a verifying mapping with its domain, on the
// dispatcher, fails once (the glue's blocks and the pool's included): the
// callback still runs exactly once, and nothing is left behind.
TEST_P(AsyncMapping, AMappingWithItsDomainFailsCleanlyWhereverMemoryRunsOut)
{
    // The domain map is made before the torture, so its own allocations are not among those made
    // to fail.
    ASSERT_NE(domain_map(), nullptr);
    std::string path = dir_files_.write("c", kAttrThenFilter + "one:verifycert on\n");
    // The lambda runs again for each allocation that can be made to fail. It returns whether that
    // run ended right. A mapper that cannot be made is right only if a failure was injected.
    auto runs = vextest::torture([&](vextest::TortureRun &run) {
        certmap_params p = params(kSeparated);
        p.memcx = run.cx();
        certmapper *me = certmap_new(path.c_str(), &p);
        if (!me)
            return run.injected();
        const int before = done_.count();
        char *uid = nullptr;
        int error = 0;
        certmap_certtouid(me, nullptr, nullptr, Certificates::get()["alice"], &uid, &error);
        // The callback is not enough on its own; the dispatcher must also be drained before the
        // run is judged.
        bool called = done_.wait_for(before + 1) && hostkit_dispatcher_wait(disp_, 5000) == 0;
        // Memory running out is no directory outage: nothing is recorded.
        bool right = called && done_.count() == before + 1 && error != CERTMAP_ENOMEM &&
                     (uid ? std::string(uid) == "alice@cm.def" : run.injected());
        certmap_freeuid(me, uid);
        certmap_release(me);
        return right;
    });
    runs.print("certmap_certtouid (asynchronous pool)");
    // failures > 0 shows the injections reached this path at all. runs.clean() must also hold.
    EXPECT_GT(runs.failures, 0);
    EXPECT_TRUE(runs.clean());
}

INSTANTIATE_TEST_SUITE_P(AsyncPool, AsyncMapping, ::testing::Values(Mode::async_pool),
                         [](const ::testing::TestParamInfo<Mode> &) { return std::string("AsyncPool"); });

// ---- pool only ----

TEST(CertmapPoolOutage, NoServerIsRecordedAsAConnectError)
{
    // No callback is set here, so the test reads uid and error right after the call. 91 is the
    // code the test name calls a connect error.
    lpool_ctx *pool = nullptr;
    // A port nothing listens on: refused at once.
    ASSERT_EQ(lpool_new(&pool, "127.0.0.1:1", nullptr, nullptr, nullptr, nullptr), 0);
    TempDir files;
    certmap_params p{};
    p.basedn = kBase;
    p.lpool = pool;
    vextest::CapturedLog log;
    p.log = log.cx();
    hostkit_cert_setparams(&p);
    certmapper *me = certmap_new(files.write("c", kFilter).c_str(), &p);
    ASSERT_NE(me, nullptr);
    char *uid = nullptr;
    int error = 0;
    certmap_certtouid(me, nullptr, nullptr, Certificates::get()["abc"], &uid, &error);
    EXPECT_EQ(uid, nullptr);
    EXPECT_EQ(error, 91);
    certmap_release(me);
    lpool_release(pool);
}

// ---- allocation failures ----

// Through the host client (with the domain map over it) and through the pool.
class CertmapTorture : public ::testing::TestWithParam<Mode> {};

// Both paths get the same domain map and the same mapper settings. In client mode pool stays null,
// so the mapper and the domain map use hostkit's client.
TEST_P(CertmapTorture, AMappingWithItsDomainFailsCleanlyWhereverMemoryRunsOut)
{
    ASSERT_TRUE(directory().hk) << directory().why;
    TempDir files;
    std::string path = files.write("c", kAttrThenFilter + "one:verifycert on\n");
    lpool_ctx *pool = nullptr;
    if (GetParam() == Mode::pool) {
        ASSERT_EQ(lpool_new(&pool, directory().hosts().c_str(), nullptr, nullptr, nullptr, nullptr), 0);
    }
    dmap_params *dp = dmap_initialize_parameters();
    dp->schema = 1;
    dp->ldap_client = hostkit_ldap_client(directory().hk);
    dp->pool = pool;
    dmap *map = dmap_initialize_domain_map(dp, nullptr);
    ASSERT_NE(map, nullptr);
    auto runs = vextest::torture([&](vextest::TortureRun &run) {
        certmap_params p{};
        p.basedn = kBase;
        p.ldap_pool = hostkit_ldap_client(directory().hk);
        p.lpool = pool;
        p.domain_map = map;
        p.uid_separator_attr = "st";
        p.memcx = run.cx();
        // A fresh log per run, so lines from earlier runs do not pile up.
        vextest::CapturedLog log;
        p.log = log.cx();
        hostkit_cert_setparams(&p);
        certmapper *me = certmap_new(path.c_str(), &p);
        if (!me)
            return run.injected();
        char *uid = nullptr;
        int error = 0;
        certmap_certtouid(me, nullptr, nullptr, Certificates::get()["alice"], &uid, &error);
        // No callback here: the outcome is in the out-parameters once the call returns. A null
        // identifier counts as right only if a failure was injected.
        bool right = error != CERTMAP_ENOMEM && (uid ? std::string(uid) == "alice@cm.def" : run.injected());
        certmap_freeuid(me, uid);
        certmap_release(me);
        return right;
    });
    runs.print(GetParam() == Mode::pool ? "certmap_certtouid (pool)" : "certmap_certtouid (client)");
    EXPECT_GT(runs.failures, 0);
    EXPECT_TRUE(runs.clean());
    dmap_dispose_domain_map(map, nullptr);
    lpool_release(pool);
}

INSTANTIATE_TEST_SUITE_P(Modes, CertmapTorture, ::testing::Values(Mode::client, Mode::pool),
                         [](const ::testing::TestParamInfo<Mode> &info) {
                             return std::string(info.param == Mode::pool ? "Pool" : "Client");
                         });

}  // namespace
