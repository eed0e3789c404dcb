/*
 * Turns directory entries into LDIF text and reads LDIF change records back into LdifChange
 * values. On the writing side, ldif_entry and ldif_record build one ldif_line per value; ldif_safe
 * picks the plain or base64 form and fold wraps the line. On the reading side, logical_lines
 * unfolds the text and drops comments, and split_line checks each attribute description and gets
 * the value as plain text, as base64 through decode_base64, or from a file through read_url.
 * ldif_read_changes then gathers the lines into records, tracking the record being built and its
 * open modify change. Reading stops at the first fault, with a message naming the physical line.
 */
#include "ldif.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "vexcore/ascii.h"
#include "vexcore/b64.h"

namespace vexdir {

namespace {

// OpenLDAP's tools fold at this width, counting the continuation's space.
constexpr size_t line_width = 78;

// Only printable ASCII from space to tilde passes, so every byte above 0x7E, UTF-8 included, sends
// the value to base64.
bool safe_char(unsigned char c)
{
    // Control characters too, as ldapsearch does: a tab after "name: " is
    // skipped by readers that take any white space for the separator
    // (python-ldap's, OpenLDAP's), and the others do not survive editors.
    return c >= 0x20 && c < 0x7f;
}

std::string base64(std::string_view bytes)
{
    // The first call, given no buffer, is used only for the length it sets; the buffer gets one
    // byte more, and a failing second call yields an empty string.
    int length = 0;
    b64_encode(bytes.data(), static_cast<int>(bytes.size()), nullptr, 0, &length);
    std::vector<char> out(static_cast<size_t>(length) + 1);
    if (b64_encode(bytes.data(), static_cast<int>(bytes.size()), out.data(), out.size(), &length) != 0)
        return "";
    return std::string(out.data(), static_cast<size_t>(length));
}

// The first line keeps 78 characters and each continuation a space plus 77, so no output line is
// longer than 78: a 200-character line becomes lines of 78, 78 and 46 characters (77 and 45 of
// them text).
std::string fold(const std::string &line)
{
    if (line.size() <= line_width)
        return line + "\n";
    std::string out = line.substr(0, line_width) + "\n";
    for (size_t at = line_width; at < line.size(); at += line_width - 1)
        out += " " + line.substr(at, line_width - 1) + "\n";
    return out;
}

}  // namespace

// An empty value counts as safe, though ldif_line writes it as a bare "name:" before asking. A
// leading ':' or '<' would be read back by split_line as the "::" or ":<" form, and a leading
// space would be skipped there.
bool ldif_safe(std::string_view value)
{
    if (value.empty())
        return true;
    unsigned char first = static_cast<unsigned char>(value.front());
    if (first == ' ' || first == ':' || first == '<' || value.back() == ' ')
        return false;
    for (char c : value)
        if (!safe_char(static_cast<unsigned char>(c)))
            return false;
    return true;
}

std::string ldif_line(std::string_view name, std::string_view value)
{
    std::string line(name);
    // An empty value gives "name:" with nothing after it, which split_line reads back as an empty
    // plain value.
    if (value.empty())
        line += ":";
    else if (ldif_safe(value))
        line.append(": ").append(value);
    else
        line += ":: " + base64(value);
    return fold(line);
}

std::string ldif_record(std::string_view dn,
                        const std::vector<std::pair<std::string, std::vector<std::string>>> &attrs)
{
    std::string out = ldif_line("dn", dn);
    for (const auto &[name, values] : attrs)
        for (const auto &v : values)
            out += ldif_line(name, v);
    // The extra line end is the blank line between records, the same line ldif_read_changes takes
    // as a record's end.
    return out + "\n";
}

std::string ldif_entry(const lpool_entry *entry)
{
    const char *dn = nullptr;
    int dnlen = 0, numattr = 0;
    // When the entry cannot be read the result is "", not even a blank line.
    if (lpool_entry_info(entry, &dn, &dnlen, &numattr, nullptr, nullptr) != 0)
        return "";
    std::string out = ldif_line("dn", std::string_view(dn, static_cast<size_t>(dnlen)));
    // Attributes are numbered from 1; a failing lookup ends the loop, and the record keeps the
    // attributes read so far.
    for (int i = 1; i <= numattr; ++i) {
        const char *name = nullptr;
        int namelen = 0;
        const char *const *values = nullptr;
        const uint32_t *lengths = nullptr;
        if (lpool_attr_info(entry, i, &name, &namelen, &values, &lengths) != 0)
            break;
        std::string_view n(name, static_cast<size_t>(namelen));
        // The values array ends at a null pointer and lengths runs parallel to it, so a value may
        // hold zero bytes.
        for (size_t v = 0; values[v]; ++v)
            out += ldif_line(n, std::string_view(values[v], lengths[v]));
    }
    return out + "\n";
}

}  // namespace vexdir

