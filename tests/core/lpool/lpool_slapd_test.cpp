// Searches against the private slapd: real answers, TLS through hostkit's
// synchronous stream calls, and many threads sharing a few connections.
#include <gtest/gtest.h>

#include <ldap.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "hostkit/hostkit.h"
#include "lpool/lpool_internal.h"
#include "lpool_test_support.h"
#include "slapd_fixture.h"
#include "slapd_suite.h"

using lptest::LogCapture;
using lptest::Pool;
using lptest::Result;
using vextest::SampleDirectory;

namespace {

// Fixture over the shared directory suite; tests reach the running server through the dir_ pointer
// the suite provides.
class LpoolSlapd : public vextest::SlapdSuite {
protected:
    // Builds the "host:port" form that Pool takes as its host list, from the suite's directory.
    std::string host() const { return dir_->host() + ":" + std::to_string(dir_->port()); }
};

// Collects one attribute's values from the result as a set, so order and duplicates do not matter
// to the checks; a missing attribute gives an empty set.
std::set<std::string> values_of(const lpool_result *r, const char *attr)
{
    std::set<std::string> out;
    const char *const *values = nullptr;
    const uint32_t *lengths = nullptr;
    // Only a zero return fills the set. The values array is walked to its null end, and each value
    // takes its byte count from the parallel lengths array, so values need not be NUL-terminated.
    if (lpool_find_attr(r, attr, &values, &lengths) == 0)
        for (int i = 0; values[i]; ++i)
            out.insert(std::string(values[i], lengths[i]));
    return out;
}

}  // namespace

TEST_F(LpoolSlapd, SearchesWithAndWithoutFilterAndAttributes)
{
    LogCapture log;
    Pool pool(host(), &log, SampleDirectory::root_dn, SampleDirectory::root_password);
    const char *attrs[] = {"cn", "mail", nullptr};
    Result bob;
    // The attribute list limits the entry to cn and mail, which is why numattr can be at most 2
    // and objectClass is absent.
    lptest::search(pool, bob, SampleDirectory::base_dn, LPOOL_SCOPE_SUBTREE, "(uid=bob)", attrs);
    ASSERT_EQ(bob.entries(), 1) << log.all();
    EXPECT_EQ(bob.first_dn(), SampleDirectory::user_dn);
    int numattr = 0;
    lpool_entry_info(bob.r, nullptr, nullptr, &numattr, nullptr, nullptr);
    EXPECT_LE(numattr, 2);
    EXPECT_EQ(values_of(bob.r, "objectClass").size(), 0u);

    Result all;
    // A base search on the user's DN with no filter and no attribute list returns the user
    // attributes, so uid and objectClass both appear.
    lptest::search(pool, all, SampleDirectory::user_dn, LPOOL_SCOPE_BASE);
    ASSERT_EQ(all.entries(), 1) << log.all();
    EXPECT_EQ(values_of(all.r, "uid"), std::set<std::string>{"bob"});
    EXPECT_FALSE(values_of(all.r, "objectClass").empty());

    Result none;
    // A filter that matches nothing is still a success: code 0 with zero entries.
    lptest::search(pool, none, SampleDirectory::base_dn, LPOOL_SCOPE_SUBTREE, "(uid=nobody-here)");
    EXPECT_EQ(none.code(), 0);
    EXPECT_EQ(none.entries(), 0);

    // One connection, bound once, served every search.
    EXPECT_EQ(log.count("reuse existing search connection"), 2);
    // Three searches ran, and the first opened the connection that the other two reused, giving
    // the count of 2 above and a single connection in the search set.
    EXPECT_EQ(pool.p->search.nconn, 1u);

    // A search that ends with the server's error code closes its connection.
    Result missing;
    // The base does not exist on the server, so the search ends with code 32, the LDAP
    // no-such-object result, and that error closes the connection, taking nconn back to 0.
    lptest::search(pool, missing, "o=nowhere", LPOOL_SCOPE_BASE);
    EXPECT_EQ(missing.code(), 32);
    EXPECT_EQ(log.level_of("search error: no such object"), 6);
    EXPECT_EQ(log.level_of("search connection closed"), 6);
    EXPECT_EQ(pool.p->search.nconn, 0u);
}

