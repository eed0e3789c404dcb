// Uncached domain lookups through the pool against libldap doing the same
// searches, against one private slapd in one run.
//
// The directory holds the domain-component tree plus 2,000 domains whose
// entries are their own base nodes, so each uncached lookup is exactly one
// base-scope search of the domain's entry with the map's domain filter and
// no attribute list. libldap runs that search on one connection and reads
// what the map reads of the answer: the entry count, the DN, and the base-DN,
// canonical-name and alias values. Each round makes a fresh map (every
// lookup misses) and runs both sides back to back, alternating which goes
// first; the ratio is time through the pool over time through libldap.
#include <ldap.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "../common/bench_report.h"
#include "slapd_fixture.h"
#include "vexcore/dmap.h"
#include "vexcore/lpool.h"

namespace {

using steady = std::chrono::steady_clock;

const int kDomains = 2000;
const char *const kFilter = "(|(objectclass=inetDomain)(objectclass=inetdomainalias))";

// "baaaa" onwards: letters only, as hosted domains are named.
std::string label_of(int i)
{
    std::string s = "b";
    for (int k = 0; k < 4; ++k, i /= 26)
        s += char('a' + i % 26);
    return s;
}

std::string bulk_ldif()
{
    std::string out;
    for (int i = 0; i < kDomains; ++i) {
        std::string dn = "dc=" + label_of(i) + ",dc=def,o=internet";
        out += "dn: " + dn + "\nobjectClass: domain\nobjectClass: inetDomain\ndc: " + label_of(i) +
               "\ninetDomainBaseDn: " + dn + "\n\n";
    }
    return out;
}

// Warnings and errors only, as a production host logs: the pool's debug
// lines would otherwise be timed too.
void quiet_log(logcx *, int level, const char *format, va_list args)
{
    if (level <= LOGCX_WARNING)
        std::vfprintf(stderr, format, args);
}
logcx quiet{quiet_log};

double seconds_since(steady::time_point t0) { return std::chrono::duration<double>(steady::now() - t0).count(); }

// Every domain looked up once through a fresh map over the pool.
double through_map(lpool_ctx *pool, long *ok)
{
    dmap_params *p = dmap_initialize_parameters();
    p->pool = pool;
    dmap *map = dmap_initialize_domain_map(p, nullptr);
    auto t0 = steady::now();
    for (int i = 0; i < kDomains; ++i) {
        std::string name = label_of(i) + ".def";
        dmap_entry *e = nullptr;
        if (dmap_locate_domain(map, name.data(), int(name.size()), &e, nullptr, nullptr, nullptr, nullptr, nullptr) ==
            0) {
            ++*ok;
            dmap_release_domain(e, nullptr);
        }
    }
    double s = seconds_since(t0);
    dmap_dispose_domain_map(map, nullptr);
    return s;
}

void read_values(LDAP *ld, LDAPMessage *entry, const char *attr)
{
    if (berval **v = ldap_get_values_len(ld, entry, attr))
        ldap_value_free_len(v);
}

// The same searches through libldap, reading what the map reads.
double through_libldap(LDAP *ld, long *ok)
{
    auto t0 = steady::now();
    for (int i = 0; i < kDomains; ++i) {
        std::string base = "dc=" + label_of(i) + ",dc=def,o=internet";
        LDAPMessage *res = nullptr;
        int rc = ldap_search_ext_s(ld, base.c_str(), LDAP_SCOPE_BASE, kFilter, nullptr, 0, nullptr, nullptr, nullptr,
                                   0, &res);
        if (rc == LDAP_SUCCESS && ldap_count_entries(ld, res) == 1) {
            LDAPMessage *entry = ldap_first_entry(ld, res);
            char *dn = ldap_get_dn(ld, entry);
            read_values(ld, entry, "inetDomainBaseDn");
            read_values(ld, entry, "inetCanonicalDomainName");
            read_values(ld, entry, "aliasedObjectName");
            ldap_memfree(dn);
            ++*ok;
        }
        ldap_msgfree(res);
    }
    return seconds_since(t0);
}

}  // namespace

int main(int argc, char **argv)
{
    // bench_dmap_uncached [ROUNDS | --quick]
    int rounds = bench::quick(argc, argv) ? 3 : argc > 1 ? std::atoi(argv[1]) : 7;
    vextest::SlapdOptions options;
    options.tls = false;
    options.data = vextest::SlapdData::domains_schema1;
    options.extra_ldif = bulk_ldif();
    std::string why;
    auto dir = vextest::Slapd::start(options, &why);
    if (!dir) {
        std::fprintf(stderr, "bench_dmap_uncached: slapd: %s\n", why.c_str());
        return 1;
    }
    std::string hosts = dir->host() + ":" + std::to_string(dir->port());
    lpool_ctx *pool = nullptr;
    LDAP *ld = nullptr;
    int version = LDAP_VERSION3;
    if (lpool_new(&pool, hosts.c_str(), nullptr, nullptr, &quiet, nullptr) != 0 ||
        ldap_initialize(&ld, dir->url().c_str()) != LDAP_SUCCESS) {
        std::fprintf(stderr, "bench_dmap_uncached: cannot open the pool or libldap\n");
        return 1;
    }
    ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
    long warm = 0;
    through_map(pool, &warm);
    through_libldap(ld, &warm);
    std::vector<double> ratios, ours_us, peer_us;
    bool all_ok = true;
    for (int r = 0; r < rounds; ++r) {
        long ours_ok = 0, peer_ok = 0;
        double ours, peer;
        if (r % 2) {
            peer = through_libldap(ld, &peer_ok);
            ours = through_map(pool, &ours_ok);
        } else {
            ours = through_map(pool, &ours_ok);
            peer = through_libldap(ld, &peer_ok);
        }
        all_ok = all_ok && ours_ok == kDomains && peer_ok == kDomains;
        ratios.push_back(ours / peer);
        ours_us.push_back(1e6 * ours / kDomains);
        peer_us.push_back(1e6 * peer / kDomains);
        std::printf("round %d: %d uncached lookups, map over the pool %.1f us each, libldap %.1f us each: %.3fx\n", r,
                    kDomains, 1e6 * ours / kDomains, 1e6 * peer / kDomains, ours / peer);
    }
    bench::emit("dmap.uncached", "uncached domain lookup through the pool, vs libldap", "us", "ours/peer time",
                ours_us, peer_us, ratios);
    std::sort(ratios.begin(), ratios.end());
    std::printf("uncached lookup time, map over the pool / libldap: median %.3fx (range %.3f-%.3f; goal at most "
                "1.1x)\n",
                ratios[ratios.size() / 2], ratios.front(), ratios.back());
    ldap_unbind_ext_s(ld, nullptr, nullptr);
    lpool_release(pool);
    if (!all_ok) {
        std::fprintf(stderr, "bench_dmap_uncached: some lookups failed\n");
        return 1;
    }
    return 0;
}