namespace vexdir {

namespace {

bool base64_char(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Strict base64 (whole groups, padding only at the end): the library's
// decoder stops quietly at a stray character, and a change must not store
// half a value.
bool decode_base64(const std::string &text, std::string *out)
{
    // "QQ==" passes with two pads, "QQ=A" fails because a character follows a pad, and "QQ" fails
    // on its length.
    if (text.size() % 4 != 0)
        return false;
    size_t pad = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '=') {
            ++pad;
            continue;
        }
        if (pad || !base64_char(text[i]))
            return false;
    }
    // Three pads, as in "Q===", cannot end a whole group.
    if (pad > 2)
        return false;
    std::vector<char> bytes(text.size() + 4);
    int n = 0;
    // An empty text skips the library and gives an empty value; the buffer, 4 bytes longer than
    // the text, exceeds any decoded length, which is at most three quarters of it.
    if (!text.empty() &&
        b64_decode(text.c_str(), static_cast<int>(text.size()), bytes.data(), static_cast<int>(bytes.size()), &n) != 0)
        return false;
    out->assign(bytes.data(), static_cast<size_t>(n));
    return true;
}

// Compares byte by byte through the ASCII lowercase table, so "CN" matches "cn", and names of
// different lengths never match.
bool same_name(const std::string &a, const std::string &b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return ascii_convert_to_lowercase[static_cast<unsigned char>(x)] ==
                      ascii_convert_to_lowercase[static_cast<unsigned char>(y)];
           });
}

// "file:///path" or "file://host/path" with an empty or local host.
bool read_url(const std::string &url, std::string *out, std::string *why)
{
    const std::string scheme = "file://";
    if (url.compare(0, scheme.size(), scheme) != 0) {
        *why = "only file:// URLs can be read, not '" + url + "'";
        return false;
    }
    std::string path = url.substr(scheme.size());
    if (path.rfind("localhost/", 0) == 0)
        path.erase(0, 9);
    if (path.empty() || path[0] != '/') {
        *why = "'" + url + "' names no absolute path";
        return false;
    }
    FILE *f = std::fopen(path.c_str(), "rb");
    if (!f) {
        *why = "cannot read '" + path + "' of '" + url + "'";
        return false;
    }
    char buf[4096];
    size_t n;
    out->clear();
    // The whole file is read in 4096-byte chunks; only a read error, not the end of the file,
    // makes this fail.
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        out->append(buf, n);
    bool ok = !std::ferror(f);
    std::fclose(f);
    if (!ok)
        *why = "cannot read '" + path + "' of '" + url + "'";
    return ok;
}

bool alpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool digit(char c) { return c >= '0' && c <= '9'; }
bool key_char(char c) { return alpha(c) || digit(c) || c == '-'; }

