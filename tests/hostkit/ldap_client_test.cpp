// hostkit's host LDAP client through its operations table, against the
// private slapd and its sample data.
#include <gtest/gtest.h>

#include <ldap.h>

#include <fstream>
#include <iterator>
#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "alloc_torture.h"
#include "hostkit/hostkit.h"
#include "slapd_suite.h"

namespace {

using vextest::SampleDirectory;

class LdapClient : public vextest::SlapdSuite {
protected:
    void SetUp() override
    {
        SlapdSuite::SetUp();
        // If the base suite's setup failed fatally, no client is opened and the test body is
        // skipped.
        if (HasFatalFailure())
            return;
        int code = 0;
        // The code out-parameter only matters on failure, where the assertion prints it; the bind
        // uses the sample user's DN and password and no CA file.
        hk_ = hostkit_ldap_open(dir_->url().c_str(), SampleDirectory::user_dn, SampleDirectory::user_password,
                                nullptr, &code);
        ASSERT_NE(hk_, nullptr) << code;
        ld_ = hostkit_ldap_client(hk_);
        // The table is cached from the client rather than fetched globally; HandleLeadsToTheTable
        // checks that both are the same pointer.
        ops_ = ld_->ops;
    }
    void TearDown() override { hostkit_ldap_close(hk_); }

    // The DNs of every entry of a result, through positions 20, 21, 19, 37.
    std::set<std::string> dns(ldap_client_message *res)
    {
        std::set<std::string> out;
        ldap_client_message *e = nullptr;
        // The walk stops at the first non-zero code, so an empty result yields an empty set
        // without calling get_dn.
        for (int rc = ops_->first_entry(res, &e); rc == 0; rc = ops_->next_entry(e, &e)) {
            char *dn = nullptr;
            EXPECT_EQ(ops_->get_dn(e, &dn), 0);
            out.insert(dn);
            // The set has copied the DN, so it is released at once through the table's own free
            // routine.
            ops_->free_text(dn);
        }
        return out;
    }

