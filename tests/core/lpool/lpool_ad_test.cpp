// The pool against Active Directory: a Samba AD domain controller started
// by a CTest fixture (tests/support/samba/samba-fixture) on 127.0.0.1:389.
// AD names its users by sAMAccountName and userPrincipalName, carries
// binary identifiers, takes a user principal name as bind name, and refuses
// binds with a diagnostic that says why.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "lpool_test_support.h"

using lptest::LogCapture;
using lptest::Pool;
using lptest::Result;

namespace {

constexpr const char *host = "127.0.0.1:389";
constexpr const char *base = "DC=example,DC=test";
constexpr const char *admin = "Administrator@example.test";
constexpr const char *admin_password = "Passw0rd!Admin";
constexpr const char *bob_dn = "CN=Bob,CN=Users,DC=example,DC=test";
constexpr const char *password = "Bob-Passw0rd";  // bob's and (disabled) carol's

std::string value(const lpool_result *r, const char *attr, int index = 0)
{
    const char *const *values = nullptr;
    const uint32_t *lengths = nullptr;
    if (lpool_find_attr(r, attr, &values, &lengths) != 0)
        return "<none>";
    for (int i = 0; i < index; ++i)
        if (!values[i])
            return "<none>";
    return values[index] ? std::string(values[index], lengths[index]) : "<none>";
}

int check(lpool_ctx *pool, const char *dn, const char *pw)
{
    int lderr = -7;
    lpool_auth(pool, &lderr, nullptr, dn, pw, nullptr, nullptr, nullptr, nullptr);
    return lderr;
}

}  // namespace

TEST(LpoolActiveDirectory, UsersBySamAccountNameAndPrincipalName)
{
    LogCapture log;
    Pool pool(host, &log, admin, admin_password);
    const char *attrs[] = {"sAMAccountName", "mail", "memberOf", "objectGUID", "objectSid", nullptr};
    struct Case {
        const char *filter;
    } cases[] = {{"(sAMAccountName=bob)"}, {"(userPrincipalName=bob@example.test)"}, {"(&(objectClass=user)(givenName=Bob))"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.filter);
        Result r;
        lptest::search(pool, r, base, LPOOL_SCOPE_SUBTREE, c.filter, attrs);
        ASSERT_EQ(r.entries(), 1) << log.all();
        EXPECT_EQ(r.first_dn(), bob_dn);
        EXPECT_EQ(value(r.r, "sAMAccountName"), "bob");
        EXPECT_EQ(value(r.r, "mail"), "bob@example.test");
        EXPECT_EQ(value(r.r, "memberOf"), "CN=Mail Admins,CN=Users,DC=example,DC=test");
        // Binary identifiers come back whole, NUL bytes and all.
        EXPECT_EQ(value(r.r, "objectGUID").size(), 16u);
        EXPECT_EQ(value(r.r, "objectSid").substr(0, 2), std::string("\x01\x05", 2));
    }
}

TEST(LpoolActiveDirectory, CredentialChecks)
{
    LogCapture log;
    Pool pool(host, &log, admin, admin_password);
    struct Case {
        const char *what;
        const char *dn;
        const char *pw;
        int code;
    } cases[] = {
        {"by DN", bob_dn, password, 0},
        {"by principal name", "bob@example.test", password, 0},
        {"by domain and account", "EXAMPLE\\bob", password, 0},
        {"wrong password", bob_dn, "not-it", 89},
        {"unknown user", "nobody@example.test", password, 89},
        {"disabled account", "carol@example.test", password, 89},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(check(pool, c.dn, c.pw), c.code) << log.all();
    }
}

TEST(LpoolActiveDirectory, ChangesAreAppliedAndRefusalsReported)
{
    LogCapture log;
    Pool pool(host, &log, admin, admin_password);
    std::string text = "changed by the pool " + std::to_string(std::rand());
    const char *values[] = {text.c_str(), nullptr};
    lpool_mod replace[] = {{2, "description", values, nullptr}, {0, nullptr, nullptr, nullptr}};
    int lderr = -7;
    lpool_modify(pool, &lderr, nullptr, bob_dn, replace, nullptr, nullptr, nullptr, nullptr, nullptr);
    ASSERT_EQ(lderr, 0) << log.all();
    const char *attrs[] = {"description", nullptr};
    Result r;
    lptest::search(pool, r, bob_dn, LPOOL_SCOPE_BASE, nullptr, attrs);
    EXPECT_EQ(value(r.r, "description"), text);

    // An add and a delete of a contact, and an add AD refuses: a second
    // account under a name that is taken.
    const char *contact_dn = "CN=Pool Contact,CN=Users,DC=example,DC=test";
    const char *contact_class[] = {"contact", nullptr};
    const char *contact_mail[] = {"contact@example.test", nullptr};
    lpool_mod contact[] = {{0, "objectClass", contact_class, nullptr},
                           {0, "mail", contact_mail, nullptr},
                           {0, nullptr, nullptr, nullptr}};
    lpool_delete(pool, &lderr, nullptr, contact_dn, nullptr, nullptr, nullptr, nullptr, nullptr);  // a rerun's leftover
    lpool_add(pool, &lderr, nullptr, contact_dn, contact, nullptr, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(lderr, 0) << log.all();
    lpool_delete(pool, &lderr, nullptr, contact_dn, nullptr, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(lderr, 0) << log.all();

    const char *user_class[] = {"user", nullptr};
    const char *taken[] = {"bob", nullptr};
    lpool_mod twin[] = {{0, "objectClass", user_class, nullptr},
                        {0, "sAMAccountName", taken, nullptr},
                        {0, nullptr, nullptr, nullptr}};
    lpool_add(pool, &lderr, nullptr, "CN=Bob Twin,CN=Users,DC=example,DC=test", twin, nullptr, nullptr, nullptr,
              nullptr, nullptr);
    EXPECT_NE(lderr, 0) << log.all();
    EXPECT_LT(lderr, 80) << "the server's own code";
}

// The pool's own identity may be a principal name; a wrong one is the
// pool's refused bind, not an answer of the directory.
TEST(LpoolActiveDirectory, PoolIdentityByPrincipalName)
{
    LogCapture log;
    Pool pool(host, &log, "bob@example.test", password);
    Result r;
    lptest::search(pool, r, base, LPOOL_SCOPE_SUBTREE, "(sAMAccountName=carol)");
    EXPECT_EQ(r.code(), 0) << log.all();
    EXPECT_EQ(r.entries(), 1) << log.all();

    LogCapture refused_log;
    Pool refused(host, &refused_log, "bob@example.test", "not-it");
    Result none;
    lptest::search(refused, none, base, LPOOL_SCOPE_SUBTREE, "(sAMAccountName=carol)");
    EXPECT_EQ(none.entries(), 0);
    EXPECT_NE(none.code(), 0);
    // The refusal is logged with AD's diagnostic, which says why.
    EXPECT_EQ(refused_log.level_of("error: invalid credentials"), 3) << refused_log.all();
    EXPECT_EQ(refused_log.count("data 52e"), 1) << refused_log.all();
}
