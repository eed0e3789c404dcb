// The pool object and its error texts, without a network.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "alloc_torture.h"
#include "lpool/lpool_internal.h"
#include "lpool_test_support.h"

using lptest::Pool;

TEST(LpoolPool, NewPoolHasTheDefaultConfiguration)
{
    Pool pool("localhost", nullptr);
    int32_t words[LPOOL_CONFIG_WORDS];
    // Filling the array with a nonzero pattern first means any word that lpool_getconfig leaves
    // unwritten shows up as a mismatch instead of matching a zero by chance.
    std::memset(words, 0x55, sizeof words);
    // The last argument is the layout version; version 1 is the one accepted, and 0 means the copy
    // was made.
    ASSERT_EQ(lpool_getconfig(pool, words, 1), 0);
    const int32_t expected[LPOOL_CONFIG_WORDS] = {389, 636, 20, 3, 25, 2100, 10, 0, 0, 0, 0, 0, 900, 1, 32767,
                                                  20,  0,   2,  0, 0,  0,    0,  0, 0, 0, 0, 0, 0,   0};
    for (int i = 0; i < LPOOL_CONFIG_WORDS; ++i)
        EXPECT_EQ(words[i], expected[i]) << "word " << i;
    // The named record lines up with the words.
    lpool_config c = pool.config();
    // The named fields read back the same defaults as the flat words, for example a connect
    // time-out of 10 and a size limit of 32767.
    EXPECT_EQ(c.connect_timeout, 10);
    EXPECT_EQ(c.sconf.sizelimit, 32767);
    EXPECT_EQ(c.sconf.reserved4, 2);
}

TEST(LpoolPool, AParameterArrayStaysValidAfterALargerOneIsHandedOut)
{
    // Another thread may still be filling the array it was given when this
    // one asks for more slots: the first array must not be freed under it
    // (AddressSanitizer reports the use after free otherwise).
    Pool pool("h1", nullptr);
    // Each larger request hands out a new array, but earlier arrays stay writable, so a thread
    // still filling the two-slot array keeps valid memory.
    char **two = lpool_getsparams(pool, 2);
    ASSERT_NE(two, nullptr);
    char **eight = lpool_getsparams(pool, 8);
    ASSERT_NE(eight, nullptr);
    char value[] = "late";
    two[1] = value;
    EXPECT_EQ(two[1], value);
    // Slot 0 of the first array still holds the creation host list after the larger array was
    // handed out.
    EXPECT_STREQ(two[0], "h1");
    // A third growth checks that the middle-sized array also survives being replaced.
    char **sixteen = lpool_getsparams(pool, 16);
    ASSERT_NE(sixteen, nullptr);
    eight[7] = value;
    EXPECT_EQ(eight[7], value);
}

TEST(LpoolPool, OtherVersionsAndAnEmptyConnectionLimitAreRefused)
{
    Pool pool("localhost", nullptr);
    int32_t words[LPOOL_CONFIG_WORDS] = {};
    // A layout version other than 1 is refused with -1.
    EXPECT_EQ(lpool_getconfig(pool, words, 2), -1);
    EXPECT_EQ(words[0], 0);  // nothing copied
    lpool_config c = pool.config();
    c.port = 1389;
    // Version 2 is refused on the way in too, so the changed port is never applied.
    EXPECT_EQ(lpool_setconfig(pool, &c, 2), -1);
    for (int32_t maxconn : {0, -1}) {
        c.maxconn = maxconn;
        // A connection limit of 0 or below is refused under the accepted version as well.
        EXPECT_EQ(lpool_setconfig(pool, &c, 1), -1);
    }
    // Since every set call failed, the pool still has its default port 389 and limit 20.
    EXPECT_EQ(pool.config().port, 389);
    EXPECT_EQ(pool.config().maxconn, 20);
}

TEST(LpoolPool, HostListsCountRunsOfBlanks)
{
    struct Case {
        const char *hosts;
        int count;
    } cases[] = {{"a", 1}, {"a b", 2}, {"a  b", 2}, {"a ", 2}, {" a", 2}, {"a:1389 b:1390 c", 3}, {"", 1}};
    for (const Case &c : cases)
        EXPECT_EQ(lpool_count_hosts(c.hosts), c.count) << "'" << c.hosts << "'";
}

