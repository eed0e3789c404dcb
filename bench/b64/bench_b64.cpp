// b64_encode / b64_decode against OpenSSL's EVP_EncodeBlock / EVP_DecodeBlock
// on 1 KB and 1 MB of random bytes.
//
// Before any timing, each size's text and bytes are checked against
// OpenSSL's: our text must equal its text, and each side must decode the
// text to the bytes. Then rounds alternate which side goes first; in a round
// each side's time is the best of a few short runs (a run is cut far more
// often by the scheduler than it is sped up), and the round's ratio is the
// peer's time over ours, so above 1 means ours is faster. The ratio printed
// is the median over rounds, with its range.
//
// Linked with the library's test archive so that the slower levels (SSE2,
// scalar) can be measured too; the headline figures are the level the
// library picks on this machine, as shipped.
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "util/b64_simd.h"
#include "vexcore/b64.h"

namespace {

struct Data {
    std::vector<unsigned char> plain;
    std::vector<char> text;         // ours, terminated
    std::vector<unsigned char> out;  // decoded bytes, and OpenSSL's pad zeros
    int text_len = 0;
    explicit Data(size_t n) : plain(n), text((n + 2) / 3 * 4 + 1), out(n + 8)
    {
        std::mt19937 rng(42);
        for (auto &b : plain)
            b = static_cast<unsigned char>(rng());
    }
};

void ours_encode(Data &d)
{
    b64_encode(d.plain.data(), static_cast<int>(d.plain.size()), d.text.data(), d.text.size(), &d.text_len);
}
void peer_encode(Data &d)
{
    d.text_len = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(d.text.data()), d.plain.data(),
                                 static_cast<int>(d.plain.size()));
}
int ours_decoded = 0, peer_decoded = 0;
void ours_decode(Data &d)
{
    b64_decode(d.text.data(), d.text_len, d.out.data(), static_cast<int>(d.out.size()), &ours_decoded);
}
void peer_decode(Data &d)
{
    peer_decoded = EVP_DecodeBlock(d.out.data(), reinterpret_cast<const unsigned char *>(d.text.data()), d.text_len);
}

using Fn = void (*)(Data &);

[[noreturn]] void fail(const char *what, size_t size)
{
    std::fprintf(stderr, "bench_b64: %s (%zu bytes); nothing timed\n", what, size);
    std::exit(1);
}

// Both coders must give the same text and the same bytes before either is
// timed.
void check_against_peer(size_t size)
{
    Data ours(size), peer(size);
    ours_encode(ours);
    peer_encode(peer);
    if (ours.text_len != peer.text_len || std::strcmp(ours.text.data(), peer.text.data()) != 0)
        fail("our text differs from OpenSSL's", size);

    ours_decoded = -1;
    ours_decode(ours);
    if (ours_decoded != static_cast<int>(size) || std::memcmp(ours.out.data(), ours.plain.data(), size) != 0 ||
        ours.out[size] != 0)
        fail("our decoder does not give the bytes back", size);
    peer_decode(peer);
    if (peer_decoded < static_cast<int>(size) || std::memcmp(peer.out.data(), peer.plain.data(), size) != 0)
        fail("OpenSSL's decoder does not give the bytes back", size);
}

double best_of_runs(Fn f, Data &d, int calls)
{
    double best = 1e9;
    for (int run = 0; run < 5; ++run) {
        auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < calls; ++i)
            f(d);
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return best / calls;
}

struct Measure {
    double ours_s, peer_s;  // best per-call time over all rounds
    double median, low, high;
};

Measure measure(Fn ours, Fn peer, size_t size, int rounds)
{
    Data d(size);
    ours_encode(d);  // a valid text for the decoders
    // Runs of about 0.1 ms for ours, short enough to fit between the
    // scheduler's interruptions on a busy machine.
    const int calls = size < 4096 ? 500 : 1;
    best_of_runs(ours, d, calls);
    best_of_runs(peer, d, calls);
    std::vector<double> ratios;
    Measure m{1e9, 1e9, 0, 0, 0};
    for (int round = 0; round < rounds; ++round) {
        double o, p;
        if (round % 2) {
            o = best_of_runs(ours, d, calls);
            p = best_of_runs(peer, d, calls);
        } else {
            p = best_of_runs(peer, d, calls);
            o = best_of_runs(ours, d, calls);
        }
        m.ours_s = std::min(m.ours_s, o);
        m.peer_s = std::min(m.peer_s, p);
        ratios.push_back(p / o);
    }
    std::sort(ratios.begin(), ratios.end());
    m.median = ratios[ratios.size() / 2];
    m.low = ratios.front();
    m.high = ratios.back();
    return m;
}

const char *level_name(B64Level level)
{
    switch (level) {
    case kB64Avx2: return "AVX2";
    case kB64Sse2: return "SSE2";
    case kB64Scalar: return "scalar";
    }
    return "?";
}

}  // namespace

int main(int argc, char **argv)
{
    int rounds = 21;
    bool all_levels = true;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--quick") == 0) {
            rounds = 7;
            all_levels = false;
        } else {
            std::fprintf(stderr, "usage: bench_b64 [--quick]\n");
            return 2;
        }
    }

    const B64Level widest = b64_level_supported();
    std::vector<B64Level> levels{widest};
    if (all_levels)
        for (B64Level l : {kB64Sse2, kB64Scalar})
            if (l < widest)
                levels.push_back(l);

    const struct {
        const char *name;
        Fn ours, peer;
        size_t size;
        double goal;
    } cases[] = {
        {"encode 1 KB", ours_encode, peer_encode, 1024, 1.7},
        {"encode 1 MB", ours_encode, peer_encode, 1 << 20, 3.0},
        {"decode 1 KB", ours_decode, peer_decode, 1024, 1.7},
        {"decode 1 MB", ours_decode, peer_decode, 1 << 20, 3.0},
    };

    std::printf("Base64 against OpenSSL (EVP_EncodeBlock / EVP_DecodeBlock), random bytes; ratio = OpenSSL time / "
                "ours, median of %d interleaved rounds [range]\n",
                rounds);
    for (B64Level level : levels) {
        b64_level_limit(level);
        for (size_t size : {size_t{1024}, size_t{1} << 20})
            check_against_peer(size);
        std::printf("\nlevel %s%s (outputs checked against OpenSSL's)\n", level_name(level),
                    level == widest ? ", as the library picks it here" : "");
        for (const auto &c : cases) {
            Measure m = measure(c.ours, c.peer, c.size, rounds);
            const bool met = m.median >= c.goal;
            std::printf("  %-12s ours %7.2f GB/s  OpenSSL %5.2f GB/s  ratio %6.2fx [%.2f-%.2f]", c.name,
                        static_cast<double>(c.size) / m.ours_s / 1e9, static_cast<double>(c.size) / m.peer_s / 1e9,
                        m.median, m.low, m.high);
            if (level == widest)
                std::printf("  goal >= %.1fx %s", c.goal, met ? "met" : "NOT MET");
            std::printf("\n");
        }
    }
    b64_level_limit(widest);
    std::printf("\nGB/s: binary bytes per second, best round.\n");
    return 0;
}
