// Decodes fuzzed text out of place and in place with room chosen by the first
// byte, and checks that both agree and that the bytes encode back to the text.
// Then every vector level the processor has must answer as the scalar code
// does, for that decoding and for encoding the input's bytes.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_support.h"
#include "util/b64_simd.h"
#include "vexcore/b64.h"

using fuzzsupport::check;

namespace {

// What the calls of one level leave: results, lengths and, where the call
// succeeded, what it wrote (a failed decoding may leave any part of its
// bytes; a failed encoding leaves whole groups, which must agree).
struct Answers {
    std::vector<int> codes;
    std::vector<std::vector<char>> outputs;
    bool operator==(const Answers &) const = default;
};

Answers answer(const uint8_t *data, size_t size)
{
    Answers a;
    const char *text = reinterpret_cast<const char *>(data + 1);
    const int n = static_cast<int>(size - 1);
    // Room for the whole text and its terminator, or up to seven bytes less.
    const size_t full = static_cast<size_t>(n + 2) / 3 * 4;
    const size_t room = full + 1 - std::min<size_t>(full + 1, data[0] % 8);
    auto keep = [&a](int rc, int len, const char *buf, size_t bytes) {
        a.codes.push_back(rc);
        a.codes.push_back(len);
        a.outputs.emplace_back(buf, buf + bytes);
    };

    std::vector<char> out(static_cast<size_t>(n) + 8, '#');
    int len = -7;
    int rc = b64_decode(text, n, out.data(), n + 1 - data[0] % 4, &len);
    keep(rc, len, out.data(), rc == 0 ? out.size() : 0);

    std::vector<char> inplace(text, text + n);
    len = -7;
    rc = b64_decode(inplace.data(), n, inplace.data(), -1, &len);
    keep(rc, len, inplace.data(), rc == 0 ? inplace.size() : 0);

    std::vector<char> enc(static_cast<size_t>(n) / 3 * 4 + 8, '#');
    len = -7;
    rc = b64_encode(text, n, enc.data(), room, &len);
    keep(rc, len, enc.data(), enc.size());

    std::vector<char> grow(std::max(room, static_cast<size_t>(n)) + 4, '#');
    std::memcpy(grow.data(), text, static_cast<size_t>(n));
    len = -7;
    rc = b64_encode(grow.data(), n, grow.data(), room, &len);
    keep(rc, len, grow.data(), grow.size());
    return a;
}

void check_levels_agree(const uint8_t *data, size_t size)
{
    const B64Level widest = b64_level_supported();
    b64_level_limit(kB64Scalar);
    const Answers scalar = answer(data, size);
    for (B64Level level : {kB64Sse2, kB64Avx2}) {
        if (level > widest)
            break;
        b64_level_limit(level);
        check(answer(data, size) == scalar);
    }
    b64_level_limit(widest);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > (1u << 20))
        return 0;
    const uint8_t mode = data[0];
    const char *text = reinterpret_cast<const char *>(data + 1);
    const int n = static_cast<int>(size - 1);

    // Room: exact need, a little short, or generous.
    const int need = n / 4 * 3 + 3;
    int room = (mode & 3) == 0 ? need + 1 : (mode & 3) == 1 ? need - (mode >> 2) % 4 : need + 16;
    if (room < 0)
        room = 0;
    std::vector<uint8_t> out(static_cast<size_t>(room));
    int len = -7;
    int rc = b64_decode(text, n, out.data(), room, &len);
    if (rc == 0) {
        check(len >= 0 && len < room && len <= n / 4 * 3 + 2);
        check(out[static_cast<size_t>(len)] == 0);
    } else {
        check(len == -7);
    }

    // In place over a copy that is not terminated past its length.
    std::vector<char> inplace(text, text + n);
    int len2 = -7;
    int rc2 = b64_decode(inplace.data(), n, inplace.data(), -1, &len2);
    if (rc == 0 && rc2 == 0) {
        check(len2 == len && std::memcmp(inplace.data(), out.data(), static_cast<size_t>(len)) == 0);
    }

    // Whatever decoded must encode to the text it came from, up to its pads.
    if (rc == 0) {
        std::vector<char> again(static_cast<size_t>(len) / 3 * 4 + 5);
        int elen = 0;
        check(b64_encode(out.data(), len, again.data(), again.size(), &elen) == 0);
        const int whole = len / 3 * 4;
        check(elen >= whole && std::memcmp(again.data(), text, static_cast<size_t>(whole)) == 0);

        // And in place, over a buffer holding the bytes at its front.
        std::vector<char> grow(static_cast<size_t>(elen) + 1);
        std::memcpy(grow.data(), out.data(), static_cast<size_t>(len));
        int glen = 0;
        check(b64_encode(grow.data(), len, grow.data(), grow.size(), &glen) == 0);
        check(glen == elen && std::memcmp(grow.data(), again.data(), static_cast<size_t>(elen) + 1) == 0);
    }

    check_levels_agree(data, size);
    return 0;
}