TEST(LpoolPool, UpdateServerList)
{
    Pool pool("h1 h2", nullptr);
    char **inline_slot = lpool_getsparams(pool, 1);
    ASSERT_NE(inline_slot, nullptr);
    EXPECT_STREQ(inline_slot[0], "h1 h2");
    // Asking for zero slots, or passing no pool, yields null rather than an array.
    EXPECT_EQ(lpool_getsparams(pool, 0), nullptr);
    EXPECT_EQ(lpool_getsparams(nullptr, 1), nullptr);

    char master[] = "master:1389";
    char *params[1] = {master};
    EXPECT_EQ(lpool_setsparams(pool, params, 1), 0);
    EXPECT_STREQ(lpool_getsparams(pool, 1)[0], "master:1389");
    // A copy: the caller's text may go.
    std::memset(master, 'x', sizeof master - 1);
    EXPECT_STREQ(lpool_getsparams(pool, 1)[0], "master:1389");
    // Setting one list updates the modify side's host count to 1, while the search side keeps the
    // 5 characters of "h1 h2".
    EXPECT_EQ(pool.p->mod.nhosts, 1);
    EXPECT_EQ(pool.p->search.hostslen, 5);  // searches keep the creation list

    // The same list in another case changes nothing.
    char upper[] = "MASTER:1389";
    params[0] = upper;
    const char *before = lpool_getsparams(pool, 1)[0];
    EXPECT_EQ(lpool_setsparams(pool, params, 1), 0);
    // The comparison ignores case, so the stored text is not replaced and its pointer stays the
    // same.
    EXPECT_EQ(lpool_getsparams(pool, 1)[0], before);

    // A larger array keeps slot 0 and the caller's other slots.
    char **three = lpool_getsparams(pool, 3);
    ASSERT_NE(three, nullptr);
    three[2] = upper;
    char **five = lpool_getsparams(pool, 5);
    ASSERT_NE(five, nullptr);
    EXPECT_STREQ(five[0], "master:1389");
    EXPECT_EQ(five[2], upper);
    // A smaller request after a larger one returns the existing five-slot array without
    // reallocating.
    EXPECT_EQ(lpool_getsparams(pool, 4), five);

    // None: back to the creation list, written into params[0].
    params[0] = nullptr;
    EXPECT_EQ(lpool_setsparams(pool, params, 1), 0);
    // A null first entry restores the creation list and also writes a pointer to it back into the
    // caller's params[0].
    EXPECT_STREQ(params[0], "h1 h2");
    EXPECT_STREQ(lpool_getsparams(pool, 1)[0], "h1 h2");
    // A null array, a zero count or a null pool are each refused with LPOOL_EPARAM.
    EXPECT_EQ(lpool_setsparams(pool, nullptr, 1), LPOOL_EPARAM);
    EXPECT_EQ(lpool_setsparams(pool, params, 0), LPOOL_EPARAM);
    EXPECT_EQ(lpool_setsparams(nullptr, params, 1), LPOOL_EPARAM);
}

TEST(LpoolPool, ReferencesAndEveryBlockGivenBack)
{
    vextest::TortureRun counting(LONG_MAX);
    lpool_ctx *p = nullptr;
    // The pool starts with one reference, and the two addref calls bring it to three.
    ASSERT_EQ(lpool_new(&p, "a b", "cn=admin", "secret", nullptr, counting.cx()), 0);
    lpool_addref(p);
    lpool_addref(p);
    char list[] = "other";
    char *params[1] = {list};
    EXPECT_EQ(lpool_setsparams(p, params, 1), 0);
    EXPECT_NE(lpool_getsparams(p, 4), nullptr);
    // The record is filled from the pool first, so only the bucket count differs from valid
    // values.
    lpool_config c{};
    lpool_getconfig(p, &c, 1);
    c.cache_buckets = 7;
    EXPECT_EQ(lpool_setconfig(p, &c, 1), 0);
    lpool_release(p);
    lpool_release(p);
    // After two of the three releases the pool and its blocks are still alive.
    EXPECT_GT(counting.live_blocks(), 0);
    lpool_release(p);
    // The last release gives back every block, including those from the new list, the grown array
    // and the changed configuration.
    EXPECT_EQ(counting.live_blocks(), 0);
}

TEST(LpoolPool, CreationFailsCleanlyWhenMemoryRunsOut)
{
    auto runs = vextest::torture([](vextest::TortureRun &run) {
        // Starting p at a nonzero value lets the check show that a failed creation sets it back to
        // null.
        lpool_ctx *p = reinterpret_cast<lpool_ctx *>(1);
        int rc = lpool_new(&p, "a b", "cn=admin", "secret", nullptr, run.cx());
        if (rc != 0)
            return run.injected() && p == nullptr;
        lpool_release(p);
        return true;
    });
    // At least one run must have hit an injected failure, and no run may be bad or leak.
    EXPECT_GT(runs.failures, 0);
    EXPECT_EQ(runs.bad, 0);
    EXPECT_EQ(runs.leaked, 0);
}

