// Administrator recognition, measured two ways.
//
// 1. A question about a domain whose administrators are loaded: a table
//    lookup under the map's lock. Timed against a floor of what any such
//    cache must do: the same key text built, a std::mutex and a
//    std::unordered_set of lower-cased keys. The goal is under 1 us.
// 2. The first question's load: one search of the administrator groups,
//    then one base search per member within the depth limit. The directory
//    is an in-memory stand-in client that counts its searches; the count is
//    checked against the members the bench itself finds within the depth.
//
// Each round times ours and the floor back to back (alternating which goes
// first); the figures are the best round of each, and the ratio is theirs.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "../common/bench_report.h"
#include "vexcore/dmap.h"
#include "vexcore/duser.h"

namespace {

using Clock = std::chrono::steady_clock;

// ---- a directory held in memory ----

const char *const kAdminFilter = "(&(objectclass=groupOfUniqueNames)(objectclass=inetMailAdministrator))";

// admin_group marks the entries the administrator-group filter returns. Attribute names are stored
// lower-case, so values_of matches any spelling by lowering the name asked for.
struct Entry {
    std::string dn;
    bool admin_group = false;
    std::map<std::string, std::vector<std::string>> attrs;  // lower-case names
};

// Keyed by DN exactly as written, so a base search matches only the same spelling. g_searches
// counts every fake_search call, and main compares it with the expected load.
std::map<std::string, Entry> g_entries;  // by DN as written
std::atomic<long> g_searches{0};

// Folds ASCII letters only; all other bytes pass through unchanged.
std::string lower(std::string s)
{
    for (char &c : s)
        c = char(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return s;
}

// A result and its entries: an entry handle is a cursor into its result.
struct Result;
// The client's opaque message pointers are cast to a Result for a search result or to a Cursor for
// an entry. A cursor points back at its result and holds its index, which makes the next entry
// index + 1. Handles point into cursors, so that vector must not grow after they are handed out.
struct Cursor {
    Result *result;
    size_t index;
};
struct Result {
    std::vector<const Entry *> entries;
    std::vector<Cursor> cursors;
};

bool ends_with(const std::string &s, const std::string &tail)
{
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// A base scope looks the DN up exactly. Any other scope answers only the administrator-group
// filter, returning admin groups whose DN ends with "," + base; any other filter gets an empty
// result. A Result is always allocated and returned, even empty, for fake_free_result to delete.
// An empty base search also returns a nonzero code.
int fake_search(ldap_client *, const char *base, int scope, const char *filter, char **, int,
                const ldap_client_timeout *, ldap_client_message **out)
{
    ++g_searches;
    auto *r = new Result;
    std::string b = base;
    if (scope == LDAP_CLIENT_SCOPE_BASE) {
        auto it = g_entries.find(b);
        if (it != g_entries.end())
            r->entries.push_back(&it->second);
    } else if (std::strcmp(filter, kAdminFilter) == 0) {
        // With base o=bench.def,o=internet, cn=admins,o=bench.def,o=internet matches, because the
        // comma is part of the suffix and so partial components cannot match.
        for (const auto &[dn, e] : g_entries)
            if (e.admin_group && ends_with(dn, "," + b))
                r->entries.push_back(&e);
    }
    // Cursors are made only after entries is complete, and cursors is not touched again, so the
    // handles stay valid until the result is freed.
    for (size_t i = 0; i < r->entries.size(); ++i)
        r->cursors.push_back(Cursor{r, i});
    *out = reinterpret_cast<ldap_client_message *>(r);
    return r->entries.empty() && scope == LDAP_CLIENT_SCOPE_BASE ? 32 : 0;
}

// Entry handles are Cursors: this follows the cursor to its result's entry.
const Entry *entry_of(ldap_client_message *m) { return reinterpret_cast<Cursor *>(m)->result->entries[reinterpret_cast<Cursor *>(m)->index]; }

int fake_count(ldap_client_message *r, int *count)
{
    *count = int(reinterpret_cast<Result *>(r)->entries.size());
    return 0;
}
int fake_first(ldap_client_message *r, ldap_client_message **e)
{
    auto *res = reinterpret_cast<Result *>(r);
    *e = res->cursors.empty() ? nullptr : reinterpret_cast<ldap_client_message *>(&res->cursors[0]);
    // An empty result gives a null entry and a nonzero code.
    return *e ? 0 : 1;
}
int fake_next(ldap_client_message *m, ldap_client_message **e)
{
    auto *c = reinterpret_cast<Cursor *>(m);
    size_t next = c->index + 1;
    *e = next < c->result->cursors.size() ? reinterpret_cast<ldap_client_message *>(&c->result->cursors[next])
                                          : nullptr;
    return *e ? 0 : 1;
}
// The DN is strdup'ed; fake_free_text frees it with free.
int fake_dn(ldap_client_message *m, char **dn)
{
    *dn = strdup(entry_of(m)->dn.c_str());
    return 0;
}
const std::vector<std::string> *values_of(ldap_client_message *m, const char *attr)
{
    const Entry *e = entry_of(m);
    auto it = e->attrs.find(lower(attr));
    // A missing attribute and one with no values both come back null, so callers see both as
    // absent.
    return it == e->attrs.end() || it->second.empty() ? nullptr : &it->second;
}
int fake_values(ldap_client_message *m, const char *attr, char ***out)
{
    *out = nullptr;
    const auto *v = values_of(m, attr);
    if (!v)
        return 16;
    // calloc zeroes the array, so the slot after the last value is the null terminator that
    // fake_free_values stops at; an absent attribute returns a nonzero code with *out null.
    auto **list = static_cast<char **>(std::calloc(v->size() + 1, sizeof(char *)));
    for (size_t i = 0; i < v->size(); ++i)
        list[i] = strdup((*v)[i].c_str());
    *out = list;
    return 0;
}
int fake_free_values(char **v)
{
    // A null list is accepted; the loop stops at the terminator.
    for (char **p = v; p && *p; ++p)
        std::free(*p);
    std::free(v);
    return 0;
}
int fake_values_len(ldap_client_message *m, const char *attr, ldap_client_value ***out)
{
    *out = nullptr;
    const auto *v = values_of(m, attr);
    if (!v)
        return 16;
    // Each value is a new'ed ldap_client_value holding the length and strdup'ed data.
    // fake_free_values_len releases the data with free and the struct with delete, matching how
    // each was made.
    auto **list = static_cast<ldap_client_value **>(std::calloc(v->size() + 1, sizeof(ldap_client_value *)));
    for (size_t i = 0; i < v->size(); ++i)
        list[i] = new ldap_client_value{(*v)[i].size(), strdup((*v)[i].c_str())};
    *out = list;
    return 0;
}
int fake_free_values_len(ldap_client_value **v)
{
    for (ldap_client_value **p = v; p && *p; ++p) {
        std::free((*p)->data);
        delete *p;
    }
    std::free(v);
    return 0;
}
int fake_free_result(ldap_client_message *r)
{
    delete reinterpret_cast<Result *>(r);
    return 0;
}
int fake_free_text(char *t)
{
    std::free(t);
    return 0;
}
// Every nonzero code maps to the same text.
const char *fake_err(int code) { return code ? "No such object" : "Success"; }

const ldap_client_ops fake_ops = [] {
    // ops{} zeroes every member not set below, so any operation not listed is null.
    ldap_client_ops ops{};
    ops.search_st = fake_search;
    ops.count_entries = fake_count;
    ops.first_entry = fake_first;
    ops.next_entry = fake_next;
    ops.get_dn = fake_dn;
    ops.get_values = fake_values;
    ops.get_values_len = fake_values_len;
    ops.free_values = fake_free_values;
    ops.free_values_len = fake_free_values_len;
    ops.free_result = fake_free_result;
    ops.free_text = fake_free_text;
    ops.err2string = fake_err;
    return ops;
}();
ldap_client fake_client{&fake_ops};

// bench.def: an administrator group, then a chain of groups `chain` deep,
// each group with `users` users and the next group as members.
const std::string kBase = "o=bench.def,o=internet";

void add(const std::string &dn, std::map<std::string, std::vector<std::string>> attrs, bool admin = false)
{
    // Replaces any entry already stored under the same DN.
    g_entries[dn] = Entry{dn, admin, std::move(attrs)};
}

// Creates the domain node pointing at kBase, then chain + 1 groups: cn=admins at level 0, the only
// admin group, and cn=groupL above it. Users of level L are named u(L+1)x(u), so the admins' own
// users are u1x0 to u1x2. Each group except the last also lists the next group; chain 6 with 3
// users gives 7 groups and 21 users.
void build_directory(int chain, int users)
{
    add("dc=bench,dc=def,o=internet", {{"inetdomainbasedn", {kBase}}});
    add(kBase, {});
    for (int level = 0; level <= chain; ++level) {
        std::string group = level == 0 ? "cn=admins," + kBase : "cn=group" + std::to_string(level) + "," + kBase;
        std::vector<std::string> members;
        for (int u = 0; u < users; ++u) {
            // Appended piece by piece: gcc 12 warns (wrongly) of an overlap in
            // "u" + std::to_string(...).
            std::string uid = "u";
            uid += std::to_string(level + 1);
            uid += 'x';
            uid += std::to_string(u);
            std::string dn = "uid=" + uid + "," + kBase;
            add(dn, {{"uid", {uid}}});
            members.push_back(dn);
        }
        if (level < chain)
            members.push_back("cn=group" + std::to_string(level + 1) + "," + kBase);
        add(group, {{"uniquemember", members}}, level == 0);
    }
}

// Members of the entries at levels 0 to depth - 2: those a load searches.
long members_within_depth(int depth)
{
    // Starts from the admin groups and walks levels breadth-first. With depth 5, it counts the
    // members of admins, group1, group2 and group3, 4 each (3 users plus the next group), for 16.
    std::vector<const Entry *> level;
    for (const auto &[dn, e] : g_entries)
        if (e.admin_group)
            level.push_back(&e);
    long members = 0;
    for (int l = 0; l + 1 < depth; ++l) {
        std::vector<const Entry *> next;
        for (const Entry *e : level) {
            auto it = e->attrs.find("uniquemember");
            if (it == e->attrs.end())
                continue;
            for (const auto &m : it->second) {
                ++members;
                // Members found as entries become the next level; users have no uniquemember and
                // drop out there.
                auto found = g_entries.find(m);
                if (found != g_entries.end())
                    next.push_back(&found->second);
            }
        }
        level = std::move(next);
    }
    return members;
}

// ---- the floor: a key built the same way, a mutex and a hash set ----

struct Floor {
    std::mutex mu;
    std::unordered_set<std::string> keys;

    // Builds the key "DUSER_ADMIN_ID|id@domain" in a stack buffer and lower-cases it into a
    // std::string, then checks the set under the lock. The comparison treats this as the least any
    // such cache must do.
    bool ask(const char *id, int idlen, const char *domain)
    {
        char key[1025];
        int n = std::snprintf(key, sizeof key, "DUSER_ADMIN_ID|%.*s@%s", idlen, id, domain);
        std::string folded = lower(std::string(key, size_t(n)));
        std::lock_guard<std::mutex> lock(mu);
        return keys.count(folded) != 0;
    }
};

// The smallest figure is the round least disturbed by the rest of the machine.
double best_ns(const std::vector<double> &rounds) { return *std::min_element(rounds.begin(), rounds.end()); }

}  // namespace

int main()
{
    constexpr int kChain = 6;  // groups below the administrator group
    constexpr int kUsers = 3;  // users in each group
    // The depth the bench's own search count and floor keys assume. The answers checked below test
    // it from the outside: level 4 users must be administrators and level 5 users must not.
    constexpr int kDepth = 5;
    build_directory(kChain, kUsers);

    dmap_params *p = dmap_initialize_parameters();
    // Every directory search the map and its domains make goes through fake_ops, which is what
    // lets g_searches count the load.
    p->ldap_client = &fake_client;
    dmap *map = dmap_initialize_domain_map(p, nullptr);
    dmap_entry *e = nullptr;
    if (!map || dmap_locate_domain(map, "bench.def", 9, &e, nullptr, nullptr, nullptr, nullptr, nullptr) != 0) {
        std::fprintf(stderr, "bench_duser: the stand-in directory gives no domain\n");
        return 1;
    }

    // ---- the first load ----
    long before = g_searches;
    auto t0 = Clock::now();
    // The first question pays for the load, so load_us includes it; u2x0 is a user of group1,
    // which is a member of the administrator group.
    int first = duser_is_admin_id(e, "u2x0", 4, nullptr, nullptr, nullptr, nullptr, nullptr);
    double load_us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
    long searches = g_searches - before;
    // One group search plus one base search per member within depth: 1 + 16 = 17 here.
    long expected = 1 + members_within_depth(kDepth);
    std::printf("first load: %ld searches (1 group search + %ld members within depth %d: %s), %.1f us, answer %d\n",
                searches, expected - 1, kDepth, searches == expected ? "exact" : "MISMATCH", load_us, first);
    before = g_searches;
    // These questions come after the load; the printed difference shows how many searches they
    // made.
    int deep = duser_is_admin_id(e, "u4x0", 4, nullptr, nullptr, nullptr, nullptr, nullptr);
    int too_deep = duser_is_admin_id(e, "u5x0", 4, nullptr, nullptr, nullptr, nullptr, nullptr);
    std::printf("loaded: %ld more searches; level 4 user %d, level 5 user %d\n", g_searches - before, deep, too_deep);

    // ---- loaded answers against the floor ----
    Floor floor;
    // Keys for the users of levels 1 to kDepth - 1 (u1 to u4), built the same way ask builds them,
    // so both sides hold the same administrators.
    for (int level = 1; level <= kDepth - 1; ++level)
        for (int u = 0; u < kUsers; ++u)
            floor.keys.insert(lower("DUSER_ADMIN_ID|u" + std::to_string(level) + "x" + std::to_string(u) + "@bench.def"));
    // i & 3 picks these in turn, so each is asked a quarter of the time; "nobody" is always a
    // miss.
    const char *ids[] = {"u1x0", "u3x2", "nobody", "u4x1"};
    // Timed only when both sides give the same answers.
    bool answers_agree = first == 1 && deep == 1 && too_deep == 0;
    for (const char *id : ids) {
        int len = int(std::strlen(id));
        // The int answer is compared with a bool, so duser must return exactly 1 for yes and 0 for
        // no to agree.
        answers_agree &= duser_is_admin_id(e, id, len, nullptr, nullptr, nullptr, nullptr, nullptr) ==
                         floor.ask(id, len, "bench.def");
    }
    if (!answers_agree)
        std::printf("ANSWERS DIFFER from the expected ones or from the floor's\n");
    constexpr int kCalls = 1000000;
    std::vector<double> ours, theirs, ratios;
    long sink = 0;
    for (int round = 0; round < 7; ++round) {
        for (int side = 0; side < 2; ++side) {
            // Ours runs first on even rounds and second on odd ones.
            bool ours_now = (side == 0) == (round % 2 == 0);
            auto start = Clock::now();
            for (int i = 0; i < kCalls; ++i) {
                // strlen is inside the loop, so both sides pay it alike.
                const char *id = ids[i & 3];
                int len = int(std::strlen(id));
                // Answers are summed into sink and printed at the end, so the calls cannot be
                // dropped as unused.
                sink += ours_now ? duser_is_admin_id(e, id, len, nullptr, nullptr, nullptr, nullptr, nullptr)
                                 : floor.ask(id, len, "bench.def");
            }
            double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count() / kCalls;
            (ours_now ? ours : theirs).push_back(ns);
        }
        // The floor over ours per round, where above 1 means ours is faster; the printed ratio
        // below is ours' best over the floor's best, the inverse.
        ratios.push_back(theirs.back() / ours.back());
    }
    bench::emit("duser.loaded", "administrator question on a loaded domain, vs mutex + hash set floor", "ns",
                "floor/ours time", ours, theirs, ratios);
    // Sorted only after emit, so the emitted figures stay in round order.
    std::sort(ours.begin(), ours.end());
    std::sort(theirs.begin(), theirs.end());
    std::printf("loaded answer: %.1f ns (rounds %.1f-%.1f), floor (std::mutex + unordered_set) %.1f ns "
                "(%.1f-%.1f): %.2fx; goal under 1000 ns: %s\n",
                best_ns(ours), ours.front(), ours.back(), best_ns(theirs), theirs.front(), theirs.back(),
                best_ns(ours) / best_ns(theirs), best_ns(ours) < 1000 ? "met" : "MISSED");

    // u3x1 is a user of group2, within the loaded depth.
    std::string dn = "uid=u3x1," + kBase;
    std::vector<double> dn_rounds;
    for (int round = 0; round < 5; ++round) {
        auto start = Clock::now();
        for (int i = 0; i < kCalls; ++i)
            sink += duser_is_admin_dn(e, dn.data(), int(dn.size()), nullptr, nullptr, nullptr, nullptr, nullptr);
        dn_rounds.push_back(std::chrono::duration<double, std::nano>(Clock::now() - start).count() / kCalls);
    }
    std::printf("loaded answer by DN (%zu characters, canonicalized each time): %.1f ns\n", dn.size(),
                best_ns(dn_rounds));
    std::printf("(%ld answers)\n", sink);
    dmap_release_domain(e, nullptr);
    dmap_dispose_domain_map(map, nullptr);
    // Fails if the load's search count or any answer differed.
    return searches == expected && answers_agree ? 0 : 1;
}