// The bind fails with the server's invalid-credentials reason, which shows only in the log at
// level 3; the caller sees 91 because no host could be used.
TEST_F(LpoolSlapd, WrongPasswordEndsWithNoServer)
{
    LogCapture log;
    Pool pool(host(), &log, SampleDirectory::root_dn, "not-the-password");
    Result r;
    lptest::search(pool, r, SampleDirectory::base_dn, LPOOL_SCOPE_BASE);
    EXPECT_EQ(r.code(), 91) << log.all();
    EXPECT_EQ(log.level_of("error: invalid credentials"), 3);
}

// One secure base search through hostkit's socket context with an engine
// that trusts `ca_file`; the result's code and the pool's log.
int secure_search(const vextest::Slapd &dir, const std::string &ca_file, LogCapture &log, int *entries)
{
    // config.ca_file points into the caller's string, which outlives the engine here. A null
    // engine makes the function return -1, a value kept apart from the pool's result codes.
    hostkit_engine_config config{};
    config.ca_file = ca_file.c_str();
    async_engine *engine = hostkit_engine_new(&config);
    if (!engine)
        return -1;
    int code = -1;
    {
        // The pool lives in its own block so it is destroyed before hostkit_engine_destroy runs.
        // The host carries no port: with secure set, the pool connects on secure_port, the
        // directory's TLS port.
        Pool pool("localhost", &log, SampleDirectory::root_dn, SampleDirectory::root_password);
        // lpool_setsocket takes a non-const pointer, while hostkit_glue hands back a const one.
        lpool_setsocket(pool, const_cast<async_glue *>(hostkit_glue()));
        lpool_config c = pool.config();
        c.secure = 1;
        c.secure_port = dir.tls_port();
        pool.set(c);
        Result r;
        lptest::search(pool, r, SampleDirectory::user_dn, LPOOL_SCOPE_BASE);
        code = r.code();
        *entries = r.entries();
    }
    hostkit_engine_destroy(engine);
    return code;
}

TEST_F(LpoolSlapd, SecureConnectionsThroughTheSocketContext)
{
    LogCapture log;
    int entries = 0;
    EXPECT_EQ(secure_search(*dir_, dir_->ca_file(), log, &entries), 0) << log.all();
    EXPECT_EQ(entries, 1);
    EXPECT_EQ(log.count("completed secure search"), 1) << log.all();
}

// The server's certificate does not chain to this CA, so TLS cannot start: the pool logs "SSL
// Enable failed" and reports 91, and the search never runs.
TEST_F(LpoolSlapd, SecureConnectionWithAnotherCaFails)
{
    LogCapture log;
    int entries = 0;
    EXPECT_EQ(secure_search(*dir_, dir_->other_ca_file(), log, &entries), 91) << log.all();
    EXPECT_EQ(log.level_of("SSL Enable failed"), 3);
}