TEST(LpoolPool, ErrorTexts)
{
    struct Case {
        int code;
        const char *text;
    } cases[] = {{-1, "connection timed out"},
                 {0, "success"},
                 {4, "size limit exceeded"},
                 {9, "unknown error"},
                 {10, "referral"},
                 {32, "no such object"},
                 {49, "invalid credentials"},
                 {80, "other server error"},
                 {82, "Local error"},
                 {84, "Problem decoding LDAP data locally"},
                 {85, "Timed out"},
                 {88, "unknown error"},
                 {89, "Bad parameter to an LDAP routine"},
                 {90, "Insufficient available memory"},
                 {91, "Could not connect to the LDAP server"},
                 {95, "More results to return"},
                 {1000, "unknown error"}};
    // Codes absent from the table, such as 9, 88 and 1000, all map to "unknown error".
    for (const Case &c : cases)
        EXPECT_STREQ(lpool_errstr(nullptr, c.code), c.text) << c.code;
}

TEST(LpoolPoolDeathTest, BrokenContractsStopTheProcess)
{
    // The threadsafe style re-runs the test binary for each death check, which suits a process
    // that starts threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    int not_null = 0;
    // Passing any non-null context aborts on the assertion; the parentheses are escaped because
    // the pattern is a regular expression.
    EXPECT_DEATH(lpool_errstr(&not_null, 0), "i18n_context == \\(void \\*\\)0");
    Pool pool("localhost", nullptr);
    async_glue wrong{};
    wrong.label = 0x123;
    EXPECT_DEATH(lpool_setsocket(pool, &wrong), "ASYNC_SOCKETCTX_LABEL_V1");
    lpool_actconf bad = pool.config().sconf;
    bad.sconf_version = 2;
    lpool_result *r = nullptr;
    EXPECT_DEATH(lpool_search(pool, &r, nullptr, "o=x", 0, nullptr, nullptr, &bad, nullptr, nullptr, nullptr, nullptr),
                 "sconf->sconf_version == LPOOL_ACTCONF_VERSION");
}

TEST(LpoolResults, NullAndForeignRecords)
{
    const char *text = "unchanged";
    lpool_entry *first = reinterpret_cast<lpool_entry *>(1);
    int n = 5, a = 5, v = 5;
    // A null result returns 90 and still resets every output: the text becomes that code's
    // message, the first entry null, and the counts zero.
    EXPECT_EQ(lpool_result_info(nullptr, &text, &first, &n, &a, &v), 90);
    EXPECT_STREQ(text, "Insufficient available memory");
    EXPECT_EQ(first, nullptr);
    EXPECT_EQ(n + a + v, 0);
    uint32_t foreign[16] = {0x1234};
    // A record whose first word is not a result label is rejected with 89.
    EXPECT_EQ(lpool_result_info(reinterpret_cast<lpool_result *>(foreign), &text, nullptr, nullptr, nullptr, nullptr),
              89);
    EXPECT_STREQ(text, "Bad parameter to an LDAP routine");
    EXPECT_EQ(lpool_is_result(nullptr), 0);
    EXPECT_EQ(lpool_is_entry(nullptr), 0);
    EXPECT_EQ(lpool_is_result(foreign), 0);
    EXPECT_EQ(lpool_first_entry(nullptr), nullptr);
    EXPECT_EQ(lpool_next_entry(nullptr), nullptr);
    const char *dn = "x";
    int len = 7;
    // Entry info on a foreign record returns -1 and clears the name pointer and its length.
    EXPECT_EQ(lpool_entry_info(foreign, &dn, &len, nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(dn, nullptr);
    EXPECT_EQ(len, 0);
    char buf[8] = "junk";
    // Copying from a null entry returns 89 and leaves the buffer as an empty string.
    EXPECT_EQ(lpool_copy_value(nullptr, "cn", 1, buf, sizeof buf, &len), 89);
    EXPECT_STREQ(buf, "");
    lpool_result_release(nullptr, nullptr);  // nothing to do

    // A result made from only a code carries that code and no entries.
    lpool_result *bare = lpool_result_new_code(nullptr, 32);
    ASSERT_NE(bare, nullptr);
    EXPECT_EQ(lpool_is_result(bare), 1);
    EXPECT_EQ(lpool_result_info(bare, &text, &first, &n, nullptr, nullptr), 32);
    EXPECT_STREQ(text, "no such object");
    EXPECT_EQ(first, nullptr);
    EXPECT_EQ(n, 0);
    lpool_result_addref(nullptr, bare);
    lpool_result_release(nullptr, bare);
    // The addref made two references, so after one release the record is still a valid result
    // until the final release.
    EXPECT_EQ(lpool_is_result(bare), 1);
    lpool_result_release(nullptr, bare);
}
