// Administrator questions against the groups of duser.ldif, asked through
// the host's client, the synchronous pool and the asynchronous pool: the
// same answers each way, the callback once, the table loaded once and
// loaded again after a failure.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "duser_fixture.h"
#include "vex_memory.h"

namespace {

using dusertest::Ask;
using dusertest::Mode;
using dusertest::Site;

const std::string kAbcPeople = "ou=People,o=abc.def,o=internet";
const std::string kChain = "o=chain.def,o=internet";

struct Question {
    const char *domain;
    Ask kind;
    std::string text;
    int answer;
};

const std::vector<Question> &questions()
{
    static const std::vector<Question> table = {
        // The group itself, a member, a member of a plain group that is a member.
        {"abc.def", Ask::dn, "cn=Domain Administrators,ou=Groups,o=abc.def,o=internet", 1},
        {"abc.def", Ask::dn, "uid=ann," + kAbcPeople, 1},
        {"abc.def", Ask::dn, "UID=Ann , OU=people,  o=ABC.def,O=internet", 1},
        {"abc.def", Ask::dn, "<uid=ann, ou=People, o=abc.def, o=internet>", 1},
        {"abc.def", Ask::dn, "cn=Helpdesk,ou=Groups,o=abc.def,o=internet", 1},
        {"abc.def", Ask::dn, "uid=hal," + kAbcPeople, 1},
        {"abc.def", Ask::id, "ann", 1},
        {"abc.def", Ask::id, "ANN", 1},
        {"abc.def", Ask::id, "ann@abc.def", 1},
        {"abc.def", Ask::id, "hal", 1},
        // Not administrators: other users, a group without the class and its
        // member, a member that does not exist, a parent of a member's DN.
        {"abc.def", Ask::id, "joe", 0},
        {"abc.def", Ask::dn, "uid=joe," + kAbcPeople, 0},
        {"abc.def", Ask::dn, "cn=Mail Users,ou=Groups,o=abc.def,o=internet", 0},
        {"abc.def", Ask::id, "bob", 0},
        {"abc.def", Ask::dn, "uid=ghost," + kAbcPeople, 0},
        {"abc.def", Ask::id, "ghost", 0},
        {"abc.def", Ask::dn, kAbcPeople, 0},
        {"abc.def", Ask::id, "ann@xyz.def", 0},
        {"abc.def", Ask::id, "ann@", 0},
        // A member from xyz.def: its identifier belongs to its own domain.
        {"abc.def", Ask::dn, "uid=xena,ou=People,o=xyz.def,o=internet", 1},
        {"abc.def", Ask::id, "xena@xyz.def", 1},
        {"abc.def", Ask::id, "XENA@XYZ.DEF", 1},
        {"abc.def", Ask::id, "xena", 0},
        // xyz.def's own administrator is not abc.def's, nor is abc.def's its.
        {"abc.def", Ask::id, "zed@xyz.def", 0},
        {"xyz.def", Ask::id, "zed", 1},
        {"xyz.def", Ask::id, "ann@abc.def", 0},
        {"xyz.def", Ask::id, "xena", 0},
        // Texts that cannot be keys are answered 0, never cut to one that is.
        {"abc.def", Ask::id, "", 0},
        {"abc.def", Ask::id, std::string("ann\0x", 5), 0},
        {"abc.def", Ask::id, std::string("ann@abc.def\0", 12), 0},
        {"abc.def", Ask::dn, "uid=ann," + kAbcPeople + std::string(1, '\0') + ",o=x", 0},
        {"abc.def", Ask::dn, "uid=ann," + kAbcPeople + std::string(1100, ' '), 0},
        {"abc.def", Ask::dn, "uid=ann," + kAbcPeople + "," + std::string(1000, 'x'), 0},
        {"abc.def", Ask::id, "ann@" + std::string(1100, 'a'), 0},
        // The chain: levels 0 to 4 below the administrator group are
        // recorded, level 5 is not.
        {"chain.def", Ask::dn, "cn=Administrators," + kChain, 1},
        {"chain.def", Ask::id, "level1", 1},
        {"chain.def", Ask::id, "level2", 1},
        {"chain.def", Ask::id, "level3", 1},
        {"chain.def", Ask::id, "level4", 1},
        {"chain.def", Ask::dn, "cn=group4," + kChain, 1},
        {"chain.def", Ask::id, "level5", 0},
        {"chain.def", Ask::dn, "uid=level5," + kChain, 0},
        {"chain.def", Ask::dn, "cn=group5," + kChain, 0},
        {"chain.def", Ask::id, "level6", 0},
        // The cycle ends at the depth limit with its members recorded.
        {"cycle.def", Ask::dn, "cn=ring b,o=cycle.def,o=internet", 1},
        {"cycle.def", Ask::id, "cyclist", 1},
        {"cycle.def", Ask::id, "cyclist@cycle.def", 1},
    };
    return table;
}

class Modes : public dusertest::WithDirectory<::testing::TestWithParam<Mode>> {
protected:
    void SetUp() override
    {
        WithDirectory::SetUp();
        if (HasFatalFailure())
            return;
        site_ = std::make_unique<Site>(dir_, GetParam());
        ASSERT_NE(site_->map(), nullptr);
    }
    void TearDown() override { site_.reset(); }

