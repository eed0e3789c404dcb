// A certificate mapping against a bare pool search of the same entry, both
// synchronous over one pool on one private slapd: the mapping's one search
// (the filter its map builds from the subject, asking for the identifier)
// plus everything the mapping adds around it (issuer and subject texts, the
// request, the filter built and escaped, the identifier copied out).
//
// The two are interleaved one by one, so drift on the machine hits both
// alike; each round times 2,000 of each and compares the medians.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "../common/bench_report.h"
#include "certmap_fixture.h"
#include "vexcore/certmap.h"
#include "vexcore/lpool.h"

namespace {

using Clock = std::chrono::steady_clock;

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void quiet(logcx *, int, const char *, va_list) {}

}  // namespace

int main(int argc, char **argv)
{
    certmaptest::Directory dir;
    if (!dir.hk) {
        std::fprintf(stderr, "bench_certmap: slapd: %s\n", dir.why.c_str());
        return 1;
    }
    logcx log{quiet};
    lpool_ctx *pool = nullptr;
    if (lpool_new(&pool, dir.hosts().c_str(), nullptr, nullptr, &log, nullptr) != 0)
        return 1;
    const std::string map_path = "/tmp/bench_certmap_" + std::to_string(std::rand()) + ".conf";
    std::ofstream(map_path) << "certmap one " << certmaptest::kIssuerOne << "\none:dncomps\none:filtercomps CN\n";
    certmap_params p{};
    p.basedn = "o=internet";
    p.lpool = pool;
    p.log = &log;
    hostkit_cert_setparams(&p);
    certmapper *me = certmap_new(map_path.c_str(), &p);
    std::remove(map_path.c_str());
    certmap_cert *cert = certmaptest::Certificates::get()["abc"];
    if (!me || !cert)
        return 1;

    const char *attrs[] = {"uid", nullptr};
    auto search = [&] {
        lpool_result *r = nullptr;
        lpool_search(pool, &r, nullptr, "o=internet", LPOOL_SCOPE_SUBTREE, "(&(CN=ABC))", attrs, nullptr, nullptr,
                     nullptr, nullptr, nullptr);
        int n = 0;
        bool ok = lpool_result_info(r, nullptr, nullptr, &n, nullptr, nullptr) == 0 && n == 1;
        lpool_result_release(pool, r);
        return ok;
    };
    auto map = [&] {
        char *uid = nullptr;
        certmap_certtouid(me, nullptr, nullptr, cert, &uid, nullptr);
        bool ok = uid && std::string(uid) == "a+b+c";
        certmap_freeuid(me, uid);
        return ok;
    };
    auto timed = [](auto &&op, bool *ok) {
        auto t0 = Clock::now();
        *ok = op() && *ok;
        return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
    };

    for (int i = 0; i < 200; ++i)  // connection up, both paths warm
        search(), map();
    const int rounds = bench::quick(argc, argv) ? 3 : 5, n = bench::quick(argc, argv) ? 500 : 2000;
    std::vector<double> ratios, ours_us, peer_us;
    bool ok = true;
    for (int round = 0; round < rounds; ++round) {
        std::vector<double> ours, peer;
        for (int i = 0; i < n; ++i) {
            // Alternate which goes first.
            if (i % 2) {
                ours.push_back(timed(map, &ok));
                peer.push_back(timed(search, &ok));
            } else {
                peer.push_back(timed(search, &ok));
                ours.push_back(timed(map, &ok));
            }
        }
        double ratio = median(ours) / median(peer);
        ratios.push_back(ratio);
        ours_us.push_back(median(ours));
        peer_us.push_back(median(peer));
        std::printf("round %d: mapping median %.1f us, pool search median %.1f us, ratio %.3f\n", round,
                    median(ours), median(peer), ratio);
    }
    bench::emit("certmap.mapping", "certificate mapping vs the bare pool search it makes", "us", "ours/peer time",
                ours_us, peer_us, ratios);
    std::sort(ratios.begin(), ratios.end());
    std::printf("certmap_certtouid / lpool_search of the same entry (median of %d): %.3f (range %.3f-%.3f)%s\n", n,
                ratios[ratios.size() / 2], ratios.front(), ratios.back(), ok ? "" : " SOME FAILED");
    certmap_release(me);
    lpool_release(pool);
    return ok ? 0 : 1;
}
