/*
 * Tests the parameter record from dmap_initialize_parameters and what dmap_initialize_domain_map
 * makes of it. Texts are copied, the root is split into RDNs, the search time limit is converted,
 * and debugging is gated on a print function; allocation failures must also end without a map.
 * Each test follows the same order: make the record, change fields, hand it to
 * dmap_initialize_domain_map, then dispose of the map.
 */
#include <gtest/gtest.h>

#include <string>

#include "alloc_torture.h"
#include "dmap/dmap_internal.h"
#include "stub_map.h"

namespace {

using dmaptest::Printer;
using dmaptest::StubMap;

TEST(DmapParamsTest, DefaultsAreTheDocumentedOnes)
{
    dmap_params *p = dmap_initialize_parameters();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->print_fn, nullptr);
    EXPECT_EQ(p->user_free_fn, nullptr);
    EXPECT_EQ(p->debug_level, 0);
    EXPECT_EQ(p->schema, 1);
    EXPECT_EQ(p->cache_ttl, 900);
    EXPECT_EQ(p->ldap_client, nullptr);
    EXPECT_EQ(p->pool, nullptr);
    EXPECT_EQ(p->glue, nullptr);
    EXPECT_EQ(p->ldap_port, 389);
    EXPECT_EQ(p->search_timeout, 6000);
    const std::pair<const char *, const char *> texts[] = {
        {p->extra1, ""},
        {p->extra2, ""},
        {p->extra3, ""},
        {p->root_dn, "o=internet"},
        {p->domain_filter, "(|(objectclass=inetDomain)(objectclass=inetdomainalias))"},
        {p->org_filter, "(objectclass=velManagedOrganization)"},
        {p->preferred_domain_attr, "velPreferredDomain"},
        {p->associated_domain_attr, "associatedDomain"},
        {p->template_dn, ""},
        {p->search_filter_attr, "inetDomainSearchFilter"},
        {p->base_dn_attr, "inetDomainBaseDn"},
        {p->canonical_name_attr, "inetCanonicalDomainName"},
        {p->alias_attr, "aliasedObjectName"},
        {p->admin_filter, "(&(objectclass=groupOfUniqueNames)(objectclass=inetMailAdministrator))"},
        {p->member_attr, "uniqueMember"},
        {p->uid_attr, "uid"},
    };
    for (const auto &t : texts)
        EXPECT_STREQ(t.first, t.second);
    EXPECT_EQ(p->terminator, nullptr);
    // Pins the record's layout, so adding or removing a field fails the build until these tests
    // follow.
    static_assert(sizeof(dmap_params) == 27 * sizeof(void *), "27 word-sized fields");
    // The map takes the record and frees it, also when it refuses it.
    EXPECT_EQ(dmap_initialize_domain_map(p, nullptr), nullptr) << "neither a client nor a pool";
}

// The caller's root text is overwritten after the map is made, so the map must hold its own copy.
// A null extra2 comes back as "". The root is split into two RDNs with the spaces around the
// separator removed, and its stored length is that of the full 22-character text.
TEST(DmapParamsTest, TheMapKeepsCopiesOfTheTexts)
{
    ldap_client_ops ops{};
    ldap_client client{&ops};
    std::string root = "o=Example , o=internet";
    dmap_params *p = dmap_initialize_parameters();
    p->ldap_client = &client;
    p->root_dn = root.c_str();
    p->extra2 = nullptr;
    dmap *map = dmap_initialize_domain_map(p, nullptr);
    ASSERT_NE(map, nullptr);
    root.assign(root.size(), 'x');
    EXPECT_STREQ(map->params->root_dn, "o=Example , o=internet");
    EXPECT_EQ(map->param_copy->lens[13], 22);
    EXPECT_STREQ(map->params->extra2, "");
    EXPECT_EQ(map->root_rdn_count, 2);
    EXPECT_STREQ(map->root_rdns[0], "o=Example");
    EXPECT_EQ(map->param_copy->lens[4], 0) << "plain words have no length";
    dmap_dispose_domain_map(map, nullptr);
}

// The limit is given in hundredths of a second: 150 is 1 second plus 50 hundredths, that is 500000
// microseconds, and 99 is 990000 microseconds.
TEST(DmapParamsTest, SearchTimeLimitInHundredths)
{
    const struct {
        int hundredths;
        long seconds, microseconds;
    } cases[] = {{6000, 60, 0}, {150, 1, 500000}, {0, 0, 0}, {99, 0, 990000}};
    for (const auto &c : cases) {
        ldap_client_ops ops{};
        ldap_client client{&ops};
        dmap_params *p = dmap_initialize_parameters();
        p->ldap_client = &client;
        p->search_timeout = c.hundredths;
        dmap *map = dmap_initialize_domain_map(p, nullptr);
        EXPECT_EQ(map->timeout.seconds, c.seconds) << c.hundredths;
        EXPECT_EQ(map->timeout.microseconds, c.microseconds) << c.hundredths;
        dmap_dispose_domain_map(map, nullptr);
    }
}

// With no print function, the debug level is forced to 0, both at creation and by dmap_set_debug.
TEST(DmapParamsTest, DebugLevelWithoutPrintFunctionIsZero)
{
    ldap_client_ops ops{};
    ldap_client client{&ops};
    dmap_params *p = dmap_initialize_parameters();
    p->ldap_client = &client;
    p->debug_level = 5;
    dmap *map = dmap_initialize_domain_map(p, nullptr);
    EXPECT_EQ(map->debug_level.load(), 0);
    dmap_set_debug(map, 5);
    EXPECT_EQ(map->debug_level.load(), 0);
    dmap_dispose_domain_map(map, nullptr);

    StubMap stub;
    Printer printer;
    // The stub's map does print, so level 4 makes disposal report itself through the printer
    // passed in.
    dmap_set_debug(stub.map, 4);
    dmap_dispose_domain_map(stub.map, &printer);
    // Cleared because the map is already disposed, so the stub keeps no pointer to it.
    stub.map = nullptr;
    EXPECT_TRUE(printer.saw("dmap_dispose_domain_map called to delete map\n"));
}

// A null from either call is reported through run.injected(). The runs must have injected some
// failures and counted none as bad.
TEST(DmapParamsTest, AllocationFailuresMakeNoMap)
{
    ldap_client_ops ops{};
    ldap_client client{&ops};
    auto runs = vextest::torture([&](vextest::TortureRun &run) {
        dmap_params *p = dmap_initialize_parameters();
        if (!p)
            return run.injected();
        p->ldap_client = &client;
        dmap *map = dmap_initialize_domain_map(p, nullptr);
        if (!map)
            return run.injected();
        dmap_dispose_domain_map(map, nullptr);
        return true;
    });
    EXPECT_GT(runs.failures, 0);
    EXPECT_EQ(runs.bad, 0);
}

}  // namespace
