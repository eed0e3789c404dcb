// domain, basedn and domains: the questions the messaging server asks its
// domain map, asked through the same map over vexdir's pool.
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "commands.h"
#include "ldif.h"
#include "map_session.h"
#include "platform.h"
#include "session.h"
#include "vexcore/ascii.h"
#include "vexcore/dmap.h"

namespace vexdir {

namespace {

using steady = std::chrono::steady_clock;

// Nodes the two caches have taken in so far: a lookup that added none was
// answered from the cache.
long cache_inserts(dmap *map)
{
    int domains = 0, basedns = 0;
    dmap_domain_statistics(map, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &domains, nullptr,
                           nullptr);
    dmap_basedn_statistics(map, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &basedns, nullptr,
                           nullptr);
    return long(domains) + basedns;
}

// How the name asked for compares with the canonical one: 3 the same, 2 or
// 1 the same but for letter case (2: only where the name has upper case),
// 0 another name. The map computes it too, and keeps it to itself.
int canonical_flag(const std::string &name, const std::string &canonical)
{
    if (name.size() != canonical.size())
        return 0;
    auto lower = [](char c) { return char(ascii_convert_to_lowercase[static_cast<unsigned char>(c)]); };
    int flag = 3;
    for (size_t i = 0; i < name.size(); ++i) {
        char a = name[i], b = canonical[i];
        if (a == b)
            continue;
        if (lower(a) == b)
            flag = 2;
        else if (lower(a) == lower(b))
            flag = 1;
        else
            return 0;
    }
    return flag;
}

std::string text_of(const char *(*get)(const dmap_entry *, int *), const dmap_entry *entry)
{
    int len = 0;
    const char *text = get(entry, &len);
    return text ? std::string(text, size_t(len)) : std::string();
}

// The values of `attr` on one node, as LDIF lines named `shown`.
std::string value_lines(dmap_entry *entry, const std::string &attr, int node, const std::string &shown)
{
    char **values = nullptr;
    if (dmap_get_values(entry, attr.c_str(), &values, node, nullptr) != DMAP_OK)
        return "";
    std::string out;
    for (char **v = values; v && *v; ++v)
        out += ldif_line(shown, *v);
    return out;
}

std::string entry_record(dmap_entry *entry, const Settings &s, bool cached)
{
    std::string name = text_of(dmap_get_domain_name, entry);
    std::string canonical = text_of(dmap_get_canonical_name, entry);
    std::string out = ldif_line("dn", text_of(dmap_get_domain_dn, entry));
    out += ldif_line("domainName", name);
    out += ldif_line("canonicalName", canonical);
    out += ldif_line("canonicalFlag", std::to_string(canonical_flag(name, canonical)));
    out += ldif_line("baseDn", text_of(dmap_get_base_dn, entry));
    out += ldif_line("source", cached ? "cache" : "directory");
    for (const auto &attr : s.attrs) {
        out += value_lines(entry, attr, DMAP_DOMAIN_NODE, attr);
        out += value_lines(entry, attr, DMAP_BASE_NODE, attr + ";base-node");
    }
    return out + "\n";
}

int lookup_failed(const Settings &s, Session &session, int status)
{
    std::string what = s.command == Command::domain ? "no hosted domain '" + s.lookup + "'"
                                                    : "no hosted domain holds '" + s.lookup + "'";
    if (status > 0)
        return report(EXIT_DIRECTORY, what + ": the directory answered " + session.describe(status));
    return report(EXIT_DIRECTORY, what + " (" + dmap_err2string(status) + ", " + std::to_string(status) + ")");
}

// One lookup: its status, whether the cache answered, how long it took.
struct Lookup {
    int status;
    bool cached;
    double seconds;
};

Lookup look_up(const Settings &s, dmap *map, dmap_entry **entry)
{
    auto locate = s.command == Command::domain ? dmap_locate_domain : dmap_locate_basedn;
    long before = cache_inserts(map);
    auto t0 = steady::now();
    int status = locate(map, s.lookup.data(), int(s.lookup.size()), entry, nullptr, nullptr, nullptr, nullptr,
                        nullptr);
    double seconds = std::chrono::duration<double>(steady::now() - t0).count();
    return Lookup{status, cache_inserts(map) == before, seconds};
}

// Why the map would refuse `name` before asking the directory, or "".
std::string name_problem(const std::string &name)
{
    char cleaned[DMAP_MAXTEXT + 1];
    switch (dmap_fix_domain_name(name.data(), int(name.size()), cleaned)) {
    case DMAP_NAME_ILLEGAL:
        return "'" + name + "' is not a domain name (an empty label, or a character no domain name holds)";
    case DMAP_NAME_TOOLONG:
        return "the domain name is longer than 1024 characters";
    case DMAP_NAME_EMPTY:
        return "the domain name is empty";
    }
    return "";
}

}  // namespace

int run_domain(const Settings &s)
{
    std::string why = s.command == Command::domain ? name_problem(s.lookup) : "";
    if (!why.empty())
        return report(EXIT_USAGE, why);
    MapSession m;
    int status = 0;
    why = m.open(s, &status);
    if (!why.empty())
        return report(status, why);
    for (const auto &attr : s.attrs)
        if (!dmap_list_known_attribute(m.map, attr.c_str(), nullptr))
            return report(EXIT_USAGE, "cannot list attribute '" + attr + "'");
    long cached = 0;
    double cached_seconds = 0;
    for (int i = 0; i < s.repeat; ++i) {
        dmap_entry *entry = nullptr;
        Lookup l = look_up(s, m.map, &entry);
        if (l.status != DMAP_OK)
            return lookup_failed(s, *m.session, l.status);
        if (i == 0) {
            std::string record = entry_record(entry, s, l.cached);
            std::fwrite(record.data(), 1, record.size(), stdout);
        }
        dmap_release_domain(entry, nullptr);
        if (l.cached) {
            ++cached;
            cached_seconds += l.seconds;
        }
    }
    if (s.repeat > 1 && cached)
        std::printf("# %d lookups, %ld answered from the cache, %.3f us each\n", s.repeat, cached,
                    cached_seconds * 1e6 / double(cached));
    else if (s.repeat > 1)
        std::printf("# %d lookups, none answered from the cache\n", s.repeat);
    return std::fflush(stdout) == 0 ? EXIT_OK : report(EXIT_DIRECTORY, "cannot write the entry");
}

namespace {

// Names to standard output as the enumeration hands them over. When the
// names go to a file or pipe and standard error is a terminal, a running
// count there, ended by its own line; on a terminal the names are
// themselves the progress.
struct Listing {
    long names = 0;
    bool progress = stderr_is_terminal() && !stdout_is_terminal();
    steady::time_point shown = steady::now();

