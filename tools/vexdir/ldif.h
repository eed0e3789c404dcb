// Entries as LDIF, in the conventions of OpenLDAP's tools (ldapsearch -LLL):
// a value that is not a safe string (a control character (below 0x20, or
// DEL) or a byte above 0x7F anywhere, a space, ':' or '<' first, a space
// last) is written in base64 after "::", and a line longer than 78
// characters is folded onto continuation lines that start with one space.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vexcore/lpool.h"

namespace vexdir {

// True when `value` may be written as it is after "name: ".
bool ldif_safe(std::string_view value);

// "name: value" or "name:: base64", folded, ending in a line end.
std::string ldif_line(std::string_view name, std::string_view value);

// A "dn:" line, the attributes' lines in order, and the blank line that
// ends the record.
std::string ldif_record(std::string_view dn,
                        const std::vector<std::pair<std::string, std::vector<std::string>>> &attrs);

// The entry's "dn:" line, its attributes, and the blank line that ends it.
std::string ldif_entry(const lpool_entry *entry);

}  // namespace vexdir

namespace vexdir {

// One change record of an LDIF file (RFC 2849), as modify applies it.
struct LdifChange {
    int line = 0;  // where its "dn:" stands
    std::string dn;
    std::string type;  // add, modify, delete
    struct Change {
        int32_t op = 0;  // 0 add, 1 delete, 2 replace
        std::string attr;
        std::vector<std::string> values;
    };
    std::vector<Change> changes;
};

// Reads LDIF change records: "version: 1" first, comments, folded lines,
// "::" base64 and ":< file://" values; a record without changetype is an
// add when `add_default` (ldapmodify -a), else a fault. "" or the fault,
// beginning "line N: ".
std::string ldif_read_changes(const std::string &text, bool add_default, std::vector<LdifChange> *records);

}  // namespace vexdir
