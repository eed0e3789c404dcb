// Lookups by name and by DN, attribute reads and enumeration through the host
// client against the private slapd's domain-component tree (schema 1) and
// organization tree (schema 2).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "alloc_torture.h"
#include "dmap/dmap_internal.h"
#include "map_fixture.h"
#include "vex_clock.h"

namespace {

using dmaptest::Directory;
using dmaptest::domain_of;
using dmaptest::MapUnder;

// The filter that a lookup by name sends with its base-scope search of the domain DN; it matches a
// domain or an alias.
const char *const kDomainFilter = "(|(objectclass=inetDomain)(objectclass=inetdomainalias))";

// One server per suite, holding the suite's directory.
template <vextest::SlapdData data>
class DirectorySuite : public ::testing::Test {
protected:
    // One Directory per suite, created before the suite's first test and deleted after its last.
    // The tests share the server, and each one builds its own map.
    static void SetUpTestSuite() { dir_ = new Directory(data); }
    static void TearDownTestSuite()
    {
        delete dir_;
        dir_ = nullptr;
    }
    // If the server failed to start, each test fails with the reason instead of using a null
    // handle.
    void SetUp() override { ASSERT_NE(dir_->hk, nullptr) << dir_->why; }
    static Directory *dir_;
};
template <vextest::SlapdData data>
Directory *DirectorySuite<data>::dir_ = nullptr;

using Schema1 = DirectorySuite<vextest::SlapdData::domains_schema1>;
using Schema2 = DirectorySuite<vextest::SlapdData::domains_schema2>;

TEST_F(Schema1, DomainIsSearchedOnceThenServedFromTheCache)
{
    // The third MapUnder argument is the debug level; 3 makes lookups print the lines the tests
    // look for.
    MapUnder m(dir_->hk, 1, 3);
    dmap_entry *e = nullptr;
    ASSERT_EQ(m.locate("abc.def", &e), 0);
    EXPECT_EQ(domain_of(e), "abc.def");
    EXPECT_STREQ(dmap_get_canonical_name(e, nullptr), "abc.def");
    EXPECT_STREQ(dmap_get_lower_canonical_name(e, nullptr), "abc.def");
    int len = 0;
    // len receives the base DN's length: o=abc.def, is 10 characters and o=internet is 10, so 20.
    EXPECT_STREQ(dmap_get_base_dn(e, &len), "o=abc.def,o=internet");
    EXPECT_EQ(len, 20);
    EXPECT_STREQ(dmap_get_domain_dn(e, nullptr), "dc=abc,dc=def,o=internet");
    EXPECT_EQ(e->canonical_flag, 3);

    auto searches = m.recorder.searches();
    // A miss makes two base-scope searches. The first is the domain entry, asking for every
    // attribute because none is listed yet; the second is its base node.
    ASSERT_EQ(searches.size(), 2u);
    EXPECT_EQ(searches[0].base, "dc=abc,dc=def,o=internet");
    EXPECT_EQ(searches[0].scope, 0);
    EXPECT_EQ(searches[0].filter, kDomainFilter);
    EXPECT_TRUE(searches[0].all_attrs);
    EXPECT_EQ(searches[1].base, "o=abc.def,o=internet");
    EXPECT_EQ(searches[1].scope, 0);
    EXPECT_EQ(searches[1].filter, "(objectclass=*)");

    // One reference for the caller, one per node: abc.def and its base DN.
    EXPECT_EQ(e->refcount, 3);
    // Blanks around the name and its case are ignored. The padded, mixed-case name finds the same
    // node, adds one reference and searches nothing.
    dmap_entry *again = nullptr;
    ASSERT_EQ(m.locate(" Abc.Def ", &again), 0);
    EXPECT_EQ(again, e);
    EXPECT_TRUE(m.printer.saw("  Found in domain name table, refcount now 4\n"));
    EXPECT_EQ(m.recorder.search_count(), 2u);

    int nodes = 0, hits = 0, misses = 0, inserts = 0;
    dmap_domain_statistics(m.map, &nodes, nullptr, nullptr, nullptr, nullptr, &hits, &misses, &inserts, nullptr,
                           nullptr);
    // The first lookup counts one miss and one insert, the second one hit, and each table holds
    // one node.
    EXPECT_EQ(nodes, 1);
    EXPECT_EQ(hits, 1);
    EXPECT_EQ(misses, 1);
    EXPECT_EQ(inserts, 1);
    dmap_basedn_statistics(m.map, &nodes, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                           nullptr);
    EXPECT_EQ(nodes, 1);
    // Both caller references go back, leaving only the two nodes' references.
    dmap_release_domain(again, &m.printer);
    dmap_release_domain(e, &m.printer);
}

// Every outcome of a lookup by name: status, the message that tells it, and
// whether the answer was cached (a second lookup that does not search).
struct NameCase {
    const char *name;
    int status;
    const char *domain;   // the entry's domain name on success
    const char *message;  // a line the lookup prints at level 3, or null
    bool cached;          // the same lookup again makes no search
};

// cached compares search counts around a repeated lookup; for names refused before any search, the
// count stays put as well. lost.def aliases missing.def, whose negative answer is stored under
// missing.def, so lost.def searches again. flagone.def keeps the looked-up name though its
// canonical name is FlagOne.def, while flagtwo.def takes the canonical FlagTwo.def.
const NameCase kNameCases[] = {
    {"abc.def", 0, "abc.def", "Result canonical domain name abc.def, canonical flag 3\n", true},
    // Without base DN and without alias target: no answer, and nothing cached.
    {"nobase.def", -1, nullptr, nullptr, false},
    {"alias.def", 0, "xyz.def", "  Alias found pointing to xyz.def domain\n", true},
    {"alias2.def", -1, nullptr,
     "  Alias for alias2.def exists but doesn't point at a valid entry; add negative cache entry\n", true},
    {"lost.def", -1, nullptr, "  Creating negative cache entry for missing.def\n", false},
    {"rootalias.def", -1, nullptr, nullptr, false},
    {"nothere.def", -1, nullptr, "  Creating negative cache entry for nothere.def\n", true},
    {"abc!def", -1, nullptr, "  Illegal character found in domain name\n", true},
    {"a..def", -1, nullptr, "  Illegal character found in domain name\n", true},
    {"def.", -1, nullptr, "  Illegal character found in domain name\n", true},
    {"  ", -1, nullptr, "  Domain name is empty\n", true},
    {"flagone.def", 0, "flagone.def", "Result canonical domain name FlagOne.def, canonical flag 1\n", true},
    {"flagtwo.def", 0, "FlagTwo.def", "Result canonical domain name flagtwo.def, canonical flag 2\n", true},
    {"sharer.def", 0, "sharer.def", "Result canonical domain name abc.def, canonical flag 0\n", true},
    {"self.def", 0, "self.def", "Result baseDN dc=self,dc=def,o=internet\n", true},
};

TEST_F(Schema1, EveryOutcomeOfALookupByName)
{
    for (const auto &c : kNameCases) {
        SCOPED_TRACE(c.name);
        MapUnder m(dir_->hk, 1, 3);
        // e starts as a non-null junk pointer, so a failing lookup must clear it rather than leave
        // it alone. status starts at -99 to show that it is written.
        dmap_entry *e = reinterpret_cast<dmap_entry *>(&m);
        int status = -99;
        int rc = dmap_locate_domain(m.map, c.name, static_cast<int>(std::strlen(c.name)), &e, &m.printer, nullptr,
                                    nullptr, nullptr, &status);
        EXPECT_EQ(rc, c.status);
        EXPECT_EQ(status, c.status);
        if (c.domain) {
            ASSERT_NE(e, nullptr);
            EXPECT_EQ(domain_of(e), c.domain);
        } else {
            EXPECT_EQ(e, nullptr);
        }
        if (c.message) {
            EXPECT_TRUE(m.printer.saw(c.message)) << "missing: " << c.message;
        }
        size_t searches = m.recorder.search_count();
        dmap_entry *again = nullptr;
        EXPECT_EQ(m.locate(c.name, &again), c.status);
        // A cached success hands back the same entry; a failure gives null both times.
        EXPECT_EQ(again, e);
        EXPECT_EQ(m.recorder.search_count() == searches, c.cached) << searches;
        if (e) {
            dmap_release_domain(e, &m.printer);
            dmap_release_domain(again, &m.printer);
        }
    }
}

TEST_F(Schema1, NameOver1024CharactersIsRefusedBeforeAnySearch)
{
    MapUnder m(dir_->hk, 1, 3);
    dmap_entry *e = nullptr;
    // One character past DMAP_MAXTEXT is refused on its length alone, before any search.
    EXPECT_EQ(m.locate(std::string(DMAP_MAXTEXT + 1, 'a'), &e), DMAP_ETOOLONG);
    EXPECT_TRUE(m.printer.saw("  Domain name too long to be legal\n"));
    EXPECT_EQ(m.recorder.search_count(), 0u);
}

TEST_F(Schema1, AliasIsCachedUnderBothNamesAndMissingTargetUnderItsOwn)
{
    MapUnder m(dir_->hk, 1, 3);
    dmap_entry *e = nullptr;
    // alias.def resolves to the xyz.def entry, which is then found under xyz.def without a search.
    ASSERT_EQ(m.locate("alias.def", &e), 0);
    size_t searches = m.recorder.search_count();
    dmap_entry *target = nullptr;
    ASSERT_EQ(m.locate("xyz.def", &target), 0);
    EXPECT_EQ(target, e);
    EXPECT_EQ(m.recorder.search_count(), searches);
    dmap_release_domain(target, nullptr);
    dmap_release_domain(e, nullptr);

    // The alias to a missing DN caches its answer under the target's name.
    EXPECT_EQ(m.locate("lost.def", &e), -1);
    // The lookup of missing.def finds the negative node that lost.def left behind and searches
    // nothing.
    searches = m.recorder.search_count();
    EXPECT_EQ(m.locate("missing.def", &e), -1);
    EXPECT_TRUE(m.printer.saw("Negative cache entry found\n"));
    EXPECT_EQ(m.recorder.search_count(), searches);
}

TEST_F(Schema1, FailedCountIsAnErrorAndNothingIsCached)
{
    MapUnder m(dir_->hk, 1, 3);
    dmap_entry *e = nullptr;
    // The recorder fails the next count. The lookup must report DMAP_ELDAP rather than a missing
    // domain, and must cache no answer.
    m.recorder.fail_counts(1);
    EXPECT_EQ(m.locate("abc.def", &e), DMAP_ELDAP);
    EXPECT_EQ(e, nullptr);
    ASSERT_EQ(m.locate("abc.def", &e), 0) << "a failed count must not leave a negative answer";
    dmap_release_domain(e, nullptr);
}

TEST_F(Schema1, NegativeAnswerAndEntryExpireAfterTheirTimeToLive)
{
    // Traced: the positive and the negative answer both survive 800 seconds without a search. By
    // 1000 seconds both are searched again, costing three searches: two for abc.def's domain entry
    // and base node, one for nothere.def. The clock goes back before the checks, and the two
    // timed-out domain nodes count as expired.
    MapUnder m(dir_->hk, 1, 4);
    dmap_entry *e = nullptr;
    ASSERT_EQ(m.locate("abc.def", &e), 0);
    dmap_release_domain(e, nullptr);
    EXPECT_EQ(m.locate("nothere.def", &e), -1);
    size_t searches = m.recorder.search_count();
    vex_clock_advance(800);
    EXPECT_EQ(m.locate("abc.def", &e), 0);
    dmap_release_domain(e, nullptr);
    EXPECT_EQ(m.locate("nothere.def", &e), -1);
    EXPECT_EQ(m.recorder.search_count(), searches);
    vex_clock_advance(200);
    EXPECT_EQ(m.locate("abc.def", &e), 0);
    dmap_release_domain(e, nullptr);
    EXPECT_EQ(m.locate("nothere.def", &e), -1);
    vex_clock_advance(-1000);
    EXPECT_EQ(m.recorder.search_count(), searches + 3);
    EXPECT_TRUE(m.printer.saw("  Disposing of timed out entry\n"));
    int expired = 0;
    dmap_domain_statistics(m.map, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                           &expired);
    EXPECT_EQ(expired, 2);
}

TEST_F(Schema1, AttributesOfTheDomainEntryAndOfItsBaseNode)
{
    MapUnder m(dir_->hk, 1, 3);
    dmap_entry *e = nullptr;
    ASSERT_EQ(m.locate("abc.def", &e), 0);
    int rc = 0;
    // l exists only on the base node. With both node flags it is found there; with the domain node
    // alone it gives DMAP_ENOENT. description exists on both entries, and read with selector 3 it
    // is the domain entry's.
    EXPECT_EQ(m.values(e, "l", DMAP_DOMAIN_NODE | DMAP_BASE_NODE, &rc), std::vector<std::string>{"base city"});
    EXPECT_TRUE(m.values(e, "l", DMAP_DOMAIN_NODE, &rc).empty());
    EXPECT_EQ(rc, DMAP_ENOENT);
    EXPECT_EQ(m.values(e, "description", 3), std::vector<std::string>{"domain entry of abc.def"});
    EXPECT_EQ(m.values(e, "description", DMAP_BASE_NODE), std::vector<std::string>{"base node of abc.def"});
    // A list read once is the list handed out again.
    char **first = nullptr, **second = nullptr;
    // Attribute names are matched without regard to case, and the list read for the first spelling
    // is the very same array for the second.
    dmap_get_values(e, "businessCategory", &first, 1, nullptr);
    dmap_get_values(e, "BUSINESSCATEGORY", &second, 1, nullptr);
    EXPECT_EQ(first, second);

    char **copy = nullptr;
    intptr_t *lens = nullptr;
    // The copy is a null-terminated array of strings with a parallel length array ending in -1,
    // freed with dmap_free_values.
    ASSERT_EQ(dmap_get_values_copy(e, "businessCategory", &copy, &lens, 1, nullptr), 0);
    ASSERT_NE(copy, nullptr);
    EXPECT_STREQ(copy[0], "a");
    EXPECT_STREQ(copy[1], "bc");
    EXPECT_EQ(copy[2], nullptr);
    EXPECT_EQ(lens[0], 1);
    EXPECT_EQ(lens[1], 2);
    EXPECT_EQ(lens[2], -1);
    dmap_free_values(copy);
    // A missing attribute leaves the copy null. A name one character past DMAP_MAXTEXT gives
    // DMAP_ETOOLONG and no values.
    EXPECT_EQ(dmap_get_values_copy(e, "l", &copy, &lens, 1, nullptr), DMAP_ENOENT);
    EXPECT_EQ(copy, nullptr);
    EXPECT_EQ(m.values(e, std::string(DMAP_MAXTEXT + 1, 'x').c_str(), 1, &rc).size(), 0u);
    EXPECT_EQ(rc, DMAP_ETOOLONG);
    dmap_release_domain(e, nullptr);

    // Its own base: both selectors read the one entry.
    ASSERT_EQ(m.locate("self.def", &e), 0);
    // self.def's base DN is its own DN, so the base and domain selectors read the same entry.
    EXPECT_EQ(m.values(e, "description", DMAP_BASE_NODE), std::vector<std::string>{"its own base"});
    EXPECT_EQ(m.values(e, "description", DMAP_DOMAIN_NODE), std::vector<std::string>{"its own base"});
    dmap_release_domain(e, nullptr);
}

TEST_F(Schema1, ListingAttributesNarrowsSearchesAndRenewsTheCache)
{
    MapUnder m(dir_->hk, 1, 3);
    dmap_entry *e = nullptr;
    ASSERT_EQ(m.locate("abc.def", &e), 0);
    // Reading description here registers it, so it appears among the listed attributes below.
    m.values(e, "description", 1);  // registered before any listing
    dmap_release_domain(e, nullptr);
    // Listing a new attribute bumps the generations, so the cached abc.def nodes go stale. The
    // next lookup searches both again, asking only for the listed attributes plus the ones the
    // lookup itself reads, in lower case.
    EXPECT_EQ(dmap_list_known_attribute(m.map, "businessCategory", &m.printer), 1);
    EXPECT_TRUE(m.printer.saw("New attributes require generations be incremented\n"));
    m.recorder.clear();
    ASSERT_EQ(m.locate("abc.def", &e), 0);
    auto searches = m.recorder.searches();
    ASSERT_EQ(searches.size(), 2u) << "stale nodes are searched again";
    std::vector<std::string> expect = {"description", "inetdomainbasedn", "inetcanonicaldomainname",
                                       "aliasedobjectname", "businesscategory"};
    EXPECT_EQ(searches[0].attrs, expect);
    EXPECT_EQ(searches[1].attrs, expect);
    int rc = 0;
    EXPECT_EQ(m.values(e, "businessCategory", 1), (std::vector<std::string>{"a", "bc"}));
    // Once a list exists, an attribute outside it gives DMAP_ENOTLISTED rather than an empty
    // answer.
    m.values(e, "l", 3, &rc);
    EXPECT_EQ(rc, DMAP_ENOTLISTED);
    EXPECT_STREQ(dmap_err2string(rc), "Attribute not listed");

    m.printer.lines.clear();
    // Listing an attribute already known under another case adds nothing and bumps no generation.
    // An empty name is also answered with 1.
    EXPECT_EQ(dmap_list_known_attribute(m.map, "BusinessCategory", &m.printer), 1);
    EXPECT_FALSE(m.printer.saw("New attributes require generations be incremented\n"));
    EXPECT_EQ(dmap_list_known_attribute(m.map, "", &m.printer), 1);
    dmap_release_domain(e, nullptr);
}

// The pointers handed to the user free function, in the order they arrive.
std::vector<void *> g_freed_user_data;

TEST_F(Schema1, UserDataPerEntry)
{
    g_freed_user_data.clear();
    // The fourth MapUnder argument edits the parameters before the map is built; here it installs
    // the recording free function.
    MapUnder m(dir_->hk, 1, 0, [](dmap_params *p) {
        p->user_free_fn = [](void *data) { g_freed_user_data.push_back(data); };
    });
    dmap_entry *e = nullptr;
    ASSERT_EQ(m.locate("abc.def", &e), 0);
    int d = 0;
    void *user = &d;
    // A key is a name and its length, compared without case, so joe, JOE and Joe are one key. FIND
    // of an absent key returns 1.
    EXPECT_EQ(dmap_access_user_info(e, "joe", 3, DMAP_ADD, &user, nullptr), 0);
    user = nullptr;
    EXPECT_EQ(dmap_access_user_info(e, "JOE", 3, DMAP_FIND, &user, nullptr), 0);
    EXPECT_EQ(user, &d);
    EXPECT_EQ(dmap_access_user_info(e, "ann", 3, DMAP_FIND, &user, nullptr), 1);
    // A delete neither takes nor hands back data: it needs no place for it.
    EXPECT_EQ(dmap_access_user_info(e, "Joe", 3, DMAP_DELETE, nullptr, nullptr), 0);
    // A delete hands the stored pointer to the user free function; a second delete finds nothing
    // and returns 1.
    EXPECT_EQ(g_freed_user_data, std::vector<void *>{&d});
    EXPECT_EQ(dmap_access_user_info(e, "joe", 3, DMAP_DELETE, nullptr, nullptr), 1);
    dmap_release_domain(e, nullptr);
}

// One lookup by DN: its status, the domain chosen, the search bases in order when the case checks
// them, and a level-3 line it must print.
struct DnCase {
    const char *dn;
    int status;
    const char *domain;
    std::vector<std::string> bases;  // the search bases, in order, when they matter
    const char *message;
};

TEST_F(Schema1, EveryOutcomeOfALookupByDn)
{
    // o=twins,o=internet is the base of two domains, and twin2.def is chosen. o=nowhere,o=internet
    // has no entry of its own, but orphan2.def names it. A one-component DN is tried once at
    // o=internet; cn=a,o=unknown is tried twice, one component shorter each time.
    const DnCase cases[] = {
        {"uid=joe, ou=People, o=abc.def, o=internet", 0, "abc.def", {}, nullptr},
        {"o=twins,o=internet", 0, "twin2.def", {},
         "Duplicate canonical domains found: dc=twin1,dc=def,o=internet and dc=twin2,dc=def,o=internet\n"},
        {"o=nowhere,o=internet", 0, "orphan2.def", {}, nullptr},
        {"uid=x,o=Paren (Star*),o=internet", 0, "paren.def", {}, nullptr},
        {"o=unknown", -1, nullptr, {"o=internet"}, "No result; return failure\n"},
        {"cn=a,o=unknown", -1, nullptr, {"o=internet", "o=internet"},
         "No result produced; remove a component and try again\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.dn);
        MapUnder m(dir_->hk, 1, 3);
        dmap_entry *e = nullptr;
        EXPECT_EQ(m.locate_dn(c.dn, &e), c.status);
        if (c.domain) {
            ASSERT_NE(e, nullptr);
            EXPECT_EQ(domain_of(e), c.domain);
            dmap_release_domain(e, nullptr);
        } else {
            EXPECT_EQ(e, nullptr);
        }
        if (c.message) {
            EXPECT_TRUE(m.printer.saw(c.message));
        }
        if (!c.bases.empty()) {
            std::vector<std::string> bases;
            for (const auto &s : m.recorder.searches())
                bases.push_back(s.base);
            EXPECT_EQ(bases, c.bases);
        }
    }
}

TEST_F(Schema1, DnWalksUpOneComponentPerSearchAndCachesTheBase)
{
    MapUnder m(dir_->hk, 1, 3);
    dmap_entry *e = nullptr;
    // The blanks after the commas are dropped before the walk, as the candidates below show.
    const std::string dn = "uid=joe, ou=People, o=abc.def, o=internet";
    ASSERT_EQ(m.locate_dn(dn, &e), 0);
    auto searches = m.recorder.searches();
    ASSERT_GE(searches.size(), 3u);
    const char *tried[] = {"uid=joe,ou=People,o=abc.def,o=internet", "ou=People,o=abc.def,o=internet",
                           "o=abc.def,o=internet"};
    // Each try is a subtree search under o=internet for a domain whose base DN equals the
    // candidate; the third candidate matches.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(searches[size_t(i)].base, "o=internet");
        EXPECT_EQ(searches[size_t(i)].scope, 2);
        EXPECT_EQ(searches[size_t(i)].filter, std::string("(&(inetDomainBaseDn=") + tried[i] + ")" +
                                                  "(|(objectclass=inetDomain)(objectclass=inetdomainalias)))");
    }
    // abc.def and sharer.def share the base; one base-node search serves both.
    EXPECT_EQ(searches.size(), 4u);
    EXPECT_EQ(domain_of(e), "abc.def");
    dmap_release_domain(e, nullptr);

    // The repeat lookup strips components down to o=abc.def,o=internet, which is now in the
    // base-DN table, so it makes no search.
    m.recorder.clear();
    ASSERT_EQ(m.locate_dn(dn, &e), 0);
    EXPECT_EQ(m.recorder.search_count(), 0u) << "found after stripping two components";
    dmap_release_domain(e, nullptr);
    dmap_entry *sharer = nullptr;
    ASSERT_EQ(m.locate("sharer.def", &sharer), 0) << "a domain not chosen stays cached";
    EXPECT_EQ(m.recorder.search_count(), 0u);
    // sharer.def reads l from the shared base node, which was fetched once for both domains.
    EXPECT_EQ(m.values(sharer, "l", DMAP_BASE_NODE), std::vector<std::string>{"base city"});
    dmap_release_domain(sharer, nullptr);
}

TEST_F(Schema1, DnWithFilterCharactersIsEscaped)
{
    MapUnder m(dir_->hk, 1, 0);
    dmap_entry *e = nullptr;
    // The parentheses and asterisk of the DN go into the filter as the hex escapes 28, 2A and 29,
    // so they cannot change the filter's structure.
    ASSERT_EQ(m.locate_dn("o=Paren (Star*),o=internet", &e), 0);
    EXPECT_EQ(m.recorder.searches()[0].filter,
              "(&(inetDomainBaseDn=o=Paren \\28Star\\2A\\29,o=internet)"
              "(|(objectclass=inetDomain)(objectclass=inetdomainalias)))");
    dmap_release_domain(e, nullptr);
}

TEST_F(Schema1, DomainsOnAMissingBaseHaveNoBaseNode)
{
    // Both orphan domains name o=nowhere,o=internet as their base, and that DN has no entry.
    MapUnder m(dir_->hk, 1, 0);
    dmap_entry *e = nullptr;
    ASSERT_EQ(m.locate_dn("o=nowhere,o=internet", &e), 0);
    dmap_entry *first = nullptr;
    ASSERT_EQ(m.locate("orphan1.def", &first), 0);
    int rc = 0;
    // Neither domain has a base node, so reading through it gives DMAP_ENOENT, while each domain's
    // own description still reads.
    for (dmap_entry *x : {e, first}) {
        EXPECT_TRUE(m.values(x, "description", DMAP_BASE_NODE, &rc).empty());
        EXPECT_EQ(rc, DMAP_ENOENT);
    }
    EXPECT_EQ(m.values(e, "description", 3), std::vector<std::string>{"orphan two"});
    EXPECT_EQ(m.values(first, "description", 3), std::vector<std::string>{"orphan one"});
    dmap_release_domain(first, nullptr);
    dmap_release_domain(e, nullptr);

    // Looked up alone, a domain on a missing base has none either.
    MapUnder alone(dir_->hk, 1, 0);
    ASSERT_EQ(alone.locate("orphan2.def", &e), 0);
    EXPECT_TRUE(alone.values(e, "description", DMAP_BASE_NODE, &rc).empty());
    dmap_release_domain(e, nullptr);
}

TEST_F(Schema1, DnOver1024CharactersIsRefused)
{
    MapUnder m(dir_->hk, 1, 0);
    dmap_entry *e = nullptr;
    // cn= plus DMAP_MAXTEXT characters is three over the limit.
    EXPECT_EQ(m.locate_dn("cn=" + std::string(DMAP_MAXTEXT, 'x'), &e), DMAP_ETOOLONG);
    EXPECT_EQ(m.recorder.search_count(), 0u);
}

TEST_F(Schema1, TemplateEntry)
{
    {
        // Without template_dn, building the map makes no search.
        MapUnder m(dir_->hk, 1, 3);
        EXPECT_EQ(m.recorder.search_count(), 0u) << "no template DN, no search";
    }
    {
        MapUnder m(dir_->hk, 1, 3, [](dmap_params *p) { p->template_dn = "cn=domain template,o=internet"; });
        EXPECT_STREQ(m.map->template_filter, "(&(objectclass=inetDomain)(dc=%V))");
        EXPECT_TRUE(m.printer.saw(
            "  Performing based search for config templates at DN cn=domain template,o=internet\n"));
        EXPECT_TRUE(m.printer.saw("  Search returned 'Success' (0)\n"));
    }
    {
        // A 2000-character template cannot be held whole: no template.
        MapUnder m(dir_->hk, 1, 3, [](dmap_params *p) { p->template_dn = "cn=long template,o=internet"; });
        // The 2000-character filter is dropped whole: its length is 0 and the string is empty.
        EXPECT_EQ(m.map->template_filter_len, 0);
        EXPECT_STREQ(m.map->template_filter, "");
    }
    {
        MapUnder m(dir_->hk, 1, 3, [](dmap_params *p) { p->template_dn = "cn=absent,o=internet"; });
        // A template DN with no entry gets No such object and leaves no filter.
        EXPECT_EQ(m.map->template_filter_len, 0);
        EXPECT_TRUE(m.printer.saw("  Search returned 'No such object' (32)\n"));
    }
}

TEST_F(Schema1, EnumerationPassesOverAliasesAndTemplates)
{
    // Enumeration yields the 12 domain names but no alias names, asking the server only for
    // aliasedObjectName. FlagTwo.def comes out in its stored case.
    MapUnder m(dir_->hk, 1, 0);
    std::vector<std::string> names;
    auto collect = [](const char *name, void *arg) {
        static_cast<std::vector<std::string> *>(arg)->emplace_back(name);
        return 1;
    };
    int count = dmap_enumerate_domains(m.map, collect, &names);
    std::set<std::string> got(names.begin(), names.end());
    std::set<std::string> expect = {"abc.def",    "self.def",   "xyz.def",    "nobase.def", "flagone.def",
                                    "FlagTwo.def", "sharer.def", "twin1.def", "twin2.def",  "orphan1.def",
                                    "orphan2.def", "paren.def"};
    EXPECT_EQ(got, expect);
    EXPECT_EQ(count, 12);
    EXPECT_EQ(m.recorder.searches()[0].filter, "(|(objectclass=inetDomain)(objectclass=inetdomainalias))");
    EXPECT_EQ(m.recorder.searches()[0].attrs, std::vector<std::string>{"aliasedObjectName"});

    int calls = 0;
    // The callback returns 0 on its third call, which stops the enumeration. The count is the two
    // calls that returned nonzero.
    auto stop_at_third = [](const char *, void *arg) { return ++*static_cast<int *>(arg) < 3 ? 1 : 0; };
    EXPECT_EQ(dmap_enumerate_domains(m.map, stop_at_third, &calls), 2);
    EXPECT_EQ(calls, 3);

    // %V in the configured filter stands for every domain.
    MapUnder v(dir_->hk, 1, 0, [](dmap_params *p) { p->domain_filter = "(&(objectclass=inetDomain)(dc=%V))"; });
    names.clear();
    // Enumeration puts * in place of %V, so the configured filter matches every domain.
    EXPECT_EQ(dmap_enumerate_domains(v.map, collect, &names), 12);
    EXPECT_EQ(v.recorder.searches()[0].filter, "(&(objectclass=inetDomain)(dc=*))");
}

TEST_F(Schema1, NothingPrintsWithoutAPrintFunction)
{
    Directory &d = *dir_;
    dmaptest::RecordingClient recorder(hostkit_ldap_client(d.hk));
    dmap_params *p = dmap_initialize_parameters();
    p->ldap_client = recorder.client();
    // With no print function, debug level 5 is reset to 0 when the map is built, so lookups print
    // nothing.
    p->debug_level = 5;
    dmap *map = dmap_initialize_domain_map(p, nullptr);
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(map->debug_level.load(), 0);
    dmap_entry *e = nullptr;
    ASSERT_EQ(dmap_locate_domain(map, "abc.def", 7, &e, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
    dmap_release_domain(e, nullptr);
    dmap_dispose_domain_map(map, nullptr);
}

// Counts callback calls through its argument.
void count_callback(void *arg) { ++*static_cast<int *>(arg); }

TEST_F(Schema1, CallbackRunsOnceBeforeTheSynchronousLookupReturns)
{
    MapUnder m(dir_->hk, 1, 0);
    dmap_entry *e = nullptr;
    int calls = 0;
    int status = -99;
    // The callback runs once per call: for a miss that searches, for a name refused as illegal (x!
    // with length 2), and for a lookup by base DN.
    EXPECT_EQ(dmap_locate_domain(m.map, "abc.def", 7, &e, nullptr, nullptr, count_callback, &calls, &status), 0);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(status, 0);
    dmap_release_domain(e, nullptr);
    EXPECT_EQ(dmap_locate_domain(m.map, "x!", 2, &e, nullptr, nullptr, count_callback, &calls, nullptr), -1);
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(dmap_locate_basedn(m.map, "o=abc.def,o=internet", 20, &e, nullptr, nullptr, count_callback, &calls,
                                 &status),
              0);
    EXPECT_EQ(calls, 3);
    dmap_release_domain(e, nullptr);
}

// A caller may give its reference back in the callback and clear its cell:
// the lookup's report (debug level 2) must not read the entry after it.
TEST_F(Schema1, CallbackMayReleaseTheEntryBeforeTheReport)
{
    MapUnder m(dir_->hk, 1, 2);
    struct Cell {
        dmap_entry *entry = nullptr;
        int calls = 0;
    } cell;
    // Gives the caller's reference back and clears the cell from inside the callback.
    auto give_back = [](void *arg) {
        auto *c = static_cast<Cell *>(arg);
        ++c->calls;
        dmap_release_domain(c->entry, nullptr);
        c->entry = nullptr;
    };
    for (int round = 0; round < 2; ++round) {  // searched, then from the cache
        EXPECT_EQ(dmap_locate_domain(m.map, "abc.def", 7, &cell.entry, &m.printer, nullptr, give_back, &cell,
                                     nullptr),
                  0);
        EXPECT_EQ(cell.entry, nullptr);
    }
    EXPECT_EQ(dmap_locate_basedn(m.map, "o=abc.def,o=internet", 20, &cell.entry, &m.printer, nullptr, give_back,
                                 &cell, nullptr),
              0);
    EXPECT_EQ(cell.calls, 3);
    // The report shows refcount 3 (the caller plus the two nodes), so it was built before the
    // callback gave the caller's reference back. It appears once for each round of the domain
    // lookup and once for the base-DN lookup.
    EXPECT_EQ(m.printer.count("dmap_locate_domain returning entry abc.def refcount 3\n"), 2);
    EXPECT_TRUE(m.printer.saw("dmap_locate_basedn returning entry abc.def refcount 3\n"));
}

TEST_F(Schema1, AllocationFailuresReleaseEverything)
{
    ldap_client *client = hostkit_ldap_client(dir_->hk);
    // Each run fails one allocation in turn, across parameters, map building with a template,
    // lookups, value copies, user data, the base-DN lookup, listing and disposal. Each step
    // accepts an error only when a failure was injected, and every path must still free what it
    // took.
    auto runs = vextest::torture([&](vextest::TortureRun &run) {
        dmap_params *p = dmap_initialize_parameters();
        if (!p)
            return run.injected();
        p->ldap_client = client;
        p->template_dn = "cn=domain template,o=internet";
        dmap *map = dmap_initialize_domain_map(p, nullptr);
        if (!map)
            return run.injected();
        bool ok = true;
        dmap_entry *e = nullptr;
        const char *names[] = {"abc.def", "alias.def", "nothere.def"};
        for (const char *name : names) {
            int rc = dmap_locate_domain(map, name, static_cast<int>(std::strlen(name)), &e, nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
            // -1 is a legitimate answer because nothere.def is absent; DMAP_ELDAP is accepted only
            // when the run injected a failure.
            ok &= rc == 0 || rc == -1 || (rc == DMAP_ELDAP && run.injected());
            if (rc == 0) {
                char **copy = nullptr;
                int vrc = dmap_get_values_copy(e, "businessCategory", &copy, nullptr, 3, nullptr);
                ok &= vrc == 0 || vrc == -1 || (vrc < 0 && run.injected());
                dmap_free_values(copy);
                void *user = &ok;
                // Adding user data exercises releasing an entry that carries some; its result is
                // not checked.
                dmap_access_user_info(e, "k", 1, DMAP_ADD, &user, nullptr);
                dmap_release_domain(e, nullptr);
            }
        }
        // 18 is the length of o=twins,o=internet.
        int rc = dmap_locate_basedn(map, "o=twins,o=internet", 18, &e, nullptr, nullptr, nullptr, nullptr, nullptr);
        ok &= rc == 0 || (rc == DMAP_ELDAP && run.injected());
        if (rc == 0)
            dmap_release_domain(e, nullptr);
        ok &= dmap_list_known_attribute(map, "description", nullptr) == 1 || run.injected();
        dmap_dispose_domain_map(map, nullptr);
        return ok;
    });
    // At least one run must have had a failure injected, and no run may fail without one.
    EXPECT_GT(runs.failures, 0);
    EXPECT_EQ(runs.bad, 0);
    std::printf("allocation-failure runs: %ld (%ld with a failure)\n", runs.runs, runs.failures);
}

// ---- organization tree ----

TEST_F(Schema2, OrganizationIsItsOwnBaseAndKnownByItsDomains)
{
    MapUnder m(dir_->hk, 2, 3);
    dmap_entry *e = nullptr;
    ASSERT_EQ(m.locate("www.abc.def", &e), 0);
    auto searches = m.recorder.searches();
    ASSERT_EQ(searches.size(), 1u) << "its own base node needs no search";
    EXPECT_EQ(searches[0].base, "o=internet");
    EXPECT_EQ(searches[0].scope, 2);
    EXPECT_EQ(searches[0].filter,
              "(&(objectclass=velManagedOrganization)(|(associatedDomain=www.abc.def)(velPreferredDomain=www.abc.def)))");
    EXPECT_EQ(domain_of(e), "abc.def");
    EXPECT_STREQ(dmap_get_base_dn(e, nullptr), "o=Abc Org,o=internet");
    EXPECT_EQ(m.values(e, "description", DMAP_BASE_NODE), std::vector<std::string>{"organization of abc.def"});
    dmap_entry *same = nullptr;
    // abc.def then finds the same entry without a search.
    ASSERT_EQ(m.locate("abc.def", &same), 0);
    EXPECT_EQ(same, e);
    EXPECT_EQ(m.recorder.search_count(), 1u);
    dmap_release_domain(same, nullptr);
    dmap_release_domain(e, nullptr);
}

TEST_F(Schema2, TemplateFilterIsExpandedWithTheName)
{
    MapUnder m(dir_->hk, 2, 0, [](dmap_params *p) { p->template_dn = "cn=domain template,o=internet"; });
    dmap_entry *e = nullptr;
    ASSERT_EQ(m.locate("sep.def", &e), 0);
    auto searches = m.recorder.searches();
    ASSERT_EQ(searches.size(), 3u);  // the template, the organization, its base node
    EXPECT_EQ(searches[1].filter,
              "(&(objectclass=velManagedOrganization)(|(associatedDomain=sep.def)(velPreferredDomain=sep.def)))");
    // This organization's base DN is ou=Sep Users rather than itself, so its base node needs a
    // search of its own.
    EXPECT_EQ(searches[2].base, "ou=Sep Users,o=internet");
    EXPECT_EQ(m.values(e, "l", DMAP_BASE_NODE), std::vector<std::string>{"sep city"});
    dmap_release_domain(e, nullptr);
}

TEST_F(Schema2, OrganizationsThatNameNoSingleDomain)
{
    MapUnder m(dir_->hk, 2, 3);
    dmap_entry *e = nullptr;
    // An organization with no preferred domain cannot make an entry, and the lookup fails with
    // DMAP_ELDAP. A name claimed by several organizations is cached as absent.
    EXPECT_EQ(m.locate("nopref.def", &e), DMAP_ELDAP);
    EXPECT_TRUE(m.printer.saw("  Null or missing domain name!\n"));
    EXPECT_TRUE(m.printer.saw("Attempt to create domain entry failed\n"));
    EXPECT_EQ(m.locate("shared.def", &e), -1);
    EXPECT_TRUE(m.printer.saw("  Multiple entries invalid; all entries ignored\n"));
    EXPECT_TRUE(m.printer.saw("  Creating negative cache entry for shared.def\n"));
}

TEST_F(Schema2, DnFoundByBaseDnOrAsTheOrganizationItself)
{
    MapUnder m(dir_->hk, 2, 0);
    dmap_entry *e = nullptr;
    // The second of the four searches checks the DN's own entry as an organization with a
    // base-scope search. The fourth reads the base node o=Abc Org,o=internet.
    ASSERT_EQ(m.locate_dn("uid=amy,o=Abc Org,o=internet", &e), 0);
    EXPECT_EQ(domain_of(e), "abc.def");
    auto searches = m.recorder.searches();
    ASSERT_EQ(searches.size(), 4u);
    EXPECT_EQ(searches[1].base, "uid=amy,o=Abc Org,o=internet");
    EXPECT_EQ(searches[1].scope, 0);
    EXPECT_EQ(searches[1].filter, "(objectclass=velManagedOrganization)");
    EXPECT_EQ(searches[3].base, "o=Abc Org,o=internet");
    dmap_release_domain(e, nullptr);

    // A DN that is an organization's base DN resolves to that organization's domain.
    ASSERT_EQ(m.locate_dn("ou=Sep Users,o=internet", &e), 0);
    EXPECT_EQ(domain_of(e), "sep.def");
    dmap_release_domain(e, nullptr);
}

TEST_F(Schema2, EnumerationNamesPreferredDomains)
{
    MapUnder m(dir_->hk, 2, 0);
    std::set<std::string> names;
    auto collect = [](const char *name, void *arg) {
        static_cast<std::set<std::string> *>(arg)->insert(name);
        return 1;
    };
    // In schema 2 enumeration names each organization's preferred domain: four names.
    EXPECT_EQ(dmap_enumerate_domains(m.map, collect, &names), 4);
    EXPECT_EQ(names, (std::set<std::string>{"abc.def", "sep.def", "shareone.def", "sharetwo.def"}));
}

}  // namespace
