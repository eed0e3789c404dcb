// Names, DNs and filters: pure text work on bounded buffers. Every builder
// checks its room before each write and fails rather than write past
// DMAP_MAXTEXT characters; nothing here allocates or locks.
#include <cstring>

#include "dmap_internal.h"
#include "vexcore/ascii.h"

namespace {

// Classes for domain-name characters: KEEP is copied as is, DROP (whitespace) is removed without
// error, and ILLEGAL makes the whole name fail.
enum domain_class : unsigned char { KEEP = 0, DROP = 1, ILLEGAL = 2 };

// Only ASCII letters, digits, '-', '.' and '_' are kept, so every byte of 128 and above falls to
// ILLEGAL.
constexpr unsigned char domain_class_of(int c)
{
    if (c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == ' ')
        return DROP;
    if (c == '-' || c == '.' || c == '_' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') ||
        (c >= 'a' && c <= 'z'))
        return KEEP;
    return ILLEGAL;
}

#define DMAP_R4(f, b) f((b) + 0), f((b) + 1), f((b) + 2), f((b) + 3)
#define DMAP_R16(f, b) DMAP_R4(f, b), DMAP_R4(f, (b) + 4), DMAP_R4(f, (b) + 8), DMAP_R4(f, (b) + 12)
#define DMAP_R64(f, b) DMAP_R16(f, b), DMAP_R16(f, (b) + 16), DMAP_R16(f, (b) + 32), DMAP_R16(f, (b) + 48)
#define DMAP_R256(f) DMAP_R64(f, 0), DMAP_R64(f, 64), DMAP_R64(f, 128), DMAP_R64(f, 192)

// Built at compile time: DMAP_R256 expands to domain_class_of(0) through domain_class_of(255), so
// each byte value indexes its own class with no branching at run time.
constexpr unsigned char domain_chars[256] = {DMAP_R256(domain_class_of)};

// Canonicalization, written once for both output forms: `components` null
// gives the string form ("," between components), otherwise each component
// is terminated and its start recorded.
class dn_canonicalizer {
public:
    // With components null, out receives the canonical DN; otherwise out receives NUL-terminated
    // components, components[i] points at the i-th, and a null follows the last.
    dn_canonicalizer(char *out, char **components) : out_(out), components_(components) {}

    // Returns the written length in string form or the component count in split form. Example: "CN
    // = John  Doe , O=Acme" gives "CN=John  Doe,O=Acme": spaces around the type and right after
    // "=" are dropped, inner spaces are kept, trailing ones are never committed, and case is left
    // alone.
    int run(const char *dn, int len)
    {
        // Capping the input keeps pending_, which gains at most one byte per input byte, within
        // DMAP_TEXT_ROOM.
        if (len > DMAP_MAXTEXT)
            len = DMAP_MAXTEXT;
        const unsigned char *s = reinterpret_cast<const unsigned char *>(dn);
        for (int i = 0; i < len; ++i) {
            unsigned char c = s[i];
            // Between components, blanks and extra separators are skipped, so ",,a=b;" yields the
            // single component "a=b".
            if (state_ == between) {
                if (c == '\t' || c == ' ' || c == ',' || c == ';')
                    continue;
                state_ = in_type;
            }
            switch (c) {
            case '<':
            case '>':
            case '"':
                break;
            case ',':
            case ';':
                emit();
                state_ = between;
                break;
            case '+':
                // A "+" joins RDN parts; rolling back to the committed length drops any spaces
                // that trailed the previous value.
                pending_len_ = committed_;
                append(c, true);
                state_ = in_type;
                break;
            case '=':
                append(c, true);
                // Only the first "=" after a type opens a value; a later "=" stays part of the
                // value.
                state_ = state_ == in_type ? value_start : in_value;
                break;
            case ' ':
                if (state_ == in_value)
                    append(c, false);
                break;
            case '\\':
                if (state_ == in_type)
                    break;
                // The backslash stays uncommitted until its escaped byte follows, so a lone
                // backslash at the end is dropped, and an escaped "," or ";" is copied instead of
                // splitting the component.
                append(c, false);
                if (i + 1 < len)
                    append(s[++i], true);
                state_ = in_value;
                break;
            default:
                append(c, true);
                if (state_ == value_start)
                    state_ = in_value;
                break;
            }
        }
        // Flushes the last component, which has no separator after it.
        emit();
        if (components_)
            components_[count_] = nullptr;
        else
            out_[written_] = '\0';
        return components_ ? count_ : written_;
    }

private:
    enum state { between, in_type, value_start, in_value };

