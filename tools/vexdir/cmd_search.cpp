#include <cstdio>
#include <sstream>
#include <string_view>
#include <vector>

#include "commands.h"
#include "ldif.h"
#include "session.h"
#include "vexcore/ldapasn.h"
#include "vexcore/url.h"
#include "socket_context.h"
#include "wire.h"

namespace vexdir {

namespace {

// The pool's request buffer on a fresh connection.
constexpr size_t request_room = 2048;

// The parse the pool itself makes of a search URL.
constexpr uint32_t url_flags = URL_PARSE_ALLOC | URL_PARSE_SECURE_VARIANT | URL_PARSE_HOST_SPACES | URL_PARSE_HOSTPORT;

// The URL's part after its `n`th '?' (n from 1), up to the next one.
std::string url_part(const std::string &url, int n)
{
    size_t at = 0;
    for (int i = 0; i < n; ++i) {
        at = url.find('?', at);
        if (at == std::string::npos)
            return "";
        ++at;
    }
    return url.substr(at, url.find('?', at) == std::string::npos ? std::string::npos : url.find('?', at) - at);
}

// Each warning of the parse as a sentence of its own.
std::vector<std::string> warning_lines(uint32_t warnings, const std::string &url, const std::string &host)
{
    const struct {
        uint32_t bit;
        std::string text;
    } lines[] = {
        {URL_WARN_SCHEME, "the scheme holds a character not allowed there"},
        {URL_WARN_USER, "the user part holds a character not allowed there"},
        {URL_WARN_PASSWORD, "the user part holds more than one ':'"},
        {URL_WARN_HOST, "host '" + host + "' is neither an IPv4 address, a host name nor an IPv6 literal"},
        {URL_WARN_PORT, "the port is not a number from 0 to 65535"},
        {URL_WARN_BADHEX, "a '%' is not followed by two hexadecimal digits: kept as it is"},
        {URL_WARN_OVERFLOW, "a part was cut for want of room"},
        {URL_WARN_LDAP_SCOPE,
         "scope '" + url_part(url, 2) + "' is none of base, one, sub: searching with base scope"},
    };
    std::vector<std::string> out;
    for (const auto &l : lines)
        if (warnings & l.bit)
            out.push_back(l.text);
    return out;
}

// The first critical extension ("!name...") of the URL's extensions, or "".
std::string critical_extension(const std::string &exts)
{
    std::istringstream in(exts);
    std::string ext;
    while (std::getline(in, ext, ','))
        if (!ext.empty() && ext[0] == '!')
            return ext;
    return "";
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
    std::string host(url.host ? url.host : "", url.host_len);
    std::string filter(url.filter ? url.filter : "", url.filter_len);
    std::string exts(url.exts ? url.exts : "", url.exts_len);
    uint32_t warnings = url.warnings;
    bool secure = (url.flags & URL_FLAG_SECURE) != 0;
    url_cleanup(&url);
    if (rc != 0)
        return report(EXIT_USAGE, "malformed LDAP URL '" + s.url + "'");
    // A client must not use a URL whose critical extension it does not
    // know (RFC 4516); the pool refuses such referrals too.
    std::string critical = critical_extension(exts);
    if (!critical.empty())
        return report(EXIT_USAGE, "the URL asks for the critical extension '" + critical +
                                      "', which vexdir does not know: not searched");
    if (!host.empty() && !s.hosts.empty())
        return report(EXIT_USAGE, "the URL names its host ('" + host +
                                      "'), which is searched; -H is for URLs without one (ldap:///BASE?...)");
    // A URL without a host is a lawful one (the client's own host list).
    if (host.empty())
        warnings &= ~static_cast<uint32_t>(URL_WARN_HOST);
    for (const auto &line : warning_lines(warnings, s.url, host))
        report(EXIT_OK, "LDAP URL: " + line);
    std::string why = check_filter(filter);
    if (!why.empty())
        return report(EXIT_USAGE, why);
    Settings settings = s;
    settings.tls = s.tls || secure;
    if (settings.tls && !SocketContext::available())
        return report(EXIT_USAGE, "an ldaps:// URL needs TLS, which this build of vexdir lacks");
    // The parse keeps the port with the host.
    std::string pool_hosts = !host.empty() ? host : s.hosts;
    int status = 0;
    auto session = Session::open(settings, pool_hosts, 0, &why, &status);
    if (!session)
        return report(status, why);
    lpool_result *result = nullptr;
    lpool_actconf conf = session->actconf();
    lpool_urlsearch(session->pool(), &result, s.url.c_str(), static_cast<ptrdiff_t>(s.url.size()), &conf, nullptr,
                    nullptr, nullptr, nullptr);
    return print_result(*session, result, settings, pool_hosts, nullptr);
}

}  // namespace vexdir