    std::unique_ptr<Site> site_;
};

TEST_P(Modes, TheSameAnswersEachWay)
{
    for (const auto &q : questions()) {
        SCOPED_TRACE(std::string(q.domain) + ": " + q.text.substr(0, 80));
        dmap_entry *e = site_->domain(q.domain);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(site_->ask(e, q.kind, q.text), q.answer);
        EXPECT_TRUE(dusertest::loaded(e));
        dmap_release_domain(e, nullptr);
    }
}

TEST_P(Modes, AFailedLoadIsTriedAgainOnTheNextQuestion)
{
    dmap_entry *e = site_->domain("abc.def");
    ASSERT_NE(e, nullptr);
    // Through the client the group search is refused; through the pool its
    // first allocation fails, so the search cannot even start.
    if (GetParam() == Mode::client)
        site_->recorder().fail_searches(1);
    else
        vex_memory_fail_at(1);
    int answer = site_->ask(e, Ask::id, "ann");
    vex_memory_fail_at(0);
    EXPECT_EQ(answer, 0);
    EXPECT_FALSE(dusertest::loaded(e));
    EXPECT_EQ(site_->ask(e, Ask::id, "ann"), 1);
    EXPECT_TRUE(dusertest::loaded(e));
    dmap_release_domain(e, nullptr);
}

TEST_P(Modes, AQuestionWithoutAnAnswerCellRunsHereAndCallsBackOnce)
{
    dmap_entry *e = site_->domain("abc.def");
    ASSERT_NE(e, nullptr);
    auto &done = site_->completion();
    std::string dn = "uid=hal," + kAbcPeople;
    int rc = duser_is_admin_dn(e, dn.data(), int(dn.size()), nullptr, site_->disp(), dusertest::Completion::done,
                               &done, nullptr);
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(done.count(), 1) << "called back before returning";
    EXPECT_TRUE(dusertest::loaded(e));
    // And without a callback at all.
    EXPECT_EQ(duser_is_admin_id(e, "hal", 3, nullptr, nullptr, nullptr, nullptr, nullptr), 1);
    EXPECT_EQ(duser_is_admin_id(e, "joe", 3, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
    dmap_release_domain(e, nullptr);
}

TEST_P(Modes, ALoadedDomainIsAnsweredBeforeTheCallReturns)
{
    dmap_entry *e = site_->domain("abc.def");
    ASSERT_NE(e, nullptr);
    ASSERT_EQ(site_->ask(e, Ask::id, "ann"), 1);
    auto &done = site_->completion();
    int before = done.count();
    int answer = -1;
    int rc = duser_is_admin_id(e, "hal", 3, nullptr, site_->disp(), dusertest::Completion::done, &done, &answer);
    EXPECT_EQ(answer, 1);
    EXPECT_EQ(done.count(), before + 1);
    EXPECT_EQ(rc, GetParam() == Mode::async_pool ? 0 : 1);
    dmap_release_domain(e, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Duser, Modes, ::testing::Values(Mode::client, Mode::pool, Mode::async_pool),
                         dusertest::mode_name);

// ---- what the load asks of the directory (through the recorded client) ----

class Load : public Modes {};

std::vector<dmaptest::SearchRecord> load_searches(Site &site, const char *domain)
{
    dmap_entry *e = site.domain(domain);
    EXPECT_NE(e, nullptr);
    if (!e)
        return {};
    site.recorder().clear();
    EXPECT_EQ(site.ask(e, Ask::id, "nobody"), 0);
    auto searches = site.recorder().searches();
    site.recorder().clear();
    // Loaded: the next question asks nothing.
    site.ask(e, Ask::id, "somebody");
    EXPECT_EQ(site.recorder().search_count(), 0u);
    dmap_release_domain(e, nullptr);
    return searches;
}

TEST_P(Load, OneGroupSearchThenOneBaseSearchPerMemberWithinTheDepth)
{
    auto searches = load_searches(*site_, "chain.def");
    // Members of the entries at levels 0 to 3: two each.
    ASSERT_EQ(searches.size(), 1u + 8u);
    EXPECT_EQ(searches[0].base, kChain);
    EXPECT_EQ(searches[0].scope, LDAP_CLIENT_SCOPE_SUBTREE);
    EXPECT_EQ(searches[0].filter, "(&(objectclass=groupOfUniqueNames)(objectclass=inetMailAdministrator))");
    EXPECT_EQ(searches[0].attrs, (std::vector<std::string>{"uid", "uniqueMember"}));
    std::vector<std::string> bases;
    for (size_t i = 1; i < searches.size(); ++i) {
        EXPECT_EQ(searches[i].scope, LDAP_CLIENT_SCOPE_BASE);
        EXPECT_EQ(searches[i].filter, "(objectclass=*)");
        EXPECT_EQ(searches[i].attrs, (std::vector<std::string>{"uid", "uniqueMember"}));
        bases.push_back(searches[i].base);
    }
    // Members in the order the entries list them, depth first.
    EXPECT_EQ(bases, (std::vector<std::string>{"uid=level1," + kChain, "cn=group1," + kChain, "uid=level2," + kChain,
                                               "cn=group2," + kChain, "uid=level3," + kChain, "cn=group3," + kChain,
                                               "uid=level4," + kChain, "cn=group4," + kChain}));
}

TEST_P(Load, ACycleOfGroupsEndsAtTheDepthLimit)
{
    // ring a (level 1) -> ring b, cyclist (2) -> ring a (3) -> ring b,
    // cyclist (4), whose members are not searched.
    EXPECT_EQ(load_searches(*site_, "cycle.def").size(), 1u + 1u + 2u + 1u + 2u);
}

TEST_P(Load, AMemberOfAnotherDomainIsPlacedByItsBaseDn)
{
    dmap_entry *e = site_->domain("abc.def");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(site_->ask(e, Ask::id, "xena@xyz.def"), 1);
    void *none = nullptr;
    EXPECT_EQ(dmap_access_user_info(e, "DUSER_ADMIN_ID|xena@xyz.def", 27, DMAP_FIND, &none, nullptr),
              DMAP_TABLE_DONE);
    EXPECT_EQ(dmap_access_user_info(e, "DUSER_ADMIN_ID|ann@abc.def", 26, DMAP_FIND, &none, nullptr),
              DMAP_TABLE_DONE);
    EXPECT_EQ(dmap_access_user_info(e, "DUSER_ADMIN_DN|uid=ghost,ou=People,o=abc.def,o=internet", 55, DMAP_FIND,
                                    &none, nullptr),
              DMAP_TABLE_NOTFOUND);
    dmap_release_domain(e, nullptr);
}

TEST_P(Load, TheLoadPrintsAtItsLevels)
{
    for (int level : {1, 2, 3}) {
        SCOPED_TRACE(level);
        Site site(dir_, Mode::client, level);
        dmap_entry *e = site.domain("abc.def");
        ASSERT_NE(e, nullptr);
        site.printer().lines.clear();
        EXPECT_EQ(site.ask(e, Ask::id, "hal"), 1);
        const auto &p = site.printer();
        EXPECT_EQ(p.saw("  Performing subtree search for admins on tree o=abc.def,o=internet with filter "
                        "(&(objectclass=groupOfUniqueNames)(objectclass=inetMailAdministrator))\n"),
                  level > 2);
        EXPECT_EQ(p.saw("  Search returned 'Success' (0)\n"), level > 1);
        EXPECT_EQ(p.saw("  Search returned 'No such object' (32)\n"), level > 1) << "the missing member";
        EXPECT_EQ(p.saw("  Adding admin DN DUSER_ADMIN_DN|uid=hal,ou=People,o=abc.def,o=internet to hash\n"),
                  level > 1);
        EXPECT_EQ(p.saw("  Adding admin ID DUSER_ADMIN_ID|xena@xyz.def to hash\n"), level > 1);
        dmap_release_domain(e, nullptr);
    }
}

// A load cut short by busy member searches keeps the group it found but is
// not marked done; a failed group search then answers 0 even for that group.
TEST_P(Load, AFailedGroupSearchAnswersNoAfterAPartialLoad)
{
    dmap_entry *e = site_->domain("abc.def");
    ASSERT_NE(e, nullptr);
    const std::string group = "cn=Domain Administrators,ou=Groups,o=abc.def,o=internet";
    site_->recorder().fail_searches(1000, 1);
    EXPECT_EQ(site_->ask(e, Ask::dn, group), 1);
    EXPECT_FALSE(dusertest::loaded(e));
    site_->recorder().fail_searches(1);
    EXPECT_EQ(site_->ask(e, Ask::dn, group), 0);
    EXPECT_FALSE(dusertest::loaded(e));
    EXPECT_EQ(site_->ask(e, Ask::dn, group), 1);
    EXPECT_TRUE(dusertest::loaded(e));
    dmap_release_domain(e, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Duser, Load, ::testing::Values(Mode::client), dusertest::mode_name);

}  // namespace
