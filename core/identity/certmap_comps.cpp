// Building a DN or a filter from the values of a certificate's subject.
//
// A subject value comes in its DN form: quoted, or with backslash escapes
// ("\," or "\2C"). It is decoded to its bytes and written again escaped for
// where it goes (a DN value, or a filter value), so that a subject holding
// "*", "(", ")", "\", "," or a NUL can neither widen a search nor name
// another entry.
#include <cstring>

#include "certmap_internal.h"
#include "vexcore/ascii.h"

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The value of a hexadecimal digit, or -1.
int hex_digit(char c)
{
    unsigned char v = ascii_decode_base_table[static_cast<unsigned char>(c)];
    return v < 16 ? v : -1;
}

bool same_name(const char *a, size_t alen, const char *b, size_t blen)
{
    if (alen != blen)
        return false;
    for (size_t i = 0; i < alen; ++i)
        if (ascii_convert_to_uppercase[static_cast<unsigned char>(a[i])] !=
            ascii_convert_to_uppercase[static_cast<unsigned char>(b[i])])
            return false;
    return true;
}

bool is_named(const char *a, size_t alen, const char *name) { return same_name(a, alen, name, std::strlen(name)); }

// A subject type matches a component name when they are equal, or when
// one is E and the other MAIL.
bool type_matches(const char *type, size_t type_len, const char *name, size_t name_len)
{
    if (same_name(type, type_len, name, name_len))
        return true;
    return (is_named(type, type_len, "E") && is_named(name, name_len, "MAIL")) ||
           (is_named(type, type_len, "MAIL") && is_named(name, name_len, "E"));
}

// One attribute-value pair of a subject DN, its value still in DN form.
struct subject_pair {
    const char *type;
    size_t type_len;
    const char *value;  // after the opening quote when quoted
    size_t value_len;   // trailing unescaped blanks not counted; the closing quote neither
    bool quoted;
};

// Reads the pair at *p; false when the subject is malformed there. At the
// end of the subject *at_end is set instead.
bool next_pair(const char **p, subject_pair *pair, bool *at_end)
{
    const char *s = *p;
    while (is_blank(*s))
        ++s;
    *at_end = !*s;
    if (*at_end)
        return true;
    pair->type = s;
    while (*s && !is_space(*s) && *s != ',' && *s != ';' && *s != '+' && *s != '=')
        ++s;
    pair->type_len = size_t(s - pair->type);
    while (is_blank(*s))
        ++s;
    if (*s != '=' || pair->type_len == 0)
        return false;
    ++s;
    while (is_blank(*s))
        ++s;
    pair->quoted = *s == '"';
    if (pair->quoted) {
        pair->value = ++s;
        while (*s && *s != '"') {
            if (*s == '\\' && !*++s)
                return false;
            ++s;
        }
        if (*s != '"')
            return false;
        pair->value_len = size_t(s - pair->value);
        ++s;
        while (is_blank(*s))
            ++s;
        if (*s && *s != ',' && *s != ';' && *s != '+')
            return false;
    } else {
        pair->value = s;
        const char *significant = s;
        while (*s && *s != ',' && *s != ';' && *s != '+') {
            if (*s == '\\') {
                if (!s[1])
                    return false;
                s += 2;
                significant = s;
                continue;
            }
            ++s;
            if (!is_blank(s[-1]))
                significant = s;
        }
        pair->value_len = size_t(significant - pair->value);
    }
    if (*s)
        ++s;
    *p = s;
    return true;
}

// Appends into a bounded buffer; `ok` turns false for good when it fills.
struct writer {
    char *out;
    size_t room;
    size_t len = 0;
    bool ok = true;

    void put(const char *s, size_t n)
    {
        if (!ok || n >= room - len) {
            ok = false;
            return;
        }
        std::memcpy(out + len, s, n);
        len += n;
    }
    void put(const char *s) { put(s, std::strlen(s)); }
    void put_char(char c) { put(&c, 1); }
    void put_hex(unsigned char b)
    {
        static const char digits[] = "0123456789ABCDEF";
        char esc[3] = {'\\', digits[b >> 4], digits[b & 15]};
        put(esc, 3);
    }
};

// The bytes of a DN-form value, one by one.
template <class Fn>
void decode_value(const subject_pair &pair, Fn &&emit)
{
    const char *s = pair.value;
    const char *end = pair.value + pair.value_len;
    while (s < end) {
        if (*s == '\\' && s + 1 < end) {
            int hi = hex_digit(s[1]);
            int lo = s + 2 < end ? hex_digit(s[2]) : -1;
            if (hi >= 0 && lo >= 0) {
                emit(static_cast<unsigned char>(hi * 16 + lo));
                s += 3;
            } else {
                emit(static_cast<unsigned char>(s[1]));
                s += 2;
            }
            continue;
        }
        emit(static_cast<unsigned char>(*s++));
    }
}

