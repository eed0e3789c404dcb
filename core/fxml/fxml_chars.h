// Character classes of the XML parser, as compile-time tables built from the
// library's ASCII class rules, so that every scanning loop is one lookup.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "util/ascii_rules.h"

namespace fxml {

// kLex: what a byte may be outside values.
enum : uint8_t {
    LEX_SPACE = 0x01,      // tab, line feed, vertical tab, form feed, carriage return, space
    LEX_NAME_START = 0x02, // letters and "_"
    LEX_NAME = 0x04,       // letters, digits and ".-_"
    LEX_DELIMITER = 0x08,  // what may follow a name: white space and "=/>"
};

// kStop: where the copying of a value must look at a byte. STOP_CHAR stops
// every value: line ends, as they are normalised and counted; the control
// characters XML forbids, refused; and, when UTF-8 is checked, bytes above
// 0x7F. Text of plain ASCII thus pays nothing for either check.
enum : uint8_t {
    STOP_CHAR = 0x01,
    STOP_LT = 0x02,
    STOP_AMP = 0x04,
    STOP_DQUOTE = 0x08,
    STOP_SQUOTE = 0x10,
    STOP_DASH = 0x20,
    STOP_QMARK = 0x40,
    STOP_BRACKET = 0x80,
};

constexpr uint8_t STOPS_TEXT = STOP_CHAR | STOP_LT | STOP_AMP;
constexpr uint8_t STOPS_DQUOTED = STOP_CHAR | STOP_DQUOTE | STOP_AMP;
constexpr uint8_t STOPS_SQUOTED = STOP_CHAR | STOP_SQUOTE | STOP_AMP;
constexpr uint8_t STOPS_COMMENT = STOP_CHAR | STOP_DASH;
constexpr uint8_t STOPS_PI = STOP_CHAR | STOP_QMARK;
constexpr uint8_t STOPS_CDATA = STOP_CHAR | STOP_BRACKET;

namespace chars_detail {

constexpr uint8_t lex_of(int c)
{
    unsigned char ctype = ascii_rules::ctype_of(c);
    unsigned bits = 0;
    if (ctype & ASCII_CTYPE_SPACE)
        bits |= LEX_SPACE | LEX_DELIMITER;
    if ((ctype & ASCII_CTYPE_ALPHA) || c == '_')
        bits |= LEX_NAME_START | LEX_NAME;
    if ((ctype & ASCII_CTYPE_DIGIT) || c == '.' || c == '-')
        bits |= LEX_NAME;
    if (c == '=' || c == '/' || c == '>')
        bits |= LEX_DELIMITER;
    return static_cast<uint8_t>(bits);
}

constexpr uint8_t stop_of_ascii(int c)
{
    if (c < 0x20 && c != '\t')
        return STOP_CHAR;  // line ends and forbidden controls, NUL among them
    switch (c) {
    case '<': return STOP_LT;
    case '&': return STOP_AMP;
    case '"': return STOP_DQUOTE;
    case '\'': return STOP_SQUOTE;
    case '-': return STOP_DASH;
    case '?': return STOP_QMARK;
    case ']': return STOP_BRACKET;
    default: return 0;
    }
}

constexpr uint8_t stop_of(int c)
{
    return c >= 0x80 ? static_cast<uint8_t>(STOP_CHAR) : stop_of_ascii(c);
}

template <typename T, T (*F)(int)>
struct Table {
    T v[256];
    constexpr Table() : v()
    {
        for (int c = 0; c < 256; ++c)
            v[c] = F(c);
    }
};

}  // namespace chars_detail

inline constexpr chars_detail::Table<uint8_t, chars_detail::lex_of> kLex{};
inline constexpr chars_detail::Table<uint8_t, chars_detail::stop_of> kStop{};
// The same without the stops at bytes above 0x7F, when UTF-8 goes unchecked.
inline constexpr chars_detail::Table<uint8_t, chars_detail::stop_of_ascii> kStopAscii{};

inline uint8_t lex(char c) { return kLex.v[static_cast<unsigned char>(c)]; }
inline bool is_space(char c) { return lex(c) & LEX_SPACE; }

#if defined(__SSE2__)
// Sixteen bytes at p as a bit mask of those of a class in Mask; `high`: bytes
// above 0x7F stop too. Exact, so the scalar table and this agree.
template <uint8_t Mask>
inline unsigned stop_bits(const char *p, bool high)
{
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
    auto is = [&](char c) { return _mm_cmpeq_epi8(x, _mm_set1_epi8(c)); };
    // Below 0x20 but tab: line ends and the controls XML forbids.
    __m128i m = _mm_andnot_si128(is('\t'), _mm_cmpeq_epi8(_mm_min_epu8(x, _mm_set1_epi8(0x1F)), x));
    if (Mask & STOP_LT)
        m = _mm_or_si128(m, is('<'));
    if (Mask & STOP_AMP)
        m = _mm_or_si128(m, is('&'));
    if (Mask & STOP_DQUOTE)
        m = _mm_or_si128(m, is('"'));
    if (Mask & STOP_SQUOTE)
        m = _mm_or_si128(m, is('\''));
    if (Mask & STOP_DASH)
        m = _mm_or_si128(m, is('-'));
    if (Mask & STOP_QMARK)
        m = _mm_or_si128(m, is('?'));
    if (Mask & STOP_BRACKET)
        m = _mm_or_si128(m, is(']'));
    auto bits = static_cast<unsigned>(_mm_movemask_epi8(m));
    return high ? bits | static_cast<unsigned>(_mm_movemask_epi8(x)) : bits;
}
#endif

// First byte at or after p of a class in Mask by table t (kStop or
// kStopAscii), or end. Sixteen bytes a round where SSE2 is there (every
// x86-64), else four with one bounds check for the four, since the text has
// no terminator.
template <uint8_t Mask>
inline char *find_stop(const uint8_t *t, char *p, const char *end)
{
#if defined(__SSE2__)
    static_assert(STOP_CHAR == 0x01 && (Mask & STOP_CHAR), "every value stops at line ends");
    bool high = t == kStop.v;
    while (end - p >= 16) {
        if (unsigned bits = stop_bits<Mask>(p, high))
            return p + std::countr_zero(bits);
        p += 16;
    }
#endif
    while (end - p >= 4) {
        if (t[static_cast<unsigned char>(p[0])] & Mask)
            return p;
        if (t[static_cast<unsigned char>(p[1])] & Mask)
            return p + 1;
        if (t[static_cast<unsigned char>(p[2])] & Mask)
            return p + 2;
        if (t[static_cast<unsigned char>(p[3])] & Mask)
            return p + 3;
        p += 4;
    }
    while (p < end && !(t[static_cast<unsigned char>(*p)] & Mask))
        ++p;
    return p;
}

// What a UTF-8 lead byte needs: the sequence's length and the range of its
// second byte, which rules out overlong forms, surrogates and code points
// beyond U+10FFFF. Length 0: no lead byte.
struct Utf8Lead {
    uint8_t length, low, high;
};

namespace chars_detail {
constexpr Utf8Lead lead_of(int c)
{
    if (c >= 0xC2 && c <= 0xDF)
        return {2, 0x80, 0xBF};
    if (c == 0xE0)
        return {3, 0xA0, 0xBF};
    if (c == 0xED)
        return {3, 0x80, 0x9F};
    if (c >= 0xE1 && c <= 0xEF)
        return {3, 0x80, 0xBF};
    if (c == 0xF0)
        return {4, 0x90, 0xBF};
    if (c >= 0xF1 && c <= 0xF3)
        return {4, 0x80, 0xBF};
    if (c == 0xF4)
        return {4, 0x80, 0x8F};
    return {0, 0, 0};
}
}  // namespace chars_detail

inline constexpr chars_detail::Table<Utf8Lead, chars_detail::lead_of> kUtf8Lead{};

// Bytes of the UTF-8 character at p (its lead byte above 0x7F) when it is
// well formed and a character XML allows, else 0: a stray or overlong byte,
// a sequence cut short, a surrogate, U+FFFE, U+FFFF or beyond U+10FFFF.
inline size_t utf8_char(const char *p, const char *end)
{
    const auto *u = reinterpret_cast<const unsigned char *>(p);
    Utf8Lead lead = kUtf8Lead.v[u[0]];
    size_t n = lead.length;
    if (n == 0 || static_cast<size_t>(end - p) < n || u[1] < lead.low || u[1] > lead.high)
        return 0;
    if (n >= 3 && (u[2] & 0xC0) != 0x80)
        return 0;
    if (n == 4 && (u[3] & 0xC0) != 0x80)
        return 0;
    if (u[0] == 0xEF && u[1] == 0xBF && u[2] >= 0xBE)
        return 0;
    return n;
}

// First byte at or after p that is not a name character, or end.
inline char *skip_name(char *p, const char *end)
{
    const uint8_t *t = kLex.v;
    while (end - p >= 4) {
        if (!(t[static_cast<unsigned char>(p[0])] & LEX_NAME))
            return p;
        if (!(t[static_cast<unsigned char>(p[1])] & LEX_NAME))
            return p + 1;
        if (!(t[static_cast<unsigned char>(p[2])] & LEX_NAME))
            return p + 2;
        if (!(t[static_cast<unsigned char>(p[3])] & LEX_NAME))
            return p + 3;
        p += 4;
    }
    while (p < end && (t[static_cast<unsigned char>(*p)] & LEX_NAME))
        ++p;
    return p;
}

}  // namespace fxml
