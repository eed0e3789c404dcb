// Character classes of the XML parser, as compile-time tables built from the
// library's ASCII class rules, so that every scanning loop is one lookup.
#pragma once

#include <cstdint>

#include "util/ascii_rules.h"

namespace fxml {

// kLex: what a byte may be outside values.
enum : uint8_t {
    LEX_SPACE = 0x01,      // tab, line feed, vertical tab, form feed, carriage return, space
    LEX_NAME_START = 0x02, // letters and "_"
    LEX_NAME = 0x04,       // letters, digits and ".-_"
    LEX_DELIMITER = 0x08,  // what may follow a name: white space and "=/>"
};

// kStop: where the copying of a value must look at a byte. Line ends stop
// every value, as they are normalised and counted.
enum : uint8_t {
    STOP_LINE = 0x01,
    STOP_LT = 0x02,
    STOP_AMP = 0x04,
    STOP_DQUOTE = 0x08,
    STOP_SQUOTE = 0x10,
    STOP_DASH = 0x20,
    STOP_QMARK = 0x40,
    STOP_BRACKET = 0x80,
};

constexpr uint8_t STOPS_TEXT = STOP_LINE | STOP_LT | STOP_AMP;
constexpr uint8_t STOPS_DQUOTED = STOP_LINE | STOP_DQUOTE | STOP_AMP;
constexpr uint8_t STOPS_SQUOTED = STOP_LINE | STOP_SQUOTE | STOP_AMP;
constexpr uint8_t STOPS_COMMENT = STOP_LINE | STOP_DASH;
constexpr uint8_t STOPS_PI = STOP_LINE | STOP_QMARK;
constexpr uint8_t STOPS_CDATA = STOP_LINE | STOP_BRACKET;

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

constexpr uint8_t stop_of(int c)
{
    switch (c) {
    case '\n': case '\r': return STOP_LINE;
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

template <uint8_t (*F)(int)>
struct Table {
    uint8_t v[256];
    constexpr Table() : v()
    {
        for (int c = 0; c < 256; ++c)
            v[c] = F(c);
    }
};

}  // namespace chars_detail

inline constexpr chars_detail::Table<chars_detail::lex_of> kLex{};
inline constexpr chars_detail::Table<chars_detail::stop_of> kStop{};

inline uint8_t lex(char c) { return kLex.v[static_cast<unsigned char>(c)]; }
inline bool is_space(char c) { return lex(c) & LEX_SPACE; }

// First byte at or after p of a class in Mask, or end. Four bytes a round,
// with one bounds check for the four, since the text has no terminator.
template <uint8_t Mask>
inline char *find_stop(char *p, const char *end)
{
    const uint8_t *t = kStop.v;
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
