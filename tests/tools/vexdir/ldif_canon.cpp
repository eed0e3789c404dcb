// vexdir's LDIF reader and writer on their own, for the test that holds them
// against python-ldap's reader: `ldif_canon read|changes FILE` prints the
// records read in a canonical form (DNs and values in hex, one item a line),
// `ldif_canon rewrite FILE` reads records without changetype and writes them
// again as vexdir's search output does. A refused file prints "error: ..."
// and ends with 1.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "ldif.h"

namespace {

std::string hex(const std::string &bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out = "x";  // an empty value still shows as a word
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

const char *op_name(int32_t op) { return op == 0 ? "add" : op == 1 ? "delete" : "replace"; }

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: ldif_canon read|changes|rewrite FILE\n");
        return 2;
    }
    std::string mode = argv[1];
    std::ifstream in(argv[2], std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", argv[2]);
        return 2;
    }
    std::ostringstream text;
    text << in.rdbuf();
    std::vector<vexdir::LdifChange> records;
    std::string fault = vexdir::ldif_read_changes(text.str(), mode != "changes", &records);
    if (!fault.empty()) {
        std::printf("error: %s\n", fault.c_str());
        return 1;
    }
    std::string out;
    for (const auto &r : records) {
        if (mode == "rewrite") {
            std::vector<std::pair<std::string, std::vector<std::string>>> attrs;
            for (const auto &c : r.changes)
                attrs.emplace_back(c.attr, c.values);
            out += vexdir::ldif_record(r.dn, attrs);
            continue;
        }
        out += "record " + r.type + " " + hex(r.dn) + "\n";
        for (const auto &c : r.changes) {
            out += r.type == "modify" ? std::string("mod ") + op_name(c.op) + " " + c.attr + "\n" : "attr " + c.attr + "\n";
            for (const auto &v : c.values)
                out += "value " + hex(v) + "\n";
        }
    }
    std::fwrite(out.data(), 1, out.size(), stdout);
    return 0;
}
