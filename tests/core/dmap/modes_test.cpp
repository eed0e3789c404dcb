// One table of lookups run through the host client, the synchronous pool and
// the asynchronous pool (hostkit's socket context): the same answers each way.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "alloc_torture.h"
#include "completion.h"
#include "dmap/dmap_internal.h"
#include "map_fixture.h"
#include "vex_memory.h"
#include "vexcore/lpool.h"

namespace {

using dmaptest::Directory;

enum class Mode { client, pool, async_pool };

std::string mode_name(const ::testing::TestParamInfo<Mode> &info)
{
    switch (info.param) {
    case Mode::client: return "Client";
    case Mode::pool: return "Pool";
    default: return "AsyncPool";
    }
}

using vextest::Completion;

class Modes : public ::testing::TestWithParam<Mode> {
protected:
    // Each suite starts its own server with the schema-1 domain data plus the entries below.
    // PoolOnly and AsyncOnly inherit this function, and Schema2Modes hides it with its own, all
    // through the one static dir_.
    static void SetUpTestSuite() { dir_ = new Directory(vextest::SlapdData::domains_schema1, extra_entries()); }
    // Values one character longer than a map text holds (used cut, each
    // would name another entry), and a domain naming two base DNs.
    static std::string extra_entries()
    {
        // Worked lengths: "cn=" is 3 and ",o=internet" is 11, so the target is 3 + (DMAP_MAXTEXT -
        // 13) + 11 = DMAP_MAXTEXT + 1. The base is 2 + (DMAP_MAXTEXT - 12) + 11, also DMAP_MAXTEXT
        // + 1.
        std::string target = "cn=" + std::string(DMAP_MAXTEXT - 13, 'x') + ",o=internet";
        std::string base = "o=" + std::string(DMAP_MAXTEXT - 12, 'y') + ",o=internet";
        return "dn: dc=longalias,dc=def,o=internet\nobjectClass: alias\nobjectClass: dcObject\nobjectClass: inetDomainAlias\n"
               "dc: longalias\naliasedObjectName: " + target + "\n\n"
               "dn: dc=longbase,dc=def,o=internet\nobjectClass: domain\nobjectClass: inetDomain\n"
               "dc: longbase\ninetDomainBaseDn: " + base + "\n\n"
               "dn: dc=mv,dc=def,o=internet\nobjectClass: domain\nobjectClass: inetDomain\n"
               "dc: mv\ninetDomainBaseDn: dc=mv,dc=def,o=internet\ninetDomainBaseDn: o=other,o=internet\n\n";
    }
    // The map's schema number, read in SetUp; Schema2Modes overrides it to 2 so the same fixture
    // builds maps over the organization tree.
    virtual int schema() const { return 1; }
    // Nulls dir_ after deleting it so the next suite's SetUpTestSuite starts from a clean pointer.
    static void TearDownTestSuite()
    {
        delete dir_;
        dir_ = nullptr;
    }

    void SetUp() override
    {
        // When the server or its client failed to start, hk is null and why carries the reason;
        // the ASSERT ends SetUp and the test body is skipped.
        ASSERT_NE(dir_->hk, nullptr) << dir_->why;
        Mode mode = GetParam();
        dmap_params *p = dmap_initialize_parameters();
        p->schema = schema();
        // In client mode the map talks to the server through the hostkit client alone; no pool is
        // created and pool_ stays null.
        if (mode == Mode::client) {
            p->ldap_client = hostkit_ldap_client(dir_->hk);
        } else {
            // The pool is given "host:port" rather than the URL; lpool_new returns 0 on success.
            std::string host = dir_->slapd->host() + ":" + std::to_string(dir_->slapd->port());
            ASSERT_EQ(lpool_new(&pool_, host.c_str(), nullptr, nullptr, nullptr, nullptr), 0);
            p->pool = pool_;
        }
        // In async mode the same pool is switched to hostkit's socket glue, the map gets that glue
        // too, and a dispatcher from the engine is handed to every lookup. In the other modes
        // disp_ stays null.
        if (mode == Mode::async_pool) {
            engine_ = hostkit_engine_new(nullptr);
            ASSERT_NE(engine_, nullptr);
            lpool_setsocket(pool_, const_cast<async_glue *>(hostkit_glue()));
            p->glue = hostkit_glue();
            disp_ = hostkit_dispatcher_new(engine_);
        }
        // No printer is passed here, unlike MapUnder.
        map_ = dmap_initialize_domain_map(p, nullptr);
        ASSERT_NE(map_, nullptr);
    }
    void TearDown() override
    {
        // The dispatcher is waited on first so that no callback can still be running when the map,
        // the pool and then the engine are torn down.
        if (disp_) {
            EXPECT_EQ(hostkit_dispatcher_wait(disp_, 5000), 0);
            hostkit_dispatcher_release(disp_);
        }
        dmap_dispose_domain_map(map_, nullptr);
        lpool_release(pool_);
        if (engine_)
            hostkit_engine_destroy(engine_);
    }

