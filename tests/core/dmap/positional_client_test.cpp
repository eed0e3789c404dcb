// A host client written from the list of positions alone, the way a host
// program fills the table: its own array of slots, each operation taking
// exactly what its position passes (the handle to the two searches only).
// The domain map and administrator recognition run through it; every
// argument is checked to be one the host can take for that position, so a
// shifted argument shows as a counted mistake rather than a crash.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "hostkit/hostkit.h"
#include "map_fixture.h"
#include "vexcore/duser.h"

namespace {

using Slot = void (*)();
// Returned instead of passing an argument on when it is not one the host handed out for that
// position.
constexpr int kParamError = -9;  // LDAP's code for an argument it cannot take
constexpr int kPositions = 46;
// Positions index ldap_client_ops as an array of function pointers, so the struct must hold
// exactly one slot for each position.
static_assert(sizeof(ldap_client_ops) == kPositions * sizeof(Slot), "one slot per position");

// The host's handle: its table first. The work goes to hostkit's client;
// what the host keeps is what it has handed out and not yet had back.
struct Host {
    // Must be first: handle() casts the Host to an ldap_client, and the map reads this as its
    // operations table.
    const Slot *table;
    ldap_client *inner;
    // What the host has handed out and not yet had back: keep adds to these sets, and each free
    // erases from them. A second free, or a pointer of another kind, is therefore counted as
    // wrong.
    std::set<void *> results, entries, texts, lists, value_lists;
    std::map<int, int> calls;  // by position
    int wrong = 0;             // arguments of the wrong kind
};

// Set for each test in SetUp and cleared in TearDown.
Host *g_host;  // what the operations without a handle reach

const ldap_client_ops *inner_ops() { return g_host->inner->ops; }

// Counts the call of `position`; true when `arg` is among `kind` (or null
// where the position accepts none).
bool take(int position, const std::set<void *> &kind, void *arg, bool null_accepted = false)
{
    // The call is counted even when its argument is refused.
    ++g_host->calls[position];
    bool known = kind.count(arg) != 0 || (null_accepted && !arg);
    g_host->wrong += !known;
    return known;
}

void keep(std::set<void *> &kind, void *arg)
{
    // Null outputs are not recorded, so a null argument is known only where the position accepts
    // null.
    if (arg)
        kind.insert(arg);
}

// 1
int search_st(Host *h, const char *base, int scope, const char *filter, char **attrs, int attrsonly,
              const ldap_client_timeout *limit, void **result)
{
    ++h->calls[1];
    // The map must pass the handle it was given, and must never ask for attribute types only.
    h->wrong += h != g_host || attrsonly != 0;
    auto **cell = reinterpret_cast<ldap_client_message **>(result);
    int code = inner_ops()->search_st(h->inner, base, scope, filter, attrs, attrsonly, limit, cell);
    // Recorded so that entry, count and free calls can check they got a live result from this
    // host.
    keep(h->results, *result);
    return code;
}

// 45
int search_s(Host *h, const char *base, int scope, const char *filter, char **attrs, int attrsonly, void **result)
{
    ++h->calls[45];
    h->wrong += h != g_host || attrsonly != 0;
    auto **cell = reinterpret_cast<ldap_client_message **>(result);
    int code = inner_ops()->search_s(h->inner, base, scope, filter, attrs, attrsonly, cell);
    keep(h->results, *result);
    return code;
}

// 19
int get_dn(void *entry, char **text)
{
    *text = nullptr;
    // The out-parameter was cleared first, so a refused call hands back nothing that would need
    // freeing.
    if (!take(19, g_host->entries, entry))
        return kParamError;
    int code = inner_ops()->get_dn(static_cast<ldap_client_message *>(entry), text);
    keep(g_host->texts, *text);
    return code;
}

// 20, 21
int first_entry(void *result, void **entry)
{
    *entry = nullptr;
    // Only a result from one of this host's searches, not yet freed, is accepted.
    if (!take(20, g_host->results, result))
        return kParamError;
    int code = inner_ops()->first_entry(static_cast<ldap_client_message *>(result),
                                        reinterpret_cast<ldap_client_message **>(entry));
    keep(g_host->entries, *entry);
    return code;
}

int next_entry(void *entry, void **next)
{
    *next = nullptr;
    if (!take(21, g_host->entries, entry))
        return kParamError;
    int code = inner_ops()->next_entry(static_cast<ldap_client_message *>(entry),
                                       reinterpret_cast<ldap_client_message **>(next));
    // Kept so the next step of the walk is also recognized.
    keep(g_host->entries, *next);
    return code;
}

// 22
int count_entries(void *result, int *count)
{
    *count = 0;
    if (!take(22, g_host->results, result))
        return kParamError;
    return inner_ops()->count_entries(static_cast<ldap_client_message *>(result), count);
}

// 26, 27
int get_values(void *entry, const char *attr, char ***list)
{
    *list = nullptr;
    if (!take(26, g_host->entries, entry))
        return kParamError;
    int code = inner_ops()->get_values(static_cast<ldap_client_message *>(entry), attr, list);
    keep(g_host->lists, *list);
    return code;
}

int get_values_len(void *entry, const char *attr, ldap_client_value ***list)
{
    *list = nullptr;
    if (!take(27, g_host->entries, entry))
        return kParamError;
    int code = inner_ops()->get_values_len(static_cast<ldap_client_message *>(entry), attr, list);
    keep(g_host->value_lists, *list);
    return code;
}

// 34, 35, 36, 37: each thing handed back once.
int free_values(char **list)
{
    // Null is accepted and answered with 0 without reaching the inner client. A known list is
    // erased before it is freed, so freeing it twice counts as wrong.
    if (!take(34, g_host->lists, list, true))
        return kParamError;
    if (!list)
        return 0;
    g_host->lists.erase(list);
    return inner_ops()->free_values(list);
}

int free_values_len(ldap_client_value **list)
{
    if (!take(35, g_host->value_lists, list, true))
        return kParamError;
    if (!list)
        return 0;
    g_host->value_lists.erase(list);
    return inner_ops()->free_values_len(list);
}

int free_result(void *result)
{
    if (!take(36, g_host->results, result, true))
        return kParamError;
    if (!result)
        return 0;
    g_host->results.erase(result);
    return inner_ops()->free_result(static_cast<ldap_client_message *>(result));
}

int free_text(char *text)
{
    if (!take(37, g_host->texts, text, true))
        return kParamError;
    if (!text)
        return 0;
    g_host->texts.erase(text);
    return inner_ops()->free_text(text);
}

// 44
const char *error_text(int code)
{
    // Takes no pointer, so there is nothing to check; the map's debug output shows this text.
    ++g_host->calls[44];
    return inner_ops()->err2string(code);
}

// Stores a function in a generic slot. Its signature must match what the map calls at that
// position, with void * standing in for the message pointers.
template <typename Fn>
Slot slot(Fn *fn)
{
    return reinterpret_cast<Slot>(fn);
}

class PositionalClient : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The groups LDIF is loaded once per suite and shared by its tests through a Directory
        // built over the domain data.
        std::ifstream in(VEX_DUSER_LDIF);
        std::ostringstream groups;
        groups << in.rdbuf();
        dir_ = new dmaptest::Directory(vextest::SlapdData::domains_schema1, groups.str());
    }
    static void TearDownTestSuite()
    {
        delete dir_;
        dir_ = nullptr;
    }

    void SetUp() override
    {
        // Stops the test, with the directory's reason, when the directory could not be started.
        ASSERT_NE(dir_->hk, nullptr) << dir_->why;
        // Only these positions are filled; every other slot stays null.
        table_[1] = slot(search_st);
        table_[19] = slot(get_dn);
        table_[20] = slot(first_entry);
        table_[21] = slot(next_entry);
        table_[22] = slot(count_entries);
        table_[26] = slot(get_values);
        table_[27] = slot(get_values_len);
        table_[34] = slot(free_values);
        table_[35] = slot(free_values_len);
        table_[36] = slot(free_result);
        table_[37] = slot(free_text);
        table_[44] = slot(error_text);
        table_[45] = slot(search_s);
        host_.table = table_;
        host_.inner = hostkit_ldap_client(dir_->hk);
        g_host = &host_;
    }
    void TearDown() override { g_host = nullptr; }

    // Relies on table being Host's first member.
    ldap_client *handle() { return reinterpret_cast<ldap_client *>(&host_); }

    static inline dmaptest::Directory *dir_ = nullptr;
    Slot table_[kPositions] = {};
    Host host_{};
};

