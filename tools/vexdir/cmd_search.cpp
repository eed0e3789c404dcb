#include <cstdio>
#include <vector>

#include "commands.h"
#include "ldif.h"
#include "session.h"
#include "vexcore/ldapasn.h"
#include "vexcore/url.h"

namespace vexdir {

namespace {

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

// Prints the result's entries; the exit status.
int print_result(Session &session, lpool_result *result, const char *what)
{
    const char *text = nullptr;
    int code = lpool_result_info(result, &text, nullptr, nullptr, nullptr, nullptr);
    if (code != 0) {
        lpool_result_release(session.pool(), result);
        return report(EXIT_DIRECTORY, std::string(what) + " failed: " + session.describe(code));
    }
    for (lpool_entry *e = lpool_first_entry(result); e; e = lpool_next_entry(e)) {
        std::string ldif = ldif_entry(e);
        std::fwrite(ldif.data(), 1, ldif.size(), stdout);
    }
    lpool_result_release(session.pool(), result);
    return std::fflush(stdout) == 0 ? EXIT_OK : report(EXIT_DIRECTORY, "cannot write the entries");
}

}  // namespace

std::string check_filter(const std::string &filter)
{
    if (filter.empty())
        return "";
    // The pool encodes the filter with the same call; sized with no buffer,
    // a filter it would refuse gives no length.
    size_t length = 0;
    ldapasn_format(nullptr, 0, &length, "(f)", filter.c_str());
    return length ? "" : "malformed filter '" + filter + "'";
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
    return print_result(*session, result, "search");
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
    return print_result(*session, result, "search");
}

}  // namespace vexdir
