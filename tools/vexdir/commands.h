// vexdir's commands. Each prints what it found to standard output and its
// complaints to standard error, and returns the exit status.
#pragma once

#include "options.h"

namespace vexdir {

int run_search(const Settings &s);
int run_urlsearch(const Settings &s);
int run_dump(const Settings &s);
int run_bench(const Settings &s);
int run_auth(const Settings &s);
int run_modify(const Settings &s);
int run_domain(const Settings &s);  // domain and basedn
int run_domains(const Settings &s);
int run_isadmin(const Settings &s);
int run_certmap(const Settings &s);

// The search's parts, checked before any connection is made: "" or why the
// filter cannot be sent.
std::string check_filter(const std::string &filter);

}  // namespace vexdir
