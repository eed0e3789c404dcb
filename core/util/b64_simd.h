// Base64's vector kernels and the choice between them. b64.cpp keeps the
// contract (lengths, room, in place, where decoding stops) and hands each
// kernel only whole steps that the plain loops would have coded the same
// way; the kernels themselves check nothing but the alphabet.
#pragma once

#include <cstddef>

#if defined(__x86_64__) || defined(_M_X64)
#define VEX_B64_X86 1
#endif

// The widest code b64_encode and b64_decode use; each level includes the
// ones below it.
enum B64Level : int { kB64Scalar = 0, kB64Sse2 = 1, kB64Avx2 = 2 };

// The widest level this processor (and its operating system) runs.
B64Level b64_level_supported();

// Test hook: caps the level used from now on at `level` (never above the
// supported one) and returns the level in force.
B64Level b64_level_limit(B64Level level);

#ifdef VEX_B64_X86
namespace b64simd {

// One step of a kernel: `in` bytes (encode) or characters (decode) taken,
// `out` characters or bytes written, `load` bytes read from the step's start.
struct Shape {
    std::size_t in, out, load;
};
inline constexpr Shape kEncodeSse2{12, 16, 16};
inline constexpr Shape kEncodeAvx2{24, 32, 28};
inline constexpr Shape kDecodeSse2{16, 12, 16};
inline constexpr Shape kDecodeAvx2{32, 24, 32};

// Encode `steps` whole steps. Each step reads its load before it writes, and
// writes exactly its output.
void encode_sse2(const unsigned char *in, char *out, std::size_t steps);
void encode_avx2(const unsigned char *in, char *out, std::size_t steps);

// Decode up to `steps` steps of four-character groups, none padded; returns
// the steps done, stopping before the first step that holds a character
// outside the alphabet. Each step writes exactly its output, after its load.
std::size_t decode_sse2(const unsigned char *in, unsigned char *out, std::size_t steps);
std::size_t decode_avx2(const unsigned char *in, unsigned char *out, std::size_t steps);

}  // namespace b64simd
#endif
