// Test helpers for parsed XML trees: a flat dump of the nodes that tables of
// cases compare against, and a check of the invariants every tree must keep
// (shared with the fuzz target).
#pragma once

#include <cstdio>
#include <cstring>
#include <string>

#include "vexcore/fxml.h"

namespace fxmltest {

inline std::string escaped(const char *s, int n)
{
    std::string out;
    for (int i = 0; i < n; ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\\') {
            out += "\\\\";
        } else if (c < 0x20 || c >= 0x7f) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

inline std::string name_of(const fxml_tree &t, int32_t id)
{
    return id > 0 && id <= t.namecount ? std::string(t.names[id - 1].text, static_cast<size_t>(t.names[id - 1].length))
                                       : std::string();
}

// One line per node, in array order:
//   index type prefix:name ="value" @line:col ^parent >next vchild flags
// type: E element, A attribute, P instruction, C comment, D doctype,
// X external id, T character data; "-" for a missing value or link; flags:
// c CDATA, r reference decoded, o still open.
inline std::string dump(const fxml_tree &t)
{
    static const char kTypes[] = "EAPCDXT";
    std::string out;
    for (int32_t i = 0; i < t.nodecount; ++i) {
        const fxml_node &n = t.nodes[i];
        unsigned type = n.type & FXML_TYPE_MASK;
        char head[64];
        std::snprintf(head, sizeof head, "%d %c ", i, type < 7 ? kTypes[type] : '?');
        out += head;
        if (n.prefix)
            out += name_of(t, n.prefix) + ":";
        out += name_of(t, n.name);
        out += n.length < 0 ? " -" : " \"" + escaped(n.value, n.length) + "\"";
        auto link = [](int32_t l) { return l < 0 ? std::string("-") : std::to_string(l); };
        char pos[32];
        std::snprintf(pos, sizeof pos, " @%d:%d", n.line, n.column);
        out += pos;
        out += " ^" + link(n.parent) + " >" + link(n.next) + " v" + link(n.child);
        std::string flags;
        if (n.type & FXML_FLAG_CDATA)
            flags += 'c';
        if (n.type & FXML_FLAG_DECODED)
            flags += 'r';
        if (!(n.type & FXML_FLAG_CLOSED))
            flags += 'o';
        if (!flags.empty())
            out += " " + flags;
        out += "\n";
    }
    return out;
}

// Empty when the tree keeps its invariants, else what is wrong.
inline std::string check(const fxml_tree &t)
{
    char why[160];
    for (int32_t id = 1; id <= t.namecount; ++id) {
        const fxml_name &e = t.names[id - 1];
        if (e.id != id || e.length <= 0 || e.text[e.length] != '\0' ||
            std::strlen(e.text) != static_cast<size_t>(e.length)) {
            std::snprintf(why, sizeof why, "name %d is not a terminated text of its length", id);
            return why;
        }
    }
    for (int32_t i = 0; i < t.nodecount; ++i) {
        const fxml_node &n = t.nodes[i];
        auto bad = [&](const char *what) {
            std::snprintf(why, sizeof why, "node %d: %s", i, what);
            return std::string(why);
        };
        if (n.name < 0 || n.name > t.namecount || n.prefix < 0 || n.prefix > t.namecount)
            return bad("name id out of range");
        if (n.parent >= i || n.parent < -1)
            return bad("parent not before the node");
        if (n.next != -1 && (n.next <= i || n.next >= t.nodecount))
            return bad("next sibling not after the node");
        if (n.child != -1 && (n.child != i + 1 + n.nattrs || n.child >= t.nodecount))
            return bad("first child not right after the attributes");
        if (n.next >= 0 && t.nodes[n.next].parent != n.parent)
            return bad("next sibling has another parent");
        if (n.child >= 0 && t.nodes[n.child].parent != i)
            return bad("first child has another parent");
        for (int32_t a = 1; a <= n.nattrs; ++a) {
            if (i + a >= t.nodecount || (t.nodes[i + a].type & FXML_TYPE_MASK) != FXML_ATTRIBUTE ||
                t.nodes[i + a].parent != i)
                return bad("attribute count does not match the nodes after it");
        }
        if (n.length >= 0) {
            if (n.value[n.length] != '\0')
                return bad("value not terminated at its length");
            if (std::strlen(n.value) != static_cast<size_t>(n.length))
                return bad("value holds a 0 byte");
            if (n.srclength < n.length)
                return bad("source length below value length");
        }
    }
    return std::string();
}

// Whether every finished value is UTF-8 of characters XML allows, decoded
// here on its own, apart from the parser's tables.
inline bool values_are_xml_utf8(const fxml_tree &t)
{
    for (int32_t i = 0; i < t.nodecount; ++i) {
        const fxml_node &n = t.nodes[i];
        const auto *s = reinterpret_cast<const unsigned char *>(n.value);
        for (int32_t k = 0; k < n.length;) {
            unsigned c = s[k];
            int more = c < 0x80 ? 0 : (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : (c & 0xF8) == 0xF0 ? 3 : -1;
            if (more < 0 || k + more >= n.length + (more ? 0 : 1))
                return false;
            uint32_t cp = more ? c & (0x3F >> more) : c;
            for (int j = 1; j <= more; ++j) {
                if ((s[k + j] & 0xC0) != 0x80)
                    return false;
                cp = cp << 6 | (s[k + j] & 0x3F);
            }
            static const uint32_t kLeast[] = {0, 0x80, 0x800, 0x10000};
            if (cp < kLeast[more] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF) || cp == 0xFFFE || cp == 0xFFFF)
                return false;
            k += more + 1;
        }
    }
    return true;
}

}  // namespace fxmltest
