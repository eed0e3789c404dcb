#include <cstdio>
#include <sstream>
#include <string_view>
#include <vector>

#include "commands.h"
#include "ldif.h"
#include "session.h"
#include "vexcore/ldapasn.h"
#include "vexcore/url.h"
#include "wire.h"

namespace vexdir {

namespace {

// The pool's request buffer on a fresh connection.
constexpr size_t request_room = 2048;

// The parse the pool itself makes of a search URL.
constexpr uint32_t url_flags = URL_PARSE_ALLOC | URL_PARSE_SECURE_VARIANT | URL_PARSE_HOST_SPACES | URL_PARSE_HOSTPORT;

// The warning bits in the order, and with the words, the pool logs them.
std::string warning_words(uint32_t warnings)
{
    static const struct {
        uint32_t bit;
        const char *word;
    } words[] = {{URL_WARN_SCHEME, "scheme"}, {URL_WARN_RELPATH, "relpath"},   {URL_WARN_USER, "user"},
                 {URL_WARN_PASSWORD, "password"}, {URL_WARN_HOST, "host"},   {URL_WARN_PORT, "port"},
                 {URL_WARN_BADHEX, "badhex"},  {URL_WARN_OVERFLOW, "overflow"}, {URL_WARN_LDAP_SCOPE, "ldap_scope"}};
    std::string out;
    for (const auto &w : words)
        if (warnings & w.bit)
            out += std::string(out.empty() ? "" : " ") + w.word;
    return out;
}

// Codes with which a server ends a search after entries it did send: the
// pool drops those entries by contract, an administrator wants them.
bool ends_after_entries(int code)
{
    return code == 3 || code == 4 || code == 10 || code == 11;
}

void print_entry(const WireEntry &e)
{
    std::string ldif = ldif_record(e.dn, e.attrs);
    std::fwrite(ldif.data(), 1, ldif.size(), stdout);
}

// The search again over a connection of vexdir's own, printing what the
// server sends before its code. The code's line, or "" when it could not
// be asked again.
std::string rerun_for_entries(const Session &session, const Settings &s, const std::string &hosts,
                              const WireSearch &q)
{
    if (s.tls)
        return "";
    std::istringstream words(hosts.empty() ? "localhost" : hosts);
    std::string host;
    while (words >> host) {
        Wire wire;
        if (!wire.connect(host, s.port, s.connect_timeout).empty())
            continue;
        if (!s.bind_dn.empty() && wire.bind(s.bind_dn, session.password()).code != 0)
            return "";
        long references = 0;
        WireResult r = wire.search(q, print_entry, &references);
        std::fflush(stdout);
        if (r.code < 0)
            return "";
        return describe_wire(r);
    }
    return "";
}

// Prints the result's entries; the exit status. `again` is the search to
// repeat for the entries a code made the pool drop.
int print_result(Session &session, lpool_result *result, const Settings &s, const std::string &hosts,
                 const WireSearch *again)
{
    const char *text = nullptr;
    int code = lpool_result_info(result, &text, nullptr, nullptr, nullptr, nullptr);
    if (code != 0) {
        lpool_result_release(session.pool(), result);
        if (again && ends_after_entries(code)) {
            std::string line = rerun_for_entries(session, s, hosts, *again);
            if (!line.empty())
                return report(EXIT_DIRECTORY, "search ended: " + line);
        }
        return report(EXIT_DIRECTORY, "search failed: " + session.describe(code));
    }
    for (lpool_entry *e = lpool_first_entry(result); e; e = lpool_next_entry(e)) {
        std::string ldif = ldif_entry(e);
        std::fwrite(ldif.data(), 1, ldif.size(), stdout);
    }
    lpool_result_release(session.pool(), result);
    return std::fflush(stdout) == 0 ? EXIT_OK : report(EXIT_DIRECTORY, "cannot write the entries");
}

// Whether `filter` is well formed, element by element: a leaf is encoded
// alone (which no size limit of a request can refuse), an and, or or not
// holds one or more well-formed filters and nothing else.
bool filter_well_formed(std::string_view f, int depth = 0)
{
    if (f.size() < 2 || f.front() != '(' || f.back() != ')' || depth > 256)
        return false;
    char op = f[1];
    if (op != '&' && op != '|' && op != '!') {
        std::string leaf(f);
        size_t length = 0;
        ldapasn_format(nullptr, 0, &length, "f", leaf.c_str());
        return length != 0;
    }
    std::string_view inner = f.substr(2, f.size() - 3);
    if (inner.empty())
        return false;
    while (!inner.empty()) {
        if (inner.front() != '(')
            return false;
        int open = 0;
        size_t end = 0;
        for (size_t i = 0; i < inner.size(); ++i) {
            char c = inner[i];
            if (c == '\\') {
                ++i;
                continue;
            }
            if (c == '(')
                ++open;
            else if (c == ')' && --open == 0) {
                end = i + 1;
                break;
            }
        }
        if (end == 0 || !filter_well_formed(inner.substr(0, end), depth + 1))
            return false;
        inner.remove_prefix(end);
    }
    return true;
}

}  // namespace

std::string check_filter(const std::string &filter)
{
    if (filter.empty())
        return "";
    // The pool encodes the whole request in one go, into its connection's
    // 2048-byte buffer; sized here with the longest message id and limits.
    size_t length = 0;
    ldapasn_format(nullptr, 0, &length, "(d[seeddbfa])", INT32_MAX, 0x63, "", 2, 3, INT32_MAX, INT32_MAX, 1,
                   filter.c_str(), "");
    if (length != 0 && length <= request_room)
        return "";
    if (!filter_well_formed(filter))
        return "malformed filter '" + filter + "'";
    if (length > request_room)
        return "filter too complex: a request holds at most " + std::to_string(request_room) + " bytes";
    return "filter too complex: at most 79 elements and 7 nested levels per request";
}

int run_search(const Settings &s)
{
    std::string why = check_filter(s.filter);
    if (!why.empty())
        return report(EXIT_USAGE, why);
    int status = 0;
    auto session = Session::open(s, s.hosts, 0, &why, &status);
    if (!session)
        return report(status, why);
    std::vector<const char *> attrs;
    for (const auto &a : s.attrs)
        attrs.push_back(a.c_str());
    attrs.push_back(nullptr);
    lpool_result *result = nullptr;
    lpool_actconf conf = session->actconf();
    lpool_search(session->pool(), &result, nullptr, s.base.c_str(), s.scope, s.filter.empty() ? nullptr : s.filter.c_str(),
                 s.attrs.empty() ? nullptr : attrs.data(), &conf, nullptr, nullptr, nullptr, nullptr);
    WireSearch again{s.base, s.scope, s.deref, s.sizelimit, s.timelimit,
                     s.filter.empty() ? "(objectclass=*)" : s.filter, s.attrs};
    return print_result(*session, result, s, s.hosts, &again);
}

int run_urlsearch(const Settings &s)
{
    std::string text = s.url;
    url_record url{};
    int rc = url_parse(&url, text.data(), static_cast<ptrdiff_t>(text.size()), "ldap", nullptr, url_flags);
    std::string hosts(url.host ? url.host : "", url.host_len);
    std::string filter(url.filter ? url.filter : "", url.filter_len);
    uint32_t warnings = url.warnings;
    url_cleanup(&url);
    if (rc != 0)
        return report(EXIT_USAGE, "malformed LDAP URL '" + s.url + "'");
    if (warnings)
        report(EXIT_OK, "LDAP URL '" + s.url + "' warnings: " + warning_words(warnings));
    std::string why = check_filter(filter);
    if (!why.empty())
        return report(EXIT_USAGE, why);
    // The URL's own host is searched; the pool is made for it when no
    // host list was given.
    int status = 0;
    std::string pool_hosts = !s.hosts.empty() ? s.hosts : hosts;
    auto session = Session::open(s, pool_hosts, 0, &why, &status);
    if (!session)
        return report(status, why);
    lpool_result *result = nullptr;
    lpool_actconf conf = session->actconf();
    lpool_urlsearch(session->pool(), &result, s.url.c_str(), static_cast<ptrdiff_t>(s.url.size()), &conf, nullptr,
                    nullptr, nullptr, nullptr);
    return print_result(*session, result, s, pool_hosts, nullptr);
}

}  // namespace vexdir