    // A lookup run the way the mode runs it; the final status.
    int lookup(bool by_dn, const std::string &text, dmap_entry **entry)
    {
        // -99 is a sentinel that no completion writes, so an unset status shows up as a mismatch.
        int status = -99;
        // Snapshot of the running callback count, so that several lookups in one test each wait
        // for exactly one more callback.
        int calls = done_.calls;
        // Both locate functions share one signature, so a single call serves lookups by name and
        // by base DN.
        auto locate = by_dn ? dmap_locate_basedn : dmap_locate_domain;
        int rc = locate(map_, text.data(), int(text.size()), entry, nullptr, disp_, Completion::done, &done_,
                        &status);
        EXPECT_TRUE(done_.wait_for(calls + 1)) << "no callback for " << text;
        // The lock makes the read of calls consistent with the thread that ran the callback.
        std::lock_guard<std::mutex> lock(done_.mu);
        EXPECT_EQ(done_.calls, calls + 1) << "one callback per lookup";
        // In async mode the return can be DMAP_PENDING while the status arrives later, so only the
        // synchronous modes require the return to equal the callback's status.
        if (GetParam() != Mode::async_pool) {
            EXPECT_EQ(rc, status);
        }
        return status;
    }

    static Directory *dir_;
    lpool_ctx *pool_ = nullptr;
    async_engine *engine_ = nullptr;
    GDisp *disp_ = nullptr;
    dmap *map_ = nullptr;
    // Counts callbacks across the whole test; lookup() and the async tests wait on it.
    Completion done_;
};
Directory *Modes::dir_ = nullptr;

// One row of the shared table: the expected final status, and the expected domain name, or nullptr
// when no entry may be returned.
struct Case {
    bool by_dn;
    std::string_view text;
    int status;
    const char *domain;
};

// Order matters. "ABC.def" relies on the cache filled by the row before it, and the repeated
// "longbase.def" checks that a failure was not cached. The last row's length of 31 is the 18
// characters of "o=twins,o=internet", the NUL, and the 12 characters of ",o=elsewhere".
const Case kCases[] = {
    {false, "abc.def", 0, "abc.def"},
    {false, "ABC.def", 0, "abc.def"},  // from the cache
    {false, "alias.def", 0, "xyz.def"},
    {false, "alias2.def", -1, nullptr},
    {false, "lost.def", -1, nullptr},
    {false, "missing.def", -1, nullptr},
    {false, "rootalias.def", -1, nullptr},
    {false, "nobase.def", -1, nullptr},
    {false, "nothere.def", -1, nullptr},
    {false, "flagtwo.def", 0, "FlagTwo.def"},
    {false, "sharer.def", 0, "sharer.def"},
    {false, "self.def", 0, "self.def"},
    {false, "bad!name", -1, nullptr},
    {false, "longalias.def", -1, nullptr},
    {false, "longbase.def", DMAP_ETOOLONG, nullptr},
    {false, "longbase.def", DMAP_ETOOLONG, nullptr},  // nothing was cached
    {false, "mv.def", 0, "mv.def"},                   // the first of two base DNs
    {true, "uid=joe, ou=People, o=abc.def, o=internet", 0, "abc.def"},
    {true, "o=twins,o=internet", 0, "twin2.def"},
    {true, "cn=x,o=nowhere,o=internet", 0, "orphan2.def"},
    {true, "uid=x,o=Paren (Star*),o=internet", 0, "paren.def"},
    {true, "o=unknown", -1, nullptr},
    // A NUL within the given length: never looked up as the text before it.
    {true, std::string_view("o=twins,o=internet\0,o=elsewhere", 31), -1, nullptr},
};

// Every found entry is released before the next row, so each row sees only what the cache kept.
TEST_P(Modes, TheSameAnswersEachWay)
{
    for (const auto &c : kCases) {
        SCOPED_TRACE(std::string(c.text));
        dmap_entry *e = nullptr;
        EXPECT_EQ(lookup(c.by_dn, std::string(c.text), &e), c.status);
        if (!c.domain) {
            EXPECT_EQ(e, nullptr);
            continue;
        }
        ASSERT_NE(e, nullptr);
        EXPECT_STREQ(dmap_get_domain_name(e, nullptr), c.domain);
        dmap_release_domain(e, nullptr);
    }
}

TEST_P(Modes, ValuesOfTheDomainAndOfItsBaseNode)
{
    dmap_entry *e = nullptr;
    ASSERT_EQ(lookup(false, "abc.def", &e), 0);
    char **values = nullptr;
    // Selector 3 finds "l" on the base node while selector 1 does not. Values from dmap_get_values
    // are not freed here, while those from the copy variant are freed with dmap_free_values.
    ASSERT_EQ(dmap_get_values(e, "l", &values, 3, nullptr), 0);
    EXPECT_STREQ(values[0], "base city");
    EXPECT_EQ(dmap_get_values(e, "l", &values, 1, nullptr), -1);
    intptr_t *lens = nullptr;
    ASSERT_EQ(dmap_get_values_copy(e, "businessCategory", &values, &lens, 1, nullptr), 0);
    EXPECT_STREQ(values[1], "bc");
    // The lengths array of the copy ends with -1 after the last value; here that is index 2, after
    // two values.
    EXPECT_EQ(lens[2], -1);
    dmap_free_values(values);
    dmap_release_domain(e, nullptr);

    // Two domains on a base DN without entry: no base node for either.
    ASSERT_EQ(lookup(true, "o=nowhere,o=internet", &e), 0);
    dmap_entry *first = nullptr;
    ASSERT_EQ(lookup(false, "orphan1.def", &first), 0);
    EXPECT_EQ(dmap_get_values(e, "description", &values, DMAP_BASE_NODE, nullptr), -1);
    EXPECT_EQ(dmap_get_values(first, "description", &values, DMAP_BASE_NODE, nullptr), -1);
    // Selector 3 still reaches the domain entry's own description even though the base-node
    // selector fails.
    ASSERT_EQ(dmap_get_values(first, "description", &values, 3, nullptr), 0);
    EXPECT_STREQ(values[0], "orphan one");
    dmap_release_domain(first, nullptr);
    dmap_release_domain(e, nullptr);
}

TEST_P(Modes, FirstOfTwoBaseDnsIsTheBase)
{
    dmap_entry *e = nullptr;
    ASSERT_EQ(lookup(false, "mv.def", &e), 0);
    // The base DN is the first value of inetDomainBaseDn, not the second "o=other" value.
    EXPECT_STREQ(dmap_get_base_dn(e, nullptr), "dc=mv,dc=def,o=internet");
    dmap_release_domain(e, nullptr);
}

TEST_P(Modes, ListedAttributesNarrowTheSearches)
{
    // Listing an attribute returns 1 here; afterwards an unlisted attribute is refused with
    // DMAP_ENOTLISTED instead of being read.
    ASSERT_EQ(dmap_list_known_attribute(map_, "description", nullptr), 1);
    dmap_entry *e = nullptr;
    ASSERT_EQ(lookup(false, "abc.def", &e), 0);
    char **values = nullptr;
    ASSERT_EQ(dmap_get_values(e, "description", &values, DMAP_BASE_NODE, nullptr), 0);
    EXPECT_STREQ(values[0], "base node of abc.def");
    EXPECT_EQ(dmap_get_values(e, "businessCategory", &values, 3, nullptr), DMAP_ENOTLISTED);
    dmap_release_domain(e, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Dmap, Modes, ::testing::Values(Mode::client, Mode::pool, Mode::async_pool), mode_name);

// The organization tree, with an organization naming two preferred domains
// and one naming an empty one.
class Schema2Modes : public Modes {
protected:
    // Schema-2 data plus two organizations: one names two preferred domains, and one has an empty
    // velPreferredDomain value.
    static void SetUpTestSuite()
    {
        dir_ = new Directory(vextest::SlapdData::domains_schema2,
                             "dn: o=Multi Org,o=internet\nobjectClass: organization\n"
                             "objectClass: velManagedOrganization\no: Multi Org\n"
                             "velPreferredDomain: multi.def\nvelPreferredDomain: second.def\n\n"
                             "dn: o=Empty Org,o=internet\nobjectClass: organization\n"
                             "objectClass: velManagedOrganization\no: Empty Org\nvelPreferredDomain:\n\n");
    }
    int schema() const override { return 2; }
};

TEST_P(Schema2Modes, EnumerationPassesTheFirstPreferredDomainOfEach)
{
    std::multiset<std::string> names;
    auto collect = [](const char *name, void *arg) {
        static_cast<std::multiset<std::string> *>(arg)->insert(name);
        return 1;
    };
    // Six callbacks in all. "Empty Org" contributes "", and "Multi Org" only multi.def. A multiset
    // is used so that a duplicate name would show.
    EXPECT_EQ(dmap_enumerate_domains(map_, collect, &names), 6);
    EXPECT_EQ(names, (std::multiset<std::string>{"", "abc.def", "multi.def", "sep.def", "shareone.def",
                                                 "sharetwo.def"}));
}

INSTANTIATE_TEST_SUITE_P(Dmap, Schema2Modes, ::testing::Values(Mode::client, Mode::pool, Mode::async_pool),
                         mode_name);

// Reuses the Modes fixture, but is instantiated only for the modes that create pool_.
class PoolOnly : public Modes {};

TEST_P(PoolOnly, TheMapsSearchesBypassThePoolsResultCache)
{
    // Turns on the pool's result cache (64 buckets) so that a repeated direct search returns the
    // same cached result.
    lpool_config config{};
    lpool_getconfig(pool_, &config, LPOOL_CONFIG_VERSION);
    config.cache_buckets = 64;
    config.sconf.cache = 1;
    ASSERT_EQ(lpool_setconfig(pool_, &config, LPOOL_CONFIG_VERSION), 0);
    dmap_entry *e = nullptr;
    ASSERT_EQ(lookup(false, "abc.def", &e), 0);
    const char *filter = "(|(objectclass=inetDomain)(objectclass=inetdomainalias))";
    lpool_result *direct = nullptr, *again = nullptr;
    lpool_search(pool_, &direct, nullptr, "dc=abc,dc=def,o=internet", LPOOL_SCOPE_BASE, filter, nullptr, nullptr,
                 nullptr, nullptr, nullptr, nullptr);
    lpool_search(pool_, &again, nullptr, "dc=abc,dc=def,o=internet", LPOOL_SCOPE_BASE, filter, nullptr, nullptr,
                 nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(direct, nullptr);
    EXPECT_EQ(again, direct) << "the pool caches this search";
    // holder->result is the result the map kept for the entry; differing from the cached one shows
    // the map's own search skipped the cache.
    EXPECT_NE(direct, e->holder->result) << "the map's own search was not cached";
    lpool_result_release(pool_, again);
    lpool_result_release(pool_, direct);
    dmap_release_domain(e, nullptr);
}

TEST_P(PoolOnly, ErrorTextsAreThePoolsForLdapCodes)
{
    // A positive LDAP code takes the pool's text, and the map's own negative code -3 takes its own
    // message.
    EXPECT_STREQ(dmap_err2string(32), lpool_errstr(nullptr, 32));
    EXPECT_STREQ(dmap_err2string(-3), "Attribute not listed");
}

// Every allocation of a map's life over the pool fails once, the pool's and
// the glue's included: each lookup still completes once, with its answer or,
// after a failure, with an error, and nothing is left behind.
TEST_P(PoolOnly, AllocationFailuresReleaseEverything)
{
    // The torture body swaps map_ so that lookup() uses each run's map; the fixture's map is
    // restored afterwards for TearDown to dispose.
    dmap *fixture_map = map_;
    struct Expect {
        bool by_dn;
        const char *text;
        int status;
    } const lookups[] = {
        {false, "abc.def", 0}, {false, "alias.def", 0}, {false, "nothere.def", -1}, {true, "o=twins,o=internet", 0}};
    // Each run fails one allocation. run.injected() says whether that failure has happened, so an
    // early null return counts as correct only if one was injected.
    auto runs = vextest::torture([&](vextest::TortureRun &run) {
        dmap_params *p = dmap_initialize_parameters();
        if (!p)
            return run.injected();
        p->pool = pool_;
        if (GetParam() == Mode::async_pool)
            p->glue = hostkit_glue();
        map_ = dmap_initialize_domain_map(p, nullptr);
        if (!map_)
            return run.injected();
        bool ok = true;
        for (const auto &l : lookups) {
            dmap_entry *e = nullptr;
            int status = lookup(l.by_dn, l.text, &e);
            // A lookup must give its expected status, or any error once the failure has been
            // injected; an entry must come back exactly when the status is 0.
            ok &= status == l.status || (status != 0 && run.injected());
            ok &= (status == 0) == (e != nullptr);
            if (e)
                dmap_release_domain(e, nullptr);
        }
        dmap_dispose_domain_map(map_, nullptr);
        return ok;
    });
    map_ = fixture_map;
    // failures > 0 proves injections reached the code; bad == 0 means no run gave a wrong answer.
    EXPECT_GT(runs.failures, 0);
    EXPECT_EQ(runs.bad, 0);
    runs.print(GetParam() == Mode::pool ? "map over the pool" : "map over the asynchronous pool");
}

INSTANTIATE_TEST_SUITE_P(Dmap, PoolOnly, ::testing::Values(Mode::pool, Mode::async_pool), mode_name);

class AsyncOnly : public Modes {};

TEST_P(AsyncOnly, ReturnsPendingAndFillsTheAnswerBeforeTheCallback)
{
    dmap_entry *e = nullptr;
    int status = -99;
    // The length 7 is that of "xyz.def"; the domain is not yet cached, so the search runs on the
    // dispatcher and the call returns DMAP_PENDING.
    int rc = dmap_locate_domain(map_, "xyz.def", 7, &e, nullptr, disp_, Completion::done, &done_, &status);
    EXPECT_EQ(rc, DMAP_PENDING);
    ASSERT_TRUE(done_.wait_for(1));
    EXPECT_EQ(status, 0);
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(dmap_get_domain_name(e, nullptr), "xyz.def");
    dmap_release_domain(e, nullptr);
    // Found in the cache: answered at once, the callback before the return.
    rc = dmap_locate_domain(map_, "xyz.def", 7, &e, nullptr, disp_, Completion::done, &done_, &status);
    // A cached hit completes inside the call, so the count is already 2 without waiting.
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(done_.calls, 2);
    dmap_release_domain(e, nullptr);
}

TEST_P(AsyncOnly, SearchThatCannotStartStillCompletesWith90)
{
    // With a list of attributes the pool's first allocation copies it; when
    // that fails the search never starts and its callback comes without a
    // result.
    ASSERT_EQ(dmap_list_known_attribute(map_, "description", nullptr), 1);
    dmap_entry *e = nullptr;
    int status = -99;
    // Fails the first allocation from here on; it is reset right after the call so the injection
    // covers only the start of this search.
    vex_memory_fail_at(1);
    int rc = dmap_locate_domain(map_, "abc.def", 7, &e, nullptr, disp_, Completion::done, &done_, &status);
    vex_memory_fail_at(0);
    EXPECT_EQ(rc, DMAP_PENDING);
    ASSERT_TRUE(done_.wait_for(1));
    // The pool's out-of-memory code reaches the callback, and no entry is set.
    EXPECT_EQ(status, LPOOL_ENOMEM);
    EXPECT_EQ(e, nullptr);
    // Nothing was cached: the next lookup finds the domain.
    ASSERT_EQ(lookup(false, "abc.def", &e), 0);
    dmap_release_domain(e, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Dmap, AsyncOnly, ::testing::Values(Mode::async_pool), mode_name);

}  // namespace