TEST_F(LpoolSlapd, ManyThreadsShareFewConnections)
{
    // Every thread asks for its own user, so an answer delivered to the
    // wrong operation shows as a wrong DN.
    constexpr int threads = 32;
    const char *env = std::getenv("LPOOL_LOAD_SEARCHES");
    // LPOOL_LOAD_SEARCHES overrides the per-thread count. With the default of 2000, the 32 threads
    // make 64000 searches in all; a value atoi reads as 0 runs none and expects none right.
    const int per_thread = env ? std::atoi(env) : 2000;
    LDAP *ld = nullptr;
    // The users are added through the LDAP client library directly, with a root bind, before the
    // pool exists; each thread gets its own entry, load0 to load31.
    ASSERT_EQ(ldap_initialize(&ld, dir_->url().c_str()), LDAP_SUCCESS);
    int version = LDAP_VERSION3;
    ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
    berval pw{static_cast<ber_len_t>(std::strlen(SampleDirectory::root_password)),
              const_cast<char *>(SampleDirectory::root_password)};
    ASSERT_EQ(ldap_sasl_bind_s(ld, SampleDirectory::root_dn, LDAP_SASL_SIMPLE, &pw, nullptr, nullptr, nullptr),
              LDAP_SUCCESS);
    for (int t = 0; t < threads; ++t) {
        std::string uid = "load" + std::to_string(t);
        std::string dn = "uid=" + uid + ",ou=People,dc=example,dc=com,o=internet";
        char *oc[] = {const_cast<char *>("inetOrgPerson"), nullptr};
        char *uidv[] = {const_cast<char *>(uid.c_str()), nullptr};
        char *cnv[] = {const_cast<char *>(uid.c_str()), nullptr};
        // Each LDAPMod is an operation, an attribute name and a null-ended value list. The cn
        // values also serve as sn, which inetOrgPerson requires.
        LDAPMod m_oc{LDAP_MOD_ADD, const_cast<char *>("objectClass"), {oc}};
        LDAPMod m_uid{LDAP_MOD_ADD, const_cast<char *>("uid"), {uidv}};
        LDAPMod m_cn{LDAP_MOD_ADD, const_cast<char *>("cn"), {cnv}};
        LDAPMod m_sn{LDAP_MOD_ADD, const_cast<char *>("sn"), {cnv}};
        LDAPMod *mods[] = {&m_oc, &m_uid, &m_cn, &m_sn, nullptr};
        ASSERT_EQ(ldap_add_ext_s(ld, dn.c_str(), mods, nullptr, nullptr), LDAP_SUCCESS) << dn;
    }
    ldap_unbind_ext_s(ld, nullptr, nullptr);

    // A typed null log pointer, so nothing is captured during the load run.
    LogCapture *no_log = nullptr;
    Pool pool(host(), no_log, SampleDirectory::root_dn, SampleDirectory::root_password);
    lpool_config c = pool.config();
    // Thirty-two threads share at most four connections, so most operations wait for a turn; the
    // 60-second timeout gives those waits room.
    c.maxconn = 4;
    c.timeout = 60;
    pool.set(c);
    std::atomic<int> right{0}, wrong{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&, t] {
            std::string uid = "load" + std::to_string(t);
            std::string filter = "(uid=" + uid + ")";
            std::string want = "uid=" + uid + ",ou=People,dc=example,dc=com,o=internet";
            const char *attrs[] = {"uid", nullptr};
            for (int i = 0; i < per_thread; ++i) {
                Result r;
                lptest::search(pool, r, SampleDirectory::base_dn, LPOOL_SCOPE_SUBTREE, filter.c_str(), attrs);
                // Anything other than exactly one entry with the expected DN counts as wrong,
                // which catches an answer handed to another thread's operation.
                if (r.entries() == 1 && r.first_dn() == want)
                    ++right;
                else
                    ++wrong;
            }
        });
    for (auto &w : workers)
        w.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(right.load(), threads * per_thread);
    // Once every worker has joined, the pool must still be within its cap and must hold no thread
    // counted as waiting.
    EXPECT_LE(pool.p->search.nconn, 4u);
    EXPECT_EQ(pool.p->search.nwait, 0);
}

