// Base64 in AVX2, used only where b64_level_supported() found it. Only the
// functions below are compiled for AVX2 (target attributes), so nothing
// else in the library, inline helpers included, can pick up its
// instructions. Byte shuffles work within each 128-bit half, so each half
// codes its own groups.
#include "b64_simd.h"

#ifdef VEX_B64_X86

#include <immintrin.h>

#define VEX_AVX2 __attribute__((target("avx2")))

namespace b64simd {

VEX_AVX2 void encode_avx2(const unsigned char *in, char *out, std::size_t steps)
{
    // Per half: group k's bytes a, b, c as the 32-bit lane (b, a, c, b), so
    // each 16-bit word holds two values next to each other.
    const __m256i spread = _mm256_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10,  //
                                            1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10);
    // Shift per value class, indexed as worked out below.
    const __m256i shifts = _mm256_setr_epi8('a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                                            '0' - 52, '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0,
                                            'a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                                            '0' - 52, '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0);
    for (; steps; --steps, in += kEncodeAvx2.in, out += kEncodeAvx2.out) {
        const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in));
        const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + 12));
        const __m256i x = _mm256_shuffle_epi8(_mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1), spread);
        // Low word b | a<<8 gives a>>2 and (a&3)<<4 | b>>4; high word c | b<<8
        // gives (b&15)<<2 | c>>6 and c&63: one multiply moves each pair of
        // masked fields into its bytes.
        const __m256i ac = _mm256_mulhi_epu16(_mm256_and_si256(x, _mm256_set1_epi32(0x0FC0FC00)),
                                              _mm256_set1_epi32(0x04000040));
        const __m256i bd = _mm256_mullo_epi16(_mm256_and_si256(x, _mm256_set1_epi32(0x003F03F0)),
                                              _mm256_set1_epi32(0x01000010));
        const __m256i idx = _mm256_or_si256(ac, bd);
        // Class index: 0 for 26..51, 1..12 for 52..63 (one past 51 each),
        // 13 for 0..25.
        __m256i cls = _mm256_subs_epu8(idx, _mm256_set1_epi8(51));
        cls = _mm256_or_si256(cls, _mm256_and_si256(_mm256_cmpgt_epi8(_mm256_set1_epi8(26), idx),
                                                    _mm256_set1_epi8(13)));
        const __m256i text = _mm256_add_epi8(idx, _mm256_shuffle_epi8(shifts, cls));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(out), text);
    }
}

VEX_AVX2 std::size_t decode_avx2(const unsigned char *in, unsigned char *out, std::size_t steps)
{
    // A character is in the alphabet when the bits its low nibble selects
    // and the bits its high nibble selects share none. High nibble 2 (bit 1)
    // allows only B and F ('+', '/'), 3 (bit 2) only 0-9, 4 and 6 (bit 4)
    // all but 0, 5 and 7 (bit 8) only 0-A; every other high nibble carries
    // 0x10, which every low nibble selects.
    const __m256i by_low = _mm256_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A,
                                            0x1B, 0x1B, 0x1B, 0x1A,  //
                                            0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A,
                                            0x1B, 0x1B, 0x1B, 0x1A);
    const __m256i by_high = _mm256_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10,
                                             0x10, 0x10, 0x10, 0x10,  //
                                             0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10,
                                             0x10, 0x10, 0x10, 0x10);
    // Character to value by high nibble, '/' taking the slot below '+'.
    const __m256i shifts = _mm256_setr_epi8(0, 63 - '/', 62 - '+', 52 - '0', -'A', -'A', 26 - 'a', 26 - 'a', 0, 0,
                                            0, 0, 0, 0, 0, 0,  //
                                            0, 63 - '/', 62 - '+', 52 - '0', -'A', -'A', 26 - 'a', 26 - 'a', 0, 0,
                                            0, 0, 0, 0, 0, 0);
    // The three bytes of each group, highest first, then the halves' twelve
    // bytes end to end.
    const __m256i gather = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1,  //
                                            2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
    const __m256i join = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7);
    const __m256i nibble = _mm256_set1_epi8(0x0F);

    std::size_t done = 0;
    for (; done < steps; ++done, in += kDecodeAvx2.in, out += kDecodeAvx2.out) {
        const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(in));
        const __m256i high = _mm256_and_si256(_mm256_srli_epi32(c, 4), nibble);
        const __m256i low_bits = _mm256_shuffle_epi8(by_low, _mm256_and_si256(c, nibble));
        const __m256i high_bits = _mm256_shuffle_epi8(by_high, high);
        if (!_mm256_testz_si256(low_bits, high_bits))
            break;
        const __m256i slot = _mm256_add_epi8(high, _mm256_cmpeq_epi8(c, _mm256_set1_epi8('/')));
        const __m256i v = _mm256_add_epi8(c, _mm256_shuffle_epi8(shifts, slot));
        // Values v0..v3 of a group to v0<<18 | v1<<12 | v2<<6 | v3.
        const __m256i pairs = _mm256_maddubs_epi16(v, _mm256_set1_epi32(0x01400140));
        const __m256i words = _mm256_madd_epi16(pairs, _mm256_set1_epi32(0x00011000));
        const __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(words, gather), join);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out), _mm256_castsi256_si128(bytes));
        _mm_storel_epi64(reinterpret_cast<__m128i *>(out + 16), _mm256_extracti128_si256(bytes, 1));
    }
    return done;
}

}  // namespace b64simd

#endif