    std::set<std::string> seen;  // a name both layouts hold is listed once

    static int one(const char *domain, void *arg)
    {
        auto *self = static_cast<Listing *>(arg);
        if (!self->seen.insert(domain).second)
            return 1;
        std::puts(domain);
        ++self->names;
        if (self->progress && steady::now() - self->shown > std::chrono::milliseconds(250)) {
            std::fprintf(stderr, "\r\033[K  %ld domains", self->names);
            self->shown = steady::now();
        }
        return 1;
    }
    // Ends the running count with its own line.
    void finish()
    {
        if (progress)
            std::fprintf(stderr, "\r\033[K  %ld domains\n", names);
        progress = false;
    }
};

// The enumeration counts a missing root as no domains; an administrator
// who mistyped the root DN must hear so.
std::string root_problem(const Settings &s, Session &session)
{
    std::string root = s.root_dn.empty() ? "o=internet" : s.root_dn;
    lpool_result *result = nullptr;
    lpool_actconf conf = session.actconf();
    const char *const none[] = {"1.1", nullptr};
    lpool_search(session.pool(), &result, nullptr, root.c_str(), LPOOL_SCOPE_BASE, nullptr, none, &conf, nullptr,
                 nullptr, nullptr, nullptr);
    int code = lpool_result_info(result, nullptr, nullptr, nullptr, nullptr, nullptr);
    lpool_result_release(session.pool(), result);
    if (code == 0)
        return "";
    return "root DN '" + root + "': " + session.describe(code);
}

}  // namespace

int run_domains(const Settings &s)
{
    // --schema all: both layouts in turn, each name once.
    std::vector<int32_t> schemas = s.schema == 0 ? std::vector<int32_t>{1, 2} : std::vector<int32_t>{s.schema};
    Listing listing;
    long listed = 0;
    for (int32_t schema : schemas) {
        Settings one = s;
        one.schema = schema;
        MapSession m;
        int status = 0;
        std::string why = m.open(one, &status);
        if (!why.empty())
            return report(status, why);
        int n = dmap_enumerate_domains(m.map, &Listing::one, &listing);
        if (n < 0) {
            listing.finish();
            std::string last = m.session->log().last_error();
            return report(EXIT_DIRECTORY, "the domain search failed" + (last.empty() ? std::string() : ": " + last));
        }
        listed += n;
        if (schema == schemas.back() && listed == 0) {
            listing.finish();
            why = root_problem(one, *m.session);
            if (!why.empty())
                return report(EXIT_DIRECTORY, why);
        }
    }
    listing.finish();
    return std::fflush(stdout) == 0 ? EXIT_OK : report(EXIT_DIRECTORY, "cannot write the names");
}

}  // namespace vexdir
