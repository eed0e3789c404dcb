// Runs the DN, name and filter helpers over fuzzed text and checks what they
// promise: nothing written past 1024 characters plus a terminator, outputs
// terminated, canonical DNs stable under a second pass, and the conversions
// consistent with one another.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "vexcore/dmap.h"

namespace {

using fuzzsupport::check;

constexpr size_t kRoom = DMAP_MAXTEXT + 1;

// A buffer of exactly the documented room, so that AddressSanitizer sees any
// write past it.
struct Room {
    std::vector<char> bytes = std::vector<char>(kRoom);
    char *data() { return bytes.data(); }
};

dmap *stub_map()
{
    static ldap_client_ops ops{};
    static ldap_client client{&ops};
    static dmap *map = [] {
        dmap_params *p = dmap_initialize_parameters();
        p->ldap_client = &client;
        return dmap_initialize_domain_map(p, nullptr);
    }();
    return map;
}

void check_canonical(const char *text, int n)
{
    std::vector<char> out(static_cast<size_t>(n < DMAP_MAXTEXT ? n : DMAP_MAXTEXT) + 1);
    int len = dmap_canonicalize_dn(text, n, out.data());
    check(len >= 0 && static_cast<size_t>(len) < out.size() && out[static_cast<size_t>(len)] == '\0');
    // Canonical text never grows, and a second pass reaches a fixed point
    // (the first may still leave a TAB that opened a component behind a
    // dropped "<", which the second skips as blank).
    std::vector<char> again(static_cast<size_t>(len) + 1);
    int len2 = dmap_canonicalize_dn(out.data(), len, again.data());
    check(len2 <= len);
    std::vector<char> third(static_cast<size_t>(len2) + 1);
    int len3 = dmap_canonicalize_dn(again.data(), len2, third.data());
    check(len3 == len2 && std::memcmp(again.data(), third.data(), static_cast<size_t>(len2)) == 0);

    // A NUL inside a value makes the terminated forms read shorter: the
    // checks below compare terminated texts.
    if (std::memchr(out.data(), '\0', static_cast<size_t>(len)))
        return;
    Room split;
    char *components[kRoom + 1];
    int count = dmap_split_dn(text, n, split.data(), components);
    check(count >= 0 && components[count] == nullptr);
    // The component form joined by "," is the string form.
    std::vector<char> joined;
    for (int i = 0; i < count; ++i) {
        if (i)
            joined.push_back(',');
        joined.insert(joined.end(), components[i], components[i] + std::strlen(components[i]));
    }
    check(joined.size() == static_cast<size_t>(len) &&
          (joined.empty() || std::memcmp(joined.data(), out.data(), joined.size()) == 0));

    // Stripping shortens until nothing is left.
    int strip_len = len;
    while (dmap_strip_first_rdn(out.data(), &strip_len))
        check(strip_len > 0 && static_cast<size_t>(strip_len) == std::strlen(out.data()));
}

void check_names(const char *text, int n)
{
    dmap *map = stub_map();
    Room fixed;
    int len = dmap_fix_domain_name(text, n, fixed.data());
    check(len == DMAP_NAME_ILLEGAL || len == DMAP_NAME_TOOLONG || len == DMAP_NAME_EMPTY ||
          (len > 0 && len <= DMAP_MAXTEXT && fixed.data()[len] == '\0'));
    if (len > 0) {
        // A clean name goes to a DN and back unchanged when it fits.
        Room dn;
        int dn_len = dmap_domain_to_dn(map, fixed.data(), len, dn.data());
        if (dn_len >= 0) {
            check(dn_len <= DMAP_MAXTEXT && dn.data()[dn_len] == '\0');
            Room back;
            int back_len = dmap_dn_to_domain(map, dn.data(), dn_len, back.data());
            check(back_len == len && std::memcmp(back.data(), fixed.data(), static_cast<size_t>(len)) == 0);
        }
    }
    Room domain;
    int dlen = dmap_dn_to_domain(map, text, n, domain.data());
    check(dlen == -1 || (dlen > 0 && dlen <= DMAP_MAXTEXT && domain.data()[dlen] == '\0'));
}

void check_filters(const char *text, int n)
{
    Room escaped;
    // The escaper takes a terminated text: the input up to its first NUL.
    int len = dmap_escape_filter_value(std::string(text, size_t(n)).c_str(), escaped.data());
    if (len >= 0) {
        check(len <= DMAP_MAXTEXT && escaped.data()[len] == '\0' && std::strlen(escaped.data()) == size_t(len));
        for (int i = 0; i < len; ++i)
            check(escaped.data()[i] != '(' && escaped.data()[i] != ')' && escaped.data()[i] != '*');
    }
    // The input is both a template and, split at its middle, a value.
    Room out;
    std::strcpy(out.data(), "(&");
    int half = n / 2;
    int elen = dmap_expand_filter(out.data(), text + half, n - half, text, half);
    check(elen == -1 || (elen >= 2 && elen <= DMAP_MAXTEXT && out.data()[elen] == '\0'));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 4096)
        return 0;
    const char *text = reinterpret_cast<const char *>(data);
    const int n = static_cast<int>(size);
    check_canonical(text, n);
    check_names(text, n);
    check_filters(text, n);
    return 0;
}