    // Uncommitted bytes (spaces, an escape's backslash) survive only if a committed byte follows
    // them, because emit() writes just the committed prefix.
    void append(unsigned char c, bool commit)
    {
        pending_[pending_len_++] = static_cast<char>(c);
        if (commit)
            committed_ = pending_len_;
    }

    // Writes the committed part of the pending component. The separator goes
    // out with the component, so an empty component leaves no stray ",".
    void emit()
    {
        if (committed_ > 0) {
            if (count_ > 0 && !components_)
                out_[written_++] = ',';
            if (components_)
                components_[count_] = out_ + written_;
            std::memcpy(out_ + written_, pending_, static_cast<size_t>(committed_));
            written_ += committed_;
            if (components_)
                out_[written_++] = '\0';
            ++count_;
        }
        pending_len_ = committed_ = 0;
    }

    char *out_;
    char **components_;
    state state_ = between;
    char pending_[DMAP_TEXT_ROOM];
    int pending_len_ = 0;
    int committed_ = 0;
    int written_ = 0;
    int count_ = 0;
};

// ASCII case-insensitive comparison; strings of different length never match, because the loop
// stops at the shorter one's NUL and the final test then fails.
bool equal_nocase(const char *a, const char *b)
{
    for (; *a && *b; ++a, ++b)
        if (ascii_convert_to_lowercase[static_cast<unsigned char>(*a)] !=
            ascii_convert_to_lowercase[static_cast<unsigned char>(*b)])
            return false;
    return *a == *b;
}

// Whether components[from..] are the root's components, one for one.
bool is_root(const dmap *map, char *const *components, int count, int from)
{
    // Only the suffix whose length equals the root's RDN count can match, so at most one start
    // index returns true.
    if (!map || count - from != map->root_rdn_count)
        return false;
    for (int i = 0; i < map->root_rdn_count; ++i)
        if (!equal_nocase(components[from + i], map->root_rdns[i]))
            return false;
    return true;
}

}  // namespace

extern "C" int dmap_canonicalize_dn(const char *dn, int len, char *out)
{
    dn_canonicalizer c(out, nullptr);
    return c.run(dn, len < 0 ? 0 : len);
}

// components needs one slot per component plus the terminating null.
extern "C" int dmap_split_dn(const char *dn, int len, char *out, char **components)
{
    dn_canonicalizer c(out, components);
    return c.run(dn, len < 0 ? 0 : len);
}

// Copies a domain name without its whitespace and returns its length, or a negative DMAP_NAME_
// code. Example: " a.B " gives "a.B" and 3, while "a..b", ".a" and "a." are rejected; case is not
// changed.
extern "C" int dmap_fix_domain_name(const char *name, int len, char *out)
{
    int n = 0;
    for (int i = 0; i < len; ++i) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        unsigned char k = domain_chars[c];
        if (k == DROP)
            continue;
        // An empty label ("a..b", ".a") can name no domain.
        if (k == ILLEGAL || (c == '.' && (n == 0 || out[n - 1] == '.')))
            return DMAP_NAME_ILLEGAL;
        // The room check comes before the write, so out receives at most DMAP_MAXTEXT bytes plus
        // the NUL.
        if (n == DMAP_MAXTEXT)
            return DMAP_NAME_TOOLONG;
        out[n++] = static_cast<char>(c);
    }
    if (n == 0)
        return DMAP_NAME_EMPTY;
    if (out[n - 1] == '.')
        return DMAP_NAME_ILLEGAL;
    out[n] = '\0';
    return n;
}

// Turns the values of the DN's components, up to the map's root, into dotted labels. Example: with
// root "o=acme", "dc=mail,dc=Example,o=acme" gives "mail.Example"; with no map, every component is
// used.
extern "C" int dmap_dn_to_domain(const dmap *map, const char *dn, int len, char *out)
{
    char text[DMAP_TEXT_ROOM];
    char *components[DMAP_TEXT_ROOM + 1];
    int count = dmap_split_dn(dn, len, text, components);
    int n = 0;
    for (int i = 0; i < count && !is_root(map, components, count, i); ++i) {
        // A component without "=" does not occur in directory DNs; it is skipped.
        const char *value = std::strchr(components[i], '=');
        if (!value)
            continue;
        for (const unsigned char *p = reinterpret_cast<const unsigned char *>(value + 1); *p; ++p) {
            unsigned char k = domain_chars[*p];
            if (k == DROP)
                continue;
            if (k == ILLEGAL || n == DMAP_MAXTEXT)
                return -1;
            out[n++] = static_cast<char>(*p);
        }
        if (n == DMAP_MAXTEXT)
            return -1;
        // Each label is followed by "."; the last one is removed below, so n includes that
        // trailing dot.
        out[n++] = '.';
    }
    // Drop the last "."; a name of nothing (no label, or "dc=") is no name.
    if (n <= 1)
        return -1;
    out[--n] = '\0';
    return n;
}

