// A map over a client that is never called (no template entry, no lookups),
// for the tests of the pure helpers and of the cache tables: they need the
// map's root DN and printing, not a directory.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "vexcore/dmap.h"

namespace dmaptest {

// Collects every line the map prints (the print argument is the Printer).
struct Printer {
    std::vector<std::string> lines;

    static int print(void *arg, const char *format, ...)
    {
        char line[4096];
        va_list args;
        va_start(args, format);
        std::vsnprintf(line, sizeof line, format, args);
        va_end(args);
        if (arg)
            static_cast<Printer *>(arg)->lines.emplace_back(line);
        return 0;
    }
    bool saw(const std::string &line) const
    {
        for (const auto &l : lines)
            if (l == line)
                return true;
        return false;
    }
    int count(const std::string &line) const
    {
        int n = 0;
        for (const auto &l : lines)
            n += l == line;
        return n;
    }
};

struct StubMap {
    ldap_client_ops ops{};
    ldap_client client{&ops};
    dmap *map = nullptr;

    explicit StubMap(const char *root_dn = "o=internet", int debug_level = 0)
    {
        dmap_params *p = dmap_initialize_parameters();
        p->ldap_client = &client;
        p->root_dn = root_dn;
        p->print_fn = Printer::print;
        p->debug_level = debug_level;
        map = dmap_initialize_domain_map(p, nullptr);
    }
    ~StubMap() { dmap_dispose_domain_map(map, nullptr); }
    StubMap(const StubMap &) = delete;
    StubMap &operator=(const StubMap &) = delete;
};

}  // namespace dmaptest
