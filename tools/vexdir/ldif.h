// Entries as LDIF, in the conventions of OpenLDAP's tools (ldapsearch -LLL):
// a value that is not a safe string (a byte outside ASCII, NUL, CR or LF
// anywhere, a space, ':' or '<' first, a space last) is written in base64
// after "::", and a line longer than 78 characters is folded onto
// continuation lines that start with one space.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "vexcore/lpool.h"

namespace vexdir {

// True when `value` may be written as it is after "name: ".
bool ldif_safe(std::string_view value);

// "name: value" or "name:: base64", folded, ending in a line end.
std::string ldif_line(std::string_view name, std::string_view value);

// The entry's "dn:" line, its attributes, and the blank line that ends it.
std::string ldif_entry(const lpool_entry *entry);

}  // namespace vexdir