// Builds one "dc=" component per label and appends the root DN. Example: "mail.example" with root
// "o=acme" gives "dc=mail,dc=example,o=acme".
extern "C" int dmap_domain_to_dn(const dmap *map, const char *name, int len, char *out)
{
    // Rejects empty input, and input that would not fit once the "dc=" prefix is added.
    if (len <= 0 || len + 3 > DMAP_MAXTEXT)
        return -1;
    int n = 0;
    std::memcpy(out, "dc=", 3);
    n = 3;
    for (int i = 0; i < len; ++i) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        if (c == '.') {
            if (n + 4 > DMAP_MAXTEXT)
                return -1;
            std::memcpy(out + n, ",dc=", 4);
            n += 4;
        } else if (c > 126 || n >= DMAP_MAXTEXT) {
            return -1;
        } else {
            out[n++] = static_cast<char>(c);
        }
    }
    // No root is appended when the map is null or its root DN is empty.
    if (map && map->params->root_dn[0]) {
        int root_len = map->param_copy->lens[13];
        if (n + 1 + root_len > DMAP_MAXTEXT)
            return -1;
        out[n++] = ',';
        std::memcpy(out + n, map->params->root_dn, static_cast<size_t>(root_len));
        n += root_len;
    }
    out[n] = '\0';
    return n;
}

// Appends to the text already in out, which must be NUL-terminated. "%V" inserts value unescaped,
// "%" before any other byte copies that byte literally, and a "%" at the end is dropped. Example:
// "(uid=%V)" with "bob" gives "(uid=bob)".
extern "C" int dmap_expand_filter(char *out, const char *templ, int templ_len, const char *value, int value_len)
{
    int n = static_cast<int>(std::strlen(out));
    for (int i = 0; i < templ_len; ++i) {
        char c = templ[i];
        if (c == '%') {
            if (++i == templ_len)
                break;
            if (templ[i] == 'V') {
                if (n + value_len > DMAP_MAXTEXT)
                    return -1;
                std::memcpy(out + n, value, static_cast<size_t>(value_len));
                n += value_len;
                continue;
            }
            c = templ[i];
        }
        if (n >= DMAP_MAXTEXT)
            return -1;
        out[n++] = c;
    }
    out[n] = '\0';
    return n;
}

// Escapes the characters that are special in LDAP filter values as a backslash and two hex digits,
// so "a*b" becomes "a\2Ab"; all other bytes pass through unchanged.
extern "C" int dmap_escape_filter_value(const char *value, char *out)
{
    int n = 0;
    for (int i = 0; value[i]; ++i) {
        const char *esc = nullptr;
        switch (value[i]) {
        case '(': esc = "\\28"; break;
        case ')': esc = "\\29"; break;
        case '*': esc = "\\2A"; break;
        case '\\': esc = "\\5C"; break;
        default: break;
        }
        int need = esc ? 3 : 1;
        if (n + need > DMAP_MAXTEXT)
            return -1;
        if (esc) {
            std::memcpy(out + n, esc, 3);
        } else {
            out[n] = value[i];
        }
        n += need;
    }
    out[n] = '\0';
    return n;
}

// Removes the first RDN and its separator in place. Example: "cn=a\,b,o=x" becomes "o=x", *len
// becomes 3 and the call returns 1; a DN with no unescaped separator is left untouched and returns
// 0.
extern "C" int dmap_strip_first_rdn(char *dn, int *len)
{
    int n = *len;
    int i = 0;
    for (; i < n; ++i) {
        // Skipping the byte after a backslash keeps an escaped "," from ending the RDN.
        if (dn[i] == '\\') {
            ++i;
            continue;
        }
        if (dn[i] == ',' || dn[i] == ';')
            break;
    }
    if (i >= n)
        return 0;
    int rest = n - i - 1;
    std::memmove(dn, dn + i + 1, static_cast<size_t>(rest));
    dn[rest] = '\0';
    *len = rest;
    // Also returns 0 when the separator was the last byte, which leaves an empty string.
    return rest > 0;
}
