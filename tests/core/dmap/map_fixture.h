// A private slapd holding one of the domain-map directories, a hostkit
// client on it, and maps over a recording client made per test.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "hostkit/hostkit.h"
#include "recording_client.h"
#include "slapd_fixture.h"
#include "stub_map.h"
#include "vexcore/dmap.h"

namespace dmaptest {

// One started server per suite: starting it costs more than the cases.
struct Directory {
    std::unique_ptr<vextest::Slapd> slapd;
    hostkit_ldap *hk = nullptr;
    std::string why;

    explicit Directory(vextest::SlapdData data, std::string extra_ldif = {})
    {
        vextest::SlapdOptions options;
        options.tls = false;
        options.data = data;
        options.extra_ldif = std::move(extra_ldif);
        slapd = vextest::Slapd::start(options, &why);
        if (!slapd)
            return;
        int code = 0;
        hk = hostkit_ldap_open(slapd->url().c_str(), nullptr, nullptr, nullptr, &code);
        if (!hk)
            why = "cannot open a client: " + std::to_string(code);
    }
    ~Directory()
    {
        if (hk)
            hostkit_ldap_close(hk);
    }
};

// A map over a recording client with a printer at the given level.
struct MapUnder {
    RecordingClient recorder;
    Printer printer;
    dmap *map = nullptr;

    MapUnder(hostkit_ldap *hk, int schema, int debug_level,
             const std::function<void(dmap_params *)> &adjust = nullptr)
        : recorder(hostkit_ldap_client(hk))
    {
        dmap_params *p = dmap_initialize_parameters();
        p->ldap_client = recorder.client();
        p->schema = schema;
        p->print_fn = Printer::print;
        p->debug_level = debug_level;
        if (adjust)
            adjust(p);
        map = dmap_initialize_domain_map(p, &printer);
    }
    ~MapUnder() { dmap_dispose_domain_map(map, &printer); }
    MapUnder(const MapUnder &) = delete;
    MapUnder &operator=(const MapUnder &) = delete;

    int locate(const std::string &name, dmap_entry **entry)
    {
        return dmap_locate_domain(map, name.data(), static_cast<int>(name.size()), entry, &printer, nullptr, nullptr,
                                  nullptr, nullptr);
    }
    int locate_dn(const std::string &dn, dmap_entry **entry)
    {
        return dmap_locate_basedn(map, dn.data(), static_cast<int>(dn.size()), entry, &printer, nullptr, nullptr,
                                  nullptr, nullptr);
    }
    // The values of an attribute as texts; empty when the read fails.
    std::vector<std::string> values(dmap_entry *e, const char *attr, int which, int *rc = nullptr)
    {
        char **list = nullptr;
        int code = dmap_get_values(e, attr, &list, which, &printer);
        if (rc)
            *rc = code;
        std::vector<std::string> out;
        for (char **v = list; code == 0 && v && *v; ++v)
            out.emplace_back(*v);
        return out;
    }
};

inline std::string domain_of(const dmap_entry *e) { return dmap_get_domain_name(e, nullptr); }

}  // namespace dmaptest