// An attribute type (a name, or an OID of dotted numbers) and its options
// (";lang-ja"). Anything else would go to the server as it stands, and a
// line end inside could not be written back.
bool attribute_description(std::string_view d)
{
    size_t semi = std::min(d.find(';'), d.size());
    std::string_view type = d.substr(0, semi);
    if (type.empty())
        return false;
    if (alpha(type[0])) {
        if (!std::all_of(type.begin(), type.end(), key_char))
            return false;
    } else {
        bool after_dot = true;
        for (char c : type) {
            if (c == '.' && !after_dot)
                after_dot = true;
            else if (digit(c))
                after_dot = false;
            else
                return false;
        }
        if (after_dot)
            return false;
    }
    // Every option after a ';' must be non-empty key characters: "cn;lang-ja" passes, "cn;" and
    // "cn;;x" fail.
    while (semi < d.size()) {
        size_t next = std::min(d.find(';', semi + 1), d.size());
        std::string_view option = d.substr(semi + 1, next - semi - 1);
        if (option.empty() || !std::all_of(option.begin(), option.end(), key_char))
            return false;
        semi = next;
    }
    return true;
}

// "attr: value", "attr:: base64" or "attr:< URL"; "" or the fault.
std::string split_line(const std::string &line, std::string *attr, std::string *value)
{
    // A colon in first place, as in ":x", leaves no attribute name and is refused.
    size_t colon = line.find(':');
    if (colon == std::string::npos || colon == 0)
        return "not an LDIF line (attribute: value)";
    *attr = line.substr(0, colon);
    if (!attribute_description(*attr))
        return "'" + *attr + "' is not an attribute name";
    // The character after the colon picks the form, taken as a space at the line's end, so "cn:"
    // gives an empty plain value. For a plain value only the colon is skipped ("cn:x" reads "x");
    // in every form leading spaces are dropped and trailing ones kept.
    char kind = colon + 1 < line.size() ? line[colon + 1] : ' ';
    size_t at = colon + (kind == ':' || kind == '<' ? 2 : 1);
    while (at < line.size() && line[at] == ' ')
        ++at;
    std::string text = line.substr(at);
    std::string why;
    if (kind == ':')
        return decode_base64(text, value) ? "" : "invalid base64";
    if (kind == '<')
        return read_url(text, value, &why) ? "" : why;
    *value = text;
    return "";
}

// Unfolds the text into (line number, line) pairs; comments dropped.
std::vector<std::pair<int, std::string>> logical_lines(const std::string &text)
{
    std::vector<std::pair<int, std::string>> out;
    size_t at = 0;
    int number = 0;
    bool in_comment = false;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        std::string raw = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? text.size() : end + 1;
        // number counts physical lines, so a logical line keeps the number of its first physical
        // line after continuations join it.
        ++number;
        // A CR before the line end is dropped, so CRLF files read the same as LF ones.
        if (!raw.empty() && raw.back() == '\r')
            raw.pop_back();
        // A continuation joins the previous kept line without its one leading space; one that
        // starts the text or follows a blank line is dropped.
        if (!raw.empty() && raw[0] == ' ') {
            // A comment's continuation belongs to the comment.
            if (!in_comment && !out.empty() && !out.back().second.empty())
                out.back().second += raw.substr(1);
            continue;
        }
        // Any line not starting with a space ends a comment, and '#' lines never reach the output.
        in_comment = !raw.empty() && raw[0] == '#';
        if (!in_comment)
            out.emplace_back(number, raw);
    }
    return out;
}

}  // namespace

