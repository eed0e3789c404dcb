// The class rules behind ascii_ctype_mask_table, as compile-time functions, so
// that parsers can build their own constant tables from the same rules.
#pragma once

#include "vexcore/ascii.h"

namespace ascii_rules {

constexpr bool in(int c, int lo, int hi) { return c >= lo && c <= hi; }

constexpr unsigned char ctype_of(int c)
{
    unsigned bits = 0;
    if (in(c, 'A', 'Z'))
        bits |= ASCII_CTYPE_UPPER;
    if (in(c, 'a', 'z'))
        bits |= ASCII_CTYPE_LOWER;
    if (in(c, '0', '9'))
        bits |= ASCII_CTYPE_DIGIT;
    if (in(c, 9, 13) || c == ' ')
        bits |= ASCII_CTYPE_SPACE;
    if (in(c, 33, 47) || in(c, 58, 64) || in(c, 91, 96) || in(c, 123, 126))
        bits |= ASCII_CTYPE_PUNCT;
    if (in(c, 0, 31) || c == 127)
        bits |= ASCII_CTYPE_CNTRL;
    if (c == ' ')
        bits |= ASCII_CTYPE_BLANK;
    if (in(c, '0', '9') || in(c, 'A', 'F') || in(c, 'a', 'f'))
        bits |= ASCII_CTYPE_XDIGIT;
    return static_cast<unsigned char>(bits);
}

}  // namespace ascii_rules