size_t decoded_length(const subject_pair &pair)
{
    size_t n = 0;
    decode_value(pair, [&n](unsigned char) { ++n; });
    return n;
}

void put_filter_value(writer &w, const subject_pair &pair)
{
    decode_value(pair, [&w](unsigned char b) {
        if (b == '(' || b == ')' || b == '*' || b == '\\' || b == 0)
            w.put_hex(b);
        else
            w.put_char(static_cast<char>(b));
    });
}

void put_dn_value(writer &w, const subject_pair &pair)
{
    const size_t n = decoded_length(pair);
    size_t i = 0;
    decode_value(pair, [&](unsigned char b) {
        const bool edge_blank = b == ' ' && (i == 0 || i + 1 == n);
        if (b == ',' || b == '+' || b == '"' || b == '\\' || b == '<' || b == '>' || b == ';' || b == '=' ||
            edge_blank || (b == '#' && i == 0)) {
            w.put_char('\\');
            w.put_char(static_cast<char>(b));
        } else if (b < 0x20 || b == 0x7f) {
            w.put_hex(b);
        } else {
            w.put_char(static_cast<char>(b));
        }
        ++i;
    });
}

// A value that decodes to a NUL byte names nobody honestly: escaped as \00
// it still reaches servers that compare only up to the NUL (389 Directory
// Server matches "(cn=victim\00x)" with cn=victim), so it is never searched.
bool decodes_to_nul(const subject_pair &pair)
{
    bool nul = false;
    decode_value(pair, [&nul](unsigned char b) { nul = nul || b == 0; });
    return nul;
}

// The first pair of the subject whose type matches `name`: 1 found, 0 not
// there, -1 a malformed subject.
int find_pair(const char *subject, const char *name, size_t name_len, subject_pair *found)
{
    const char *p = subject;
    for (;;) {
        bool at_end = false;
        if (!next_pair(&p, found, &at_end))
            return -1;
        if (at_end)
            return 0;
        if (type_matches(found->type, found->type_len, name, name_len))
            return 1;
    }
}

}  // namespace

long certmap_escape_filter(const char *value, size_t len, char *out, size_t room)
{
    if (room == 0)
        return -1;
    writer w{out, room};
    for (size_t i = 0; i < len; ++i) {
        auto b = static_cast<unsigned char>(value[i]);
        if (b == '(' || b == ')' || b == '*' || b == '\\' || b == 0)
            w.put_hex(b);
        else
            w.put_char(static_cast<char>(b));
    }
    if (!w.ok)
        return -1;
    out[w.len] = '\0';
    return static_cast<long>(w.len);
}

long certmap_build(const char *subject, const char *comps, certmap_form form, char *out, size_t room)
{
    if (room == 0 || !subject || !comps)
        return -1;
    writer w{out, room};
    bool first = true;
    const char *p = comps;
    for (;;) {
        while (is_blank(*p))
            ++p;
        const char *name = p;
        while (*p && !is_space(*p) && *p != ',' && *p != '=')
            ++p;
        const size_t name_len = size_t(p - name);
        if (name_len == 0)
            break;
        const char *attr = name;
        size_t attr_len = name_len;
        if (*p == '=') {
            attr = ++p;
            while (*p && !is_space(*p) && *p != ',')
                ++p;
            attr_len = size_t(p - attr);
            if (attr_len == 0)
                return -1;
        } else if (is_named(name, name_len, "E")) {
            attr = "MAIL";
            attr_len = 4;
        }
        subject_pair pair{};
        int found = find_pair(subject, name, name_len, &pair);
        if (found < 0 || (found > 0 && decodes_to_nul(pair)))
            return -1;
        if (found > 0) {
            if (form == certmap_form::filter)
                w.put(first ? "(&(" : ")(");
            else if (!first)
                w.put(",");
            w.put(attr, attr_len);
            w.put("=");
            if (form == certmap_form::filter)
                put_filter_value(w, pair);
            else
                put_dn_value(w, pair);
            first = false;
        }
        while (is_blank(*p) || *p == ',')
            ++p;
    }
    if (first)
        return -1;
    if (form == certmap_form::filter)
        w.put("))");
    if (!w.ok)
        return -1;
    out[w.len] = '\0';
    return static_cast<long>(w.len);
}
