// Walking a stream of 10,000 SearchResultEntry messages (10 attributes of 1
// to 3 values each): our reader against liblber's ber_scanf over the same
// bytes, each handing out the DN, attribute names and values a caller gets.
// liblber is measured twice: reading in place ("m", as fast as it goes) and
// into allocated value arrays ("W", as libldap's value accessors do). Each
// round walks the stream once with every decoder, back to back in a turning
// order, so drift on the machine hits all alike; `--quick` runs fewer rounds.
#include <lber.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "../common/bench_report.h"
#include "vexcore/ldapasn.h"

namespace {

constexpr int kMessages = 10000;
constexpr int kAttributes = 10;

struct Stream {
    std::vector<unsigned char> bytes;
    std::vector<std::pair<size_t, size_t>> messages;  // offset, length
};

const Stream &stream()
{
    static const Stream s = [] {
        Stream st;
        static const char *const names[kAttributes] = {"objectClass", "cn", "sn", "givenName", "mail",
                                                       "uid", "telephoneNumber", "title", "l", "description"};
        std::mt19937 rng(5);
        std::vector<std::string> texts;
        for (int m = 0; m < kMessages; ++m) {
            std::string dn = "uid=user" + std::to_string(m) + ",ou=people,o=vex,c=us";
            // Values of 4 to 60 bytes; the texts live while the message is formatted.
            std::vector<std::vector<std::string>> values(kAttributes);
            std::vector<std::vector<const char *>> ptrs(kAttributes);
            std::vector<ldapasn_mod> mods;
            for (int a = 0; a < kAttributes; ++a) {
                int n = 1 + static_cast<int>(rng() % 3);
                for (int v = 0; v < n; ++v) {
                    std::string t(4 + rng() % 57, 'a');
                    for (char &c : t)
                        c = static_cast<char>('a' + rng() % 26);
                    values[a].push_back(t);
                }
                for (auto &t : values[a])
                    ptrs[a].push_back(t.c_str());
                ptrs[a].push_back(nullptr);
                mods.push_back({0, names[a], ptrs[a].data(), nullptr});
            }
            mods.push_back({0, nullptr, nullptr, nullptr});
            unsigned char buf[4096];
            size_t len = 0;
            if (ldapasn_format(buf, sizeof buf, &len, "(d[s(M)])", m + 1, 0x64, dn.c_str(), mods.data()) != 0)
                std::abort();
            st.messages.emplace_back(st.bytes.size(), len);
            st.bytes.insert(st.bytes.end(), buf, buf + len);
            // liblber's in-place strings write a terminator behind the value
            // read last; give it a byte of its own.
            st.bytes.push_back(0);
        }
        return st;
    }();
    return s;
}

// What a decoder hands its caller for one entry.
struct Text {
    const char *p;
    size_t n;
};
struct Entry {
    Text dn;
    Text attrs[kAttributes];
    Text values[kAttributes * 3];
    int nattrs, nvalues;
};

bool ours(const unsigned char *p, size_t len, Entry &e)
{
    ldapasn_ctx ctx;
    int err = 0, tag = 0;
    int32_t msgid;
    ldapasn_init(&ctx, p, static_cast<uint32_t>(len));
    ldapasn_result(&ctx, 0x65, &msgid, &tag, nullptr, nullptr, nullptr, &err);
    if (err || tag != 0x64)
        return false;
    const unsigned char *v;
    uint32_t vlen;
    ldapasn_TLV(&ctx, 0x04, nullptr, &vlen, &v, &err);
    e.dn = {reinterpret_cast<const char *>(v), vlen};
    ldapasn_TLV(&ctx, 0x30, nullptr, nullptr, nullptr, &err);
    e.nattrs = e.nvalues = 0;
    while (ldapasn_TLavail(&ctx, &err) && e.nattrs < kAttributes) {
        ldapasn_TLV(&ctx, 0x30, nullptr, nullptr, nullptr, &err);
        ldapasn_TLV(&ctx, 0x04, nullptr, &vlen, &v, &err);
        e.attrs[e.nattrs++] = {reinterpret_cast<const char *>(v), vlen};
        ldapasn_TLV(&ctx, 0x31, nullptr, nullptr, nullptr, &err);
        while (ldapasn_TLavail(&ctx, &err) && e.nvalues < kAttributes * 3) {
            ldapasn_TLV(&ctx, 0x04, nullptr, &vlen, &v, &err);
            e.values[e.nvalues++] = {reinterpret_cast<const char *>(v), vlen};
        }
        ldapasn_uplevel(&ctx, &err);
        ldapasn_uplevel(&ctx, &err);
    }
    return err == 0;
}

// The message head and the DN, as libldap reads them before the attributes.
bool lber_head(BerElement *ber, const unsigned char *p, size_t len, Entry &e)
{
    berval bv{static_cast<ber_len_t>(len), const_cast<char *>(reinterpret_cast<const char *>(p))};
    ber_init2(ber, &bv, 0);
    ber_int_t msgid;
    ber_tag_t tag;
    if (ber_scanf(ber, "{it", &msgid, &tag) == LBER_ERROR || tag != 0x64)
        return false;
    berval dn;
    if (ber_scanf(ber, "{m", &dn) == LBER_ERROR)
        return false;
    e.dn = {dn.bv_val, dn.bv_len};
    e.nattrs = e.nvalues = 0;
    return true;
}

bool lber_in_place(BerElement *ber, const unsigned char *p, size_t len, Entry &e)
{
    if (!lber_head(ber, p, len, e))
        return false;
    ber_len_t alen;
    char *alast;
    for (ber_tag_t t = ber_first_element(ber, &alen, &alast); t != LBER_DEFAULT && e.nattrs < kAttributes;
         t = ber_next_element(ber, &alen, alast)) {
        berval type;
        if (ber_scanf(ber, "{m", &type) == LBER_ERROR)
            return false;
        e.attrs[e.nattrs++] = {type.bv_val, type.bv_len};
        ber_len_t vlen;
        char *vlast;
        for (ber_tag_t vt = ber_first_element(ber, &vlen, &vlast); vt != LBER_DEFAULT && e.nvalues < kAttributes * 3;
             vt = ber_next_element(ber, &vlen, vlast)) {
            berval val;
            if (ber_scanf(ber, "m", &val) == LBER_ERROR)
                return false;
            e.values[e.nvalues++] = {val.bv_val, val.bv_len};
        }
    }
    return true;
}

bool lber_allocating(BerElement *ber, const unsigned char *p, size_t len, Entry &e)
{
    if (!lber_head(ber, p, len, e))
        return false;
    ber_len_t alen;
    char *alast;
    for (ber_tag_t t = ber_first_element(ber, &alen, &alast); t != LBER_DEFAULT && e.nattrs < kAttributes;
         t = ber_next_element(ber, &alen, alast)) {
        berval type;
        BerVarray vals = nullptr;
        if (ber_scanf(ber, "{m[W]}", &type, &vals) == LBER_ERROR)
            return false;
        e.attrs[e.nattrs++] = {type.bv_val, type.bv_len};
        for (BerVarray v = vals; v && v->bv_val && e.nvalues < kAttributes * 3; ++v)
            e.values[e.nvalues++] = {v->bv_val, v->bv_len};
        ber_bvarray_free(vals);
    }
    return true;
}

// Text equality of what two decoders handed out; values of the allocating
// reader are gone by now, so only their lengths are compared (`deep` false).
bool same(const Entry &a, const Entry &b, bool deep)
{
    auto eq = [deep](Text x, Text y) { return x.n == y.n && (!deep || std::memcmp(x.p, y.p, x.n) == 0); };
    if (a.nattrs != b.nattrs || a.nvalues != b.nvalues || !eq(a.dn, b.dn))
        return false;
    for (int i = 0; i < a.nattrs; ++i)
        if (!eq(a.attrs[i], b.attrs[i]))
            return false;
    for (int i = 0; i < a.nvalues; ++i)
        if (!eq(a.values[i], b.values[i]))
            return false;
    return true;
}

double thread_cpu_ns()
{
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e9 + ts.tv_nsec;
}

// One walk of the whole stream by each decoder: thread CPU time in ns.
double walk_ours(const Stream &s)
{
    Entry e{};
    size_t values = 0;
    double start = thread_cpu_ns();
    for (const auto &[off, len] : s.messages) {
        if (!ours(s.bytes.data() + off, len, e))
            std::abort();
        values += static_cast<size_t>(e.nvalues);
    }
    double ns = thread_cpu_ns() - start;
    asm volatile("" : : "r"(values));
    return ns;
}

// liblber overwrites the byte behind each string it reads in place, so it
// works on a copy that is restored, untimed, before every walk.
template <bool (*Decode)(BerElement *, const unsigned char *, size_t, Entry &)>
double walk_lber(const Stream &s, std::vector<unsigned char> &work, BerElement *ber)
{
    std::copy(s.bytes.begin(), s.bytes.end(), work.begin());
    Entry e{};
    size_t values = 0;
    double start = thread_cpu_ns();
    for (const auto &[off, len] : s.messages) {
        if (!Decode(ber, work.data() + off, len, e))
            std::abort();
        values += static_cast<size_t>(e.nvalues);
    }
    double ns = thread_cpu_ns() - start;
    asm volatile("" : : "r"(values));
    return ns;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char **argv)
{
    const bool quick = bench::quick(argc, argv);
    const int rounds = quick ? 7 : 21;
    const Stream &s = stream();
    std::vector<unsigned char> work = s.bytes;
    BerElement *ber = ber_alloc_t(0);

    // All three decoders must hand out the same texts before they are timed.
    {
        std::vector<unsigned char> alloc_work = s.bytes;
        for (const auto &[off, len] : s.messages) {
            Entry a{}, b{}, c{};
            if (!ours(s.bytes.data() + off, len, a) || !lber_in_place(ber, work.data() + off, len, b) ||
                !lber_allocating(ber, alloc_work.data() + off, len, c) || a.nattrs != kAttributes ||
                !same(a, b, true) || !same(a, c, false)) {
                std::fprintf(stderr, "bench_ldapasn: the decoders disagree on message at offset %zu\n", off);
                return 1;
            }
        }
    }

    // Rounds: each times one walk of every decoder back to back, the order
    // turning every round, and takes the ratios within the round.
    std::vector<double> o, in_place, allocating, r_in_place, r_allocating;
    walk_ours(s), walk_lber<lber_in_place>(s, work, ber), walk_lber<lber_allocating>(s, work, ber);  // warm
    for (int r = 0; r < rounds; ++r) {
        double t[3];
        for (int k = 0; k < 3; ++k) {
            switch ((k + r) % 3) {
            case 0: t[0] = walk_ours(s); break;
            case 1: t[1] = walk_lber<lber_in_place>(s, work, ber); break;
            default: t[2] = walk_lber<lber_allocating>(s, work, ber); break;
            }
        }
        o.push_back(t[0] / 1e6);
        in_place.push_back(t[1] / 1e6);
        allocating.push_back(t[2] / 1e6);
        r_in_place.push_back(t[1] / t[0]);
        r_allocating.push_back(t[2] / t[0]);
    }
    ber_free(ber, 0);

    std::printf("%d SearchResultEntry messages, %zu bytes; %d interleaved rounds, thread CPU time per walk\n",
                kMessages, s.bytes.size(), rounds);
    std::printf("ours %.2f ms, liblber in place %.2f ms, liblber allocating %.2f ms\n", median(o), median(in_place),
                median(allocating));
    for (auto [what, v] : {std::pair{"liblber in place / ours", &r_in_place},
                           std::pair{"liblber allocating / ours", &r_allocating}}) {
        std::vector<double> sorted = *v;
        std::sort(sorted.begin(), sorted.end());
        std::printf("ratio %-26s median %.2fx  (range %.2f-%.2f)\n", what, median(*v), sorted.front(), sorted.back());
    }
    bench::emit("ldapasn.in_place", "BER reader, 10,000 entries, vs liblber in place (m)", "ms", "peer/ours time",
                o, in_place, r_in_place);
    bench::emit("ldapasn.allocating", "BER reader, 10,000 entries, vs liblber allocating (W)", "ms",
                "peer/ours time", o, allocating, r_allocating);
    return 0;
}
