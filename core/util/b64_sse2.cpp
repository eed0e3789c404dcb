// Base64 in SSE2, which every x86-64 processor has. SSE2 has no byte
// shuffle, so groups are spread with whole-register byte shifts, the
// alphabet is handled by range compares, and decoded bytes are put in order
// by the integer unit, which is cheaper here than masks and shifts.
#include "b64_simd.h"

#ifdef VEX_B64_X86

#include <emmintrin.h>

#include <cstdint>
#include <cstring>

namespace b64simd {
namespace {

inline __m128i splat32(unsigned v)
{
    return _mm_set1_epi32(static_cast<int>(v));
}

inline __m128i splat8(int v)
{
    return _mm_set1_epi8(static_cast<char>(v));
}

// Each byte in 'lo'..'hi' gives all ones: moved so that 'lo' lands on -128,
// the range is one signed compare (bytes below 'lo' wrap to the top).
inline __m128i in_range(__m128i c, char lo, char hi)
{
    return _mm_cmpgt_epi8(splat8(-128 + (hi - lo) + 1), _mm_add_epi8(c, splat8(-128 - lo)));
}

}  // namespace

void encode_sse2(const unsigned char *in, char *out, std::size_t steps)
{
    for (; steps; --steps, in += kEncodeSse2.in, out += kEncodeSse2.out) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in));
        // Group k's three bytes into the low bytes of 32-bit lane k.
        const __m128i g01 = _mm_unpacklo_epi32(x, _mm_srli_si128(x, 3));
        const __m128i g23 = _mm_unpacklo_epi32(_mm_srli_si128(x, 6), _mm_srli_si128(x, 9));
        const __m128i v = _mm_unpacklo_epi64(g01, g23);
        // Per lane the bytes (b, a, c, b): the low word b | a<<8 holds a>>2
        // and (a&3)<<4 | b>>4, the high word c | b<<8 holds (b&15)<<2 | c>>6
        // and c&63, and one multiply moves each pair of masked fields into
        // its bytes.
        const __m128i words = _mm_or_si128(_mm_and_si128(v, splat32(0x0000FFFF)),
                                           _mm_and_si128(_mm_slli_epi32(v, 8), splat32(0xFFFF0000)));
        const __m128i bacb = _mm_or_si128(_mm_slli_epi16(words, 8), _mm_srli_epi16(words, 8));
        const __m128i idx = _mm_or_si128(_mm_mulhi_epu16(_mm_and_si128(bacb, splat32(0x0FC0FC00)), splat32(0x04000040)),
                                         _mm_mullo_epi16(_mm_and_si128(bacb, splat32(0x003F03F0)), splat32(0x01000010)));
        // Value to character: 'A' + v, moved for each range it passes
        // (26 -> 'a', 52 -> '0', 62 -> '+', 63 -> '/').
        __m128i shift = splat8('A');
        shift = _mm_add_epi8(shift, _mm_and_si128(_mm_cmpgt_epi8(idx, splat8(25)), splat8('a' - 26 - 'A')));
        shift = _mm_add_epi8(shift, _mm_and_si128(_mm_cmpgt_epi8(idx, splat8(51)), splat8('0' - 52 - ('a' - 26))));
        shift = _mm_add_epi8(shift, _mm_and_si128(_mm_cmpgt_epi8(idx, splat8(61)), splat8('+' - 62 - ('0' - 52))));
        shift = _mm_add_epi8(shift, _mm_and_si128(_mm_cmpgt_epi8(idx, splat8(62)), splat8('/' - 63 - ('+' - 62))));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out), _mm_add_epi8(idx, shift));
    }
}

std::size_t decode_sse2(const unsigned char *in, unsigned char *out, std::size_t steps)
{
    std::size_t done = 0;
    for (; done < steps; ++done, in += kDecodeSse2.in, out += kDecodeSse2.out) {
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in));
        const __m128i upper = in_range(c, 'A', 'Z');
        const __m128i lower = in_range(c, 'a', 'z');
        const __m128i digit = in_range(c, '0', '9');
        const __m128i plus = _mm_cmpeq_epi8(c, splat8('+'));
        const __m128i slash = _mm_cmpeq_epi8(c, splat8('/'));
        const __m128i valid = _mm_or_si128(_mm_or_si128(upper, lower), _mm_or_si128(digit, _mm_or_si128(plus, slash)));
        if (_mm_movemask_epi8(valid) != 0xFFFF)
            break;
        __m128i shift = _mm_and_si128(upper, splat8(-'A'));
        shift = _mm_or_si128(shift, _mm_and_si128(lower, splat8(26 - 'a')));
        shift = _mm_or_si128(shift, _mm_and_si128(digit, splat8(52 - '0')));
        shift = _mm_or_si128(shift, _mm_and_si128(plus, splat8(62 - '+')));
        shift = _mm_or_si128(shift, _mm_and_si128(slash, splat8(63 - '/')));
        const __m128i v = _mm_add_epi8(c, shift);
        // Values v0..v3 of a group (v0 lowest) to the 24-bit word
        // v0<<18 | v1<<12 | v2<<6 | v3: pairs first, then the two pairs.
        const __m128i pairs = _mm_or_si128(_mm_slli_epi16(_mm_and_si128(v, _mm_set1_epi16(0x00FF)), 6),
                                           _mm_srli_epi16(v, 8));
        const __m128i x = _mm_madd_epi16(pairs, splat32(0x00011000));
        // Each half holds two groups as x0 | x1 << 32; their six bytes go out
        // highest first. The second store overlaps the first, so exactly the
        // twelve bytes are written.
        const uint64_t lo = static_cast<uint64_t>(_mm_cvtsi128_si64(x));
        const uint64_t hi = static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(x, x)));
        const uint64_t first = __builtin_bswap64(lo << 40 | (lo >> 32) << 16);
        const uint64_t second = __builtin_bswap64(hi << 40 | (hi >> 32) << 16);
        const uint64_t middle = first >> 32 | second << 16;
        std::memcpy(out, &first, 8);
        std::memcpy(out + 4, &middle, 8);
    }
    return done;
}

}  // namespace b64simd

#endif