namespace {

// A provider and a consumer that refers writes to it, with referral objects
// added once the ports are known: a subtree that continues on the provider,
// and an object that refers to itself.
class LpoolReplica : public ::testing::Test {
protected:
    // Runs once for the suite. On a directory other than slapd it leaves dir_ null, and SetUp
    // skips each test. A failed start keeps its reason in why_, which SetUp reports for every
    // test.
    static void SetUpTestSuite()
    {
        if (vextest::default_dir_server() != vextest::DirServer::slapd)
            return;  // the provider/consumer pair is slapd's
        std::string why;
        vextest::SlapdOptions options;
        options.replica = true;
        options.tls = false;
        // The static dir_ takes ownership of the started pair; TearDownTestSuite deletes it.
        dir_ = vextest::Slapd::start(options, &why).release();
        if (!dir_) {
            why_ = why;
            return;
        }
        LDAP *ld = nullptr;
        ldap_initialize(&ld, dir_->url().c_str());
        int version = LDAP_VERSION3;
        ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
        // The length 6 is that of "secret", the password given here for the root DN.
        berval pw{6, const_cast<char *>("secret")};
        ldap_sasl_bind_s(ld, SampleDirectory::root_dn, LDAP_SASL_SIMPLE, &pw, nullptr, nullptr, nullptr);
        // The referrals point at the provider's port, not the consumer's.
        std::string prov = "ldap://127.0.0.1:" + std::to_string(dir_->port());
        // Elsewhere continues into the People subtree, so a subtree search from the base reaches
        // bob a second time. Loop refers to itself, so following it never ends on its own.
        add_referral(ld, "ou=Elsewhere,o=internet", "Elsewhere", prov + "/ou=People,dc=example,dc=com,o=internet");
        add_referral(ld, "ou=Loop,o=internet", "Loop", prov + "/ou=Loop,o=internet");
        ldap_unbind_ext_s(ld, nullptr, nullptr);
        // The consumer learns of them by replication, which takes its time.
        if (why_.empty())
            for (const char *dn : {"ou=Elsewhere,o=internet", "ou=Loop,o=internet"})
                if (!dir_->wait_consumer_has(dn, &why))
                    why_ = why;
    }
    // Adds a referral object on the provider. extensibleObject lets the entry carry ou next to
    // ref. A failure stores its reason in why_, and a later failure replaces it.
    static void add_referral(LDAP *ld, const std::string &dn, const std::string &ou, const std::string &url)
    {
        char *oc[] = {const_cast<char *>("referral"), const_cast<char *>("extensibleObject"), nullptr};
        char *ouv[] = {const_cast<char *>(ou.c_str()), nullptr};
        char *refv[] = {const_cast<char *>(url.c_str()), nullptr};
        LDAPMod m_oc{LDAP_MOD_ADD, const_cast<char *>("objectClass"), {oc}};
        LDAPMod m_ou{LDAP_MOD_ADD, const_cast<char *>("ou"), {ouv}};
        LDAPMod m_ref{LDAP_MOD_ADD, const_cast<char *>("ref"), {refv}};
        LDAPMod *mods[] = {&m_oc, &m_ou, &m_ref, nullptr};
        // A critical ManageDsaIT control with no value makes the server store the referral object
        // as an ordinary entry instead of answering with the referral.
        LDAPControl manage{const_cast<char *>(LDAP_CONTROL_MANAGEDSAIT), {0, nullptr}, 1};
        LDAPControl *ctrls[] = {&manage, nullptr};
        int rc = ldap_add_ext_s(ld, dn.c_str(), mods, ctrls, nullptr);
        if (rc != LDAP_SUCCESS)
            why_ = "adding " + dn + ": " + ldap_err2string(rc);
    }
    static void TearDownTestSuite()
    {
        delete dir_;
        dir_ = nullptr;
    }
    // Skips on other directory servers, then fails each test if the pair did not start or the
    // referrals did not reach the consumer.
    void SetUp() override
    {
        if (vextest::default_dir_server() != vextest::DirServer::slapd)
            GTEST_SKIP() << "the provider/consumer pair is slapd's";
        ASSERT_NE(dir_, nullptr) << why_;
        ASSERT_TRUE(why_.empty()) << why_;
    }
    static vextest::Slapd *dir_;
    static std::string why_;
};
vextest::Slapd *LpoolReplica::dir_ = nullptr;
std::string LpoolReplica::why_;

std::string host_of(int port) { return "127.0.0.1:" + std::to_string(port); }

}  // namespace