std::string ldif_read_changes(const std::string &text, bool add_default, std::vector<LdifChange> *records)
{
    // r is the record being built and change the modify change that value lines go to, a pointer
    // into r.changes that is null between changes; flush resets both.
    LdifChange r;
    LdifChange::Change *change = nullptr;
    // Only the very first non-blank line of the whole text may be "version:"; any later one is
    // read like other attribute lines.
    bool first_line = true;
    // An empty DN (the root DSE's) is a DN: a record is known by its line.
    // One that is a DN alone is neither a change nor an entry; taken as a
    // modify it would send the server an empty request.
    auto flush = [&]() -> std::string {
        // A record is pending when r.line is non-zero, as physical lines count from 1; a flush
        // with none pending, as on a second blank line, adds nothing.
        if (r.line != 0 && r.type.empty())
            return "line " + std::to_string(r.line) + ": a record needs a changetype or attributes after its dn:";
        if (r.line != 0 && r.type == "add" && r.changes.empty())
            return "line " + std::to_string(r.line) + ": an add record needs attributes";
        if (r.line != 0)
            records->push_back(r);
        r = LdifChange();
        change = nullptr;
        return "";
    };
    for (const auto &[number, line] : logical_lines(text)) {
        std::string where = "line " + std::to_string(number) + ": ";
        // A blank line ends the record, and a fault found in it stops reading.
        if (line.empty()) {
            if (std::string bad = flush(); !bad.empty())
                return bad;
            continue;
        }
        std::string attr, value;
        // '-' closes the open modify change, so the next line must name a new add:, delete: or
        // replace:.
        if (line == "-") {
            if (r.type != "modify")
                return where + "'-' only ends a change of a modify record";
            change = nullptr;
            continue;
        }
        std::string bad = split_line(line, &attr, &value);
        if (!bad.empty())
            return where + bad;
        bool was_first = first_line;
        first_line = false;
        if (was_first && attr == "version") {
            if (value != "1")
                return where + "LDIF version '" + value + "' is not 1";
            continue;
        }
        // The first line of each record must be dn:, whose value may be empty.
        if (r.line == 0) {
            if (attr != "dn")
                return where + "a change record starts with dn:";
            r.dn = value;
            r.line = number;
            continue;
        }
        // A control is refused only straight after dn:; later on, "control" is handled as any
        // other attribute line.
        if (attr == "control" && r.type.empty() && r.changes.empty())
            return where + "controls are not supported";
        if (r.type.empty()) {
            if (attr == "changetype") {
                if (value == "modrdn" || value == "moddn")
                    return where + "changetype " + value + " is not supported (add, modify and delete are)";
                if (value != "add" && value != "modify" && value != "delete")
                    return where + "changetype: add, modify or delete expected";
                r.type = value;
                continue;
            }
            if (!add_default)
                return where + "changetype: add, modify or delete expected (or give -a to take records without "
                               "one as adds)";
            // The current line is not consumed here: it falls through as the first attribute of
            // the add.
            r.type = "add";
        }
        if (r.type == "delete")
            return where + "a delete record has nothing after its changetype";
        if (r.type == "modify" && !change) {
            // The operation line's value names the attribute, and value lines follow it: "replace:
            // description" then "description: x" gives op 2 on description with one value.
            int32_t op = attr == "add" ? 0 : attr == "delete" ? 1 : attr == "replace" ? 2 : -1;
            if (op < 0)
                return where + "add:, delete: or replace: expected";
            r.changes.push_back({op, value, {}});
            // The pointer is taken after push_back, so it never points at storage that push moved.
            change = &r.changes.back();
            continue;
        }
        if (r.type == "modify") {
            // Attribute names are case-blind: "replace: cn" may go on with "CN:".
            if (!same_name(attr, change->attr))
                return where + "a value of '" + change->attr + "' expected";
            // A change closed with no value lines keeps an empty values list.
            change->values.push_back(value);
            continue;
        }
        // add: attribute values, grouped by attribute.
        auto same = [&](const LdifChange::Change &c) { return c.attr == attr; };
        // Values join the change of the same name, compared exactly, in first-seen order with op
        // 0: "cn", "sn", "cn" lines give cn with two values, then sn with one.
        auto at = static_cast<size_t>(std::find_if(r.changes.begin(), r.changes.end(), same) - r.changes.begin());
        if (at == r.changes.size())
            r.changes.push_back({0, attr, {}});
        r.changes[at].values.push_back(value);
    }
    // The last record needs no blank line after it; it is checked and kept here.
    return flush();
}

}  // namespace vexdir