// Runs lookups, value reads, error texts and administrator checks through the positional table,
// with debugging on. It then requires that no argument was of the wrong kind, that each filled
// position except 45 was called, and that everything handed out was handed back.
TEST_F(PositionalClient, DomainMapAndAdministratorsThroughATableFilledByPosition)
{
    dmaptest::Printer printer;
    dmap_params *p = dmap_initialize_parameters();
    p->ldap_client = handle();
    p->print_fn = dmaptest::Printer::print;
    p->debug_level = 3;
    dmap *map = dmap_initialize_domain_map(p, &printer);
    ASSERT_NE(map, nullptr);

    dmap_entry *e = nullptr;
    ASSERT_EQ(dmap_locate_domain(map, "abc.def", 7, &e, &printer, nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_STREQ(dmap_get_base_dn(e, nullptr), "o=abc.def,o=internet");
    EXPECT_STREQ(dmap_get_domain_dn(e, nullptr), "dc=abc,dc=def,o=internet");
    char **values = nullptr;
    ASSERT_EQ(dmap_get_values(e, "description", &values, DMAP_DOMAIN_NODE, &printer), 0);
    ASSERT_NE(values, nullptr);
    EXPECT_STREQ(values[0], "domain entry of abc.def");
    EXPECT_EQ(values[1], nullptr);
    EXPECT_TRUE(printer.saw("  Search returned 'Success' (0)\n")) << "the host's own error text";

    dmap_entry *missing = nullptr;
    // A failed lookup must leave the entry pointer null.
    EXPECT_NE(dmap_locate_domain(map, "nowhere.def", 11, &missing, &printer, nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(missing, nullptr);

    // Administrators: a member, a member of a nested group, a member from
    // another domain; and users who are none.
    const struct {
        const char *id;
        int answer;
    } ids[] = {{"ann", 1}, {"hal", 1}, {"xena@xyz.def", 1}, {"joe", 0}, {"bob", 0}};
    // 1 means an administrator, directly, through a nested group, or as a member from another
    // domain.
    for (const auto &c : ids)
        EXPECT_EQ(duser_is_admin_id(e, c.id, int(std::strlen(c.id)), &printer, nullptr, nullptr, nullptr, nullptr),
                  c.answer)
            << c.id;
    const std::string ann = "uid=ann,ou=People,o=abc.def,o=internet";
    EXPECT_EQ(duser_is_admin_dn(e, ann.data(), int(ann.size()), &printer, nullptr, nullptr, nullptr, nullptr), 1);

    // The entry is released before the map is disposed, so all results are freed before the sets
    // are checked.
    dmap_release_domain(e, &printer);
    dmap_dispose_domain_map(map, &printer);

    EXPECT_EQ(host_.wrong, 0) << "an operation got an argument of another kind";
    for (int position : {1, 19, 20, 21, 22, 26, 27, 34, 35, 36, 37, 44})
        EXPECT_GT(host_.calls[position], 0) << "position " << position << " never called";
    EXPECT_TRUE(host_.results.empty()) << host_.results.size() << " results never freed";
    EXPECT_TRUE(host_.texts.empty()) << host_.texts.size() << " DN texts never freed";
    EXPECT_TRUE(host_.lists.empty()) << host_.lists.size() << " value lists never freed";
    EXPECT_TRUE(host_.value_lists.empty()) << host_.value_lists.size() << " value lists never freed";
}

}  // namespace
