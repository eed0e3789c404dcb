// The ASCII tables are generated at compile time from the class rules (ascii_rules.h),
// so each rule is written once and the exported arrays are constant data.
#include "vexcore/ascii.h"

#include "ascii_rules.h"

namespace {

using ascii_rules::ctype_of;
using ascii_rules::in;

// Maps 'A'..'Z' up by 32 to 'a'..'z' and leaves every other value, bytes 128..255 included, as it
// is; 'Q' (81) becomes 'q' (113).
constexpr unsigned char lower_of(int c) { return static_cast<unsigned char>(in(c, 'A', 'Z') ? c + 32 : c); }
constexpr unsigned char upper_of(int c) { return static_cast<unsigned char>(in(c, 'a', 'z') ? c - 32 : c); }

// Gives a character's digit value in bases up to 36, with letters of either case counting from 10,
// so 'f' gives 15; any other character gives ASCII_NO_DIGIT.
constexpr unsigned char digit_of(int c)
{
    if (in(c, '0', '9'))
        return static_cast<unsigned char>(c - '0');
    if (in(c, 'A', 'Z'))
        return static_cast<unsigned char>(c - 'A' + 10);
    if (in(c, 'a', 'z'))
        return static_cast<unsigned char>(c - 'a' + 10);
    return ASCII_NO_DIGIT;
}

}  // namespace

// These expand f over 0..255 in order, so element i of each table is f(i) and the tables are built
// at compile time.
#define VEX_R4(f, b) f((b) + 0), f((b) + 1), f((b) + 2), f((b) + 3)
#define VEX_R16(f, b) VEX_R4(f, b), VEX_R4(f, (b) + 4), VEX_R4(f, (b) + 8), VEX_R4(f, (b) + 12)
#define VEX_R64(f, b) VEX_R16(f, b), VEX_R16(f, (b) + 16), VEX_R16(f, (b) + 32), VEX_R16(f, (b) + 48)
#define VEX_R256(f) VEX_R64(f, 0), VEX_R64(f, 64), VEX_R64(f, 128), VEX_R64(f, 192)

extern "C" {
const unsigned char ascii_ctype_mask_table[256] = {VEX_R256(ctype_of)};
const unsigned char ascii_convert_to_lowercase[256] = {VEX_R256(lower_of)};
const unsigned char ascii_convert_to_uppercase[256] = {VEX_R256(upper_of)};
const unsigned char ascii_decode_base_table[256] = {VEX_R256(digit_of)};
}

namespace {

char *map_in_place(char *s, const unsigned char *table)
{
    // Reading through unsigned char keeps bytes above 127 usable as table indexes.
    for (unsigned char *p = reinterpret_cast<unsigned char *>(s); *p; ++p)
        *p = table[*p];
    return s;
}

}  // namespace

extern "C" char *ascii_lcase(char *s) { return map_in_place(s, ascii_convert_to_lowercase); }

extern "C" char *ascii_ucase(char *s) { return map_in_place(s, ascii_convert_to_uppercase); }

// Writes at most size - 1 lowercased bytes plus a terminator, and only when size > 0. It returns
// the full length of src, so a result of size or more means the copy was cut short: "ABCDE" with
// size 4 writes "abc" and returns 5.
extern "C" int ascii_lstrlcpy(char *dst, const char *src, int size)
{
    const unsigned char *s = reinterpret_cast<const unsigned char *>(src);
    int i = 0;
    if (size > 0) {
        for (; i < size - 1 && s[i]; ++i)
            dst[i] = static_cast<char>(ascii_convert_to_lowercase[s[i]]);
        dst[i] = '\0';
    }
    // Counting goes on from where copying stopped.
    while (s[i])
        ++i;
    return i;
}