TEST_F(LpoolReplica, WriteToTheConsumerIsAppliedOnTheProvider)
{
    LogCapture log;
    // The provider is listed after the consumer: the pool's credentials may
    // follow the consumer's referral there.
    Pool pool(host_of(dir_->consumer_port()) + " " + host_of(dir_->port()), &log, SampleDirectory::root_dn,
              SampleDirectory::root_password);
    const char *values[] = {"changed through a referral", nullptr};
    lpool_mod mods[] = {{2, "description", values, nullptr}, {0, nullptr, nullptr, nullptr}};
    // Seeded with a nonzero value so that a call which never sets lderr cannot pass as success.
    int lderr = -7;
    lpool_modify(pool, &lderr, nullptr, SampleDirectory::user_dn, mods, nullptr, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(lderr, 0) << log.all();
    EXPECT_EQ(log.level_of("Got modify referral"), 6) << log.all();
    // A second pool on the provider alone reads the change back, so the read cannot come from the
    // consumer.
    Pool provider(host_of(dir_->port()), nullptr, SampleDirectory::root_dn, SampleDirectory::root_password);
    Result r;
    const char *attrs[] = {"description", nullptr};
    lptest::search(provider, r, SampleDirectory::user_dn, LPOOL_SCOPE_BASE, nullptr, attrs);
    char text[64];
    EXPECT_EQ(lpool_copy_value(r.r, "description", 0, text, sizeof text, nullptr), 0);
    EXPECT_STREQ(text, "changed through a referral");
}

TEST_F(LpoolReplica, CredentialChecksAgainstTheDirectory)
{
    LogCapture log;
    // No bind credentials for the pool: lpool_auth checks the given DN and password itself.
    Pool pool(host_of(dir_->port()), &log);
    int lderr = -7;
    lpool_auth(pool, &lderr, nullptr, SampleDirectory::user_dn, SampleDirectory::user_password, nullptr, nullptr,
               nullptr, nullptr);
    EXPECT_EQ(lderr, 0) << log.all();
    // The same lderr is reused; the first call must have set it to 0, and this one must change it
    // to 89.
    lpool_auth(pool, &lderr, nullptr, SampleDirectory::user_dn, "wrong", nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(lderr, 89) << log.all();
}

TEST_F(LpoolReplica, ContinuationReferencesAreFollowedAndMerged)
{
    LogCapture log;
    Pool pool(host_of(dir_->port()), &log, SampleDirectory::root_dn, SampleDirectory::root_password);
    Result r;
    lptest::search(pool, r, SampleDirectory::base_dn, LPOOL_SCOPE_SUBTREE, "(uid=bob)");
    // Bob once: the subtree that continues on the provider holds him too,
    // and an entry reached twice comes back once.
    EXPECT_EQ(r.entries(), 1) << log.all();
    // Logged at least once, since the subtree search is sent on to the provider.
    EXPECT_GE(log.count("following continuation referral to"), 1);
}

TEST_F(LpoolReplica, SelfReferringObjectEndsAtTheHopLimit)
{
    LogCapture log;
    Pool pool(host_of(dir_->port()), &log, SampleDirectory::root_dn, SampleDirectory::root_password);
    Result r;
    lptest::search(pool, r, "ou=Loop,o=internet", LPOOL_SCOPE_BASE);
    // Following ou=Loop never reaches an entry, so the search stops at the hop limit with 10, the
    // LDAP referral code.
    EXPECT_EQ(r.code(), 10) << log.all();
    EXPECT_EQ(log.level_of("referral hop limit reached"), 3);
}

TEST_F(LpoolReplica, UpdateServersMoveChangesWhileSearchesStay)
{
    LogCapture log;
    // Searches and changes start on the consumer; changes move to the provider.
    Pool pool(host_of(dir_->consumer_port()), &log, SampleDirectory::root_dn, SampleDirectory::root_password);
    std::string provider = host_of(dir_->port());
    char *params[1] = {const_cast<char *>(provider.c_str())};
    // Names the provider as the pool's server for changes; a zero return means it was accepted.
    ASSERT_EQ(lpool_setsparams(pool, params, 1), 0);
    const char *values[] = {"set on the provider directly", nullptr};
    lpool_mod mods[] = {{2, "description", values, nullptr}, {0, nullptr, nullptr, nullptr}};
    int lderr = -7;
    lpool_modify(pool, &lderr, nullptr, "uid=alice,ou=People,dc=example,dc=com,o=internet", mods, nullptr, nullptr,
                 nullptr, nullptr, nullptr);
    EXPECT_EQ(lderr, 0) << log.all();
    // The change went straight to the provider, so the consumer never answered with a referral.
    EXPECT_EQ(log.count("Got modify referral"), 0);
    Result r;
    lptest::search(pool, r, "dc=example,dc=com,o=internet", LPOOL_SCOPE_SUBTREE, "(uid=carol)");
    EXPECT_EQ(r.entries(), 1) << log.all();
    // Setting the change servers left the search host list as the consumer alone.
    EXPECT_EQ(std::string(pool.p->search.hosts, static_cast<size_t>(pool.p->search.hostslen)),
              host_of(dir_->consumer_port()));
}

TEST_F(LpoolReplica, ThreadsMixingSearchesChecksAndChanges)
{
    // (i + t) % 3 picks the operation, so each thread's 60 operations split into 20 searches, 20
    // credential checks and 20 changes.
    constexpr int threads = 8, each = 60;
    Pool pool(host_of(dir_->consumer_port()) + " " + host_of(dir_->port()), nullptr, SampleDirectory::root_dn,
              SampleDirectory::root_password);
    lpool_config c = pool.config();
    // Eight threads share three connections across searches, checks and changes, with writes sent
    // on to the provider by referral.
    c.maxconn = 3;
    pool.set(c);
    std::atomic<int> right{0};
    // One vector per thread, indexed by t, so no two threads push to the same vector.
    std::vector<std::string> failures[threads];
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&, t] {
            for (int i = 0; i < each; ++i) {
                bool ok = false;
                switch ((i + t) % 3) {
                case 0: {
                    Result r;
                    lptest::search(pool, r, SampleDirectory::base_dn, LPOOL_SCOPE_SUBTREE, "(uid=bob)");
                    ok = r.entries() == 1;  // bob, reached again through the continuation
                    break;
                }
                case 1: {
                    int lderr = -7;
                    lpool_auth(pool, &lderr, nullptr, SampleDirectory::user_dn, SampleDirectory::user_password,
                               nullptr, nullptr, nullptr, nullptr);
                    ok = lderr == 0;
                    break;
                }
                default: {
                    std::string value = "thread " + std::to_string(t) + " change " + std::to_string(i);
                    const char *values[] = {value.c_str(), nullptr};
                    // Every thread writes carol's description concurrently with its own value;
                    // only the status of each change is checked, not which value remains.
                    lpool_mod mods[] = {{2, "description", values, nullptr}, {0, nullptr, nullptr, nullptr}};
                    int lderr = -7;
                    lpool_modify(pool, &lderr, nullptr, "uid=carol,ou=People,dc=example,dc=com,o=internet", mods,
                                 nullptr, nullptr, nullptr, nullptr, nullptr);
                    ok = lderr == 0;
                }
                }
                // The bool adds 1 on success and 0 on failure.
                right += ok;
                if (!ok)
                    failures[t].push_back("op " + std::to_string(i));
            }
        });
    for (auto &w : workers)
        w.join();
    EXPECT_EQ(right.load(), threads * each);
    // Streamed text is built only when an expectation fails, so front() is called only on a
    // non-empty vector.
    for (int t = 0; t < threads; ++t)
        EXPECT_TRUE(failures[t].empty()) << "thread " << t << ": " << failures[t].size() << " failed, first "
                                         << failures[t].front();
}