    hostkit_ldap *hk_ = nullptr;
    ldap_client *ld_ = nullptr;
    const ldap_client_ops *ops_ = nullptr;
};

TEST_F(LdapClient, HandleLeadsToTheTable)
{
    EXPECT_EQ(ops_, hostkit_ldap_ops());
    // The handle and its client share one address, so the client sits at the very start of the
    // handle.
    EXPECT_EQ(reinterpret_cast<ldap_client *>(hk_), ld_);
    // The table is viewed as a flat array of pointers; each listed position must be filled in.
    const void *const *pos = reinterpret_cast<const void *const *>(ops_);
    for (int n : {1, 19, 20, 21, 22, 26, 27, 34, 35, 36, 37, 44, 45})
        EXPECT_NE(pos[n], nullptr) << "position " << n;
}

TEST_F(LdapClient, SearchesWithAndWithoutTimeLimit)
{
    // The filter matches both domains and the domain alias, giving the three entries below, one of
    // them the mail subdomain.
    const char *filter = "(|(objectclass=inetDomain)(objectclass=inetdomainalias))";
    const std::set<std::string> expected = {"dc=example,dc=com,o=internet", "dc=mail,dc=example,dc=com,o=internet",
                                            "dc=example,dc=org,o=internet"};
    ldap_client_timeout limit{5, 0};
    ldap_client_message *res = nullptr;
    // The timed search takes a pointer to the limit and must return the same entries as the
    // untimed search_s below.
    ASSERT_EQ(ops_->search_st(ld_, "o=internet", LDAP_CLIENT_SCOPE_SUBTREE, filter, nullptr, 0, &limit, &res), 0);
    int count = -1;
    EXPECT_EQ(ops_->count_entries(res, &count), 0);
    EXPECT_EQ(count, 3);
    EXPECT_EQ(dns(res), expected);
    // Walking again from first_entry must restart at the first entry, not continue from where the
    // last walk ended.
    EXPECT_EQ(dns(res), expected) << "a second walk of the same result";
    ops_->free_result(res);

    res = nullptr;
    ASSERT_EQ(ops_->search_s(ld_, "o=internet", LDAP_CLIENT_SCOPE_SUBTREE, filter, nullptr, 0, &res), 0);
    EXPECT_EQ(dns(res), expected);
    ops_->free_result(res);
}

TEST_F(LdapClient, FailedSearchesReportTheirCode)
{
    struct Case {
        const char *name;
        const char *base;
        const char *filter;
        int code;
    } cases[] = {
        {"missing base", "dc=nowhere,o=internet", "(objectclass=*)", 32},
        {"bad filter", "o=internet", "(objectclass=*", -7},  // LDAP_FILTER_ERROR, a client-side code
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ldap_client_message *res = nullptr;
        EXPECT_EQ(ops_->search_s(ld_, c.base, LDAP_CLIENT_SCOPE_BASE, c.filter, nullptr, 0, &res), c.code);
        ops_->free_result(res);  // the caller frees what came back
    }
    EXPECT_STREQ(ops_->err2string(32), "No such object");
}

TEST_F(LdapClient, ValuesAsTextsAndWithLengths)
{
    // The attribute list is mutable, null-terminated storage because the parameter takes char **;
    // asking only for mail and cn keeps sn out of the entry.
    char attrs0[] = "mail", attrs1[] = "cn";
    char *attrs[] = {attrs0, attrs1, nullptr};
    ldap_client_message *res = nullptr;
    ASSERT_EQ(ops_->search_s(ld_, SampleDirectory::user_dn, LDAP_CLIENT_SCOPE_BASE, "(objectclass=*)", attrs, 0, &res),
              0);
    ldap_client_message *e = nullptr;
    ASSERT_EQ(ops_->first_entry(res, &e), 0);
    char **values = nullptr;
    ASSERT_EQ(ops_->get_values(e, "mail", &values), 0);
    std::set<std::string> mail;
    for (char **v = values; *v; ++v)
        mail.insert(*v);
    EXPECT_EQ(mail, (std::set<std::string>{"bob@example.com", "robert@example.com"}));
    ops_->free_values(values);
    // Not asked for, so absent: non-zero and no list.
    values = reinterpret_cast<char **>(1);
    // values starts as a non-null dummy so the check below proves the failing call clears it
    // rather than leaving it alone.
    EXPECT_NE(ops_->get_values(e, "sn", &values), 0);
    EXPECT_EQ(values, nullptr);
    ldap_client_message *next = reinterpret_cast<ldap_client_message *>(1);
    // A base-scope search returns one entry, so moving past it fails and sets next to null.
    EXPECT_NE(ops_->next_entry(e, &next), 0);
    EXPECT_EQ(next, nullptr);
    ops_->free_result(res);
}

// The client's own records failing in turn: the handle (LDAP_NO_MEMORY from
// the open), the result and entry records (from the search and the walk) and
// a value array (from get_values). libldap's own allocations are its business.
TEST_F(LdapClient, AllocationFailuresAreNoMemoryAndLeakNothing)
{
    auto runs = vextest::torture([&](vextest::TortureRun &run) {
        // Allocations go through the torture run's context while this body runs, and the context
        // is reset before returning so later code is unaffected.
        hostkit_set_memcx(run.cx());
        bool ok = false;
        int code = 0;
        hostkit_ldap *hk = hostkit_ldap_open(dir_->url().c_str(), SampleDirectory::user_dn,
                                             SampleDirectory::user_password, nullptr, &code);
        if (!hk) {
            // A failed open is acceptable only when it reports LDAP_NO_MEMORY and a failure really
            // was injected in this run.
            ok = code == LDAP_NO_MEMORY && run.injected();
        } else {
            ldap_client *ld = hostkit_ldap_client(hk);
            ldap_client_message *res = nullptr, *e = nullptr;
            char **values = nullptr;
            // Each step either works or fails with LDAP_NO_MEMORY and nothing
            // handed out; the walk goes twice so that the second reuses the
            // records of the first.
            auto refused = [&](int rc, const void *out) { return rc == LDAP_NO_MEMORY && !out && run.injected(); };
            int rc = ops_->search_s(ld, SampleDirectory::user_dn, LDAP_CLIENT_SCOPE_BASE, "(objectclass=*)", nullptr,
                                    0, &res);
            if (rc != 0) {
                ok = refused(rc, res);
            } else if ((rc = ops_->first_entry(res, &e)) != 0) {
                ok = refused(rc, e);
            } else {
                ldap_client_message *again = nullptr;
                rc = ops_->get_values(e, "mail", &values);
                // The run passes when get_values either yields at least one mail value or is
                // cleanly refused, and a fresh first_entry then hands back the same entry record
                // e.
                ok = (rc == 0 ? values && values[0] : refused(rc, values)) && ops_->first_entry(res, &again) == 0 &&
                     again == e;
                ops_->free_values(values);
            }
            // The result and the handle are released on every path that opened them, so the
            // torture can check for leaks.
            ops_->free_result(res);
            hostkit_ldap_close(hk);
        }
        hostkit_set_memcx(nullptr);
        return ok;
    });
    runs.print("hostkit ldap client");
    EXPECT_TRUE(runs.clean());
    // One failing run is expected for each of the four client records named above.
    EXPECT_EQ(runs.failures, 4);
}

TEST_F(LdapClient, BinaryCertificateComesBackByteForByte)
{
    std::ifstream in(dir_->dir() + "/user.der", std::ios::binary);
    // The whole DER file is read into a string, embedded zero bytes included, to compare with the
    // attribute's value.
    std::string der((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(der.empty());
    ldap_client_message *res = nullptr;
    ASSERT_EQ(ops_->search_s(ld_, SampleDirectory::cert_user_dn, LDAP_CLIENT_SCOPE_BASE, "(objectclass=*)", nullptr, 0,
                             &res),
              0);
    ldap_client_message *e = nullptr;
    ASSERT_EQ(ops_->first_entry(res, &e), 0);
    ldap_client_value **values = nullptr;
    // The length-carrying variant is used because a certificate can contain zero bytes that the
    // text form would cut short.
    ASSERT_EQ(ops_->get_values_len(e, "userCertificate;binary", &values), 0);
    ASSERT_NE(values[0], nullptr);
    EXPECT_EQ(values[1], nullptr);
    EXPECT_EQ(std::string(values[0]->data, values[0]->len), der);
    ops_->free_values_len(values);
    ops_->free_result(res);
}

TEST_F(LdapClient, OpenFailures)
{
    int code = 0;
    EXPECT_EQ(hostkit_ldap_open(dir_->url().c_str(), SampleDirectory::user_dn, "wrong", nullptr, &code), nullptr);
    EXPECT_EQ(code, 49);
    // Nothing listens on port 1 of the local host, so the connection itself fails before any bind.
    EXPECT_EQ(hostkit_ldap_open("ldap://127.0.0.1:1", nullptr, nullptr, nullptr, &code), nullptr);
    EXPECT_EQ(code, -1);  // LDAP_SERVER_DOWN
    // Only the null handle is checked for a malformed URL, not its code.
    EXPECT_EQ(hostkit_ldap_open("not a url", nullptr, nullptr, nullptr, &code), nullptr);
}

TEST_F(LdapClient, LdapsChecksTheServerCertificate)
{
    int code = 0;
    // Anonymous open over LDAPS, verifying the server against the suite's CA file.
    hostkit_ldap *good = hostkit_ldap_open(dir_->ldaps_url().c_str(), nullptr, nullptr, dir_->ca_file().c_str(), &code);
    ASSERT_NE(good, nullptr) << code;
    ldap_client_message *res = nullptr;
    EXPECT_EQ(ops_->search_s(hostkit_ldap_client(good), "o=internet", LDAP_CLIENT_SCOPE_BASE, "(objectclass=*)",
                             nullptr, 0, &res),
              0);
    ops_->free_result(res);
    hostkit_ldap_close(good);
    // With a different CA the server certificate cannot be verified, so the open fails with a
    // non-zero code.
    EXPECT_EQ(hostkit_ldap_open(dir_->ldaps_url().c_str(), nullptr, nullptr, dir_->other_ca_file().c_str(), &code),
              nullptr);
    EXPECT_NE(code, 0);
}

}  // namespace

// One client shared by threads, as the header allows: every search of every
// thread gets its own complete answer.
TEST_F(LdapClient, OneClientSharedByThreads)
{
    constexpr int threads = 4, each = 150;
    std::atomic<int> right{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&, t] {
            // Odd threads search the user entry and even threads the domain entry, so two bases
            // are in flight at once.
            const char *dn = t % 2 ? SampleDirectory::user_dn : "dc=example,dc=com,o=internet";
            for (int i = 0; i < each; ++i) {
                ldap_client_message *res = nullptr;
                int rc = ops_->search_s(ld_, dn, LDAP_CLIENT_SCOPE_BASE, "(objectclass=*)", nullptr, 0, &res);
                int count = -1;
                // A base search must return exactly one entry whose DN is the base itself; any
                // other outcome is a failure for this thread and search.
                if (rc == 0 && ops_->count_entries(res, &count) == 0 && count == 1 && dns(res) == std::set<std::string>{dn})
                    ++right;
                else
                    ADD_FAILURE() << "thread " << t << " search " << i << ": code " << rc << ", " << count << " entries";
                ops_->free_result(res);
            }
        });
    for (auto &w : workers)
        w.join();
    // All 4 × 150 = 600 searches must have been counted right.
    EXPECT_EQ(right.load(), threads * each);
}
