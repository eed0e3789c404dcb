// vexdir's settings: what the command line and the option file say, merged
// with the command line winning. Parsing never exits; it reports a usage
// error as one line for main to print with its hint.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vexdir {

enum class Command { none, search, urlsearch, dump, bench, auth, modify, domain, basedn, domains, isadmin, certmap };

struct Settings {
    Command command = Command::none;
    bool help = false;

    // The connection; "" means not given anywhere.
    std::string config_file;
    std::string hosts;
    int32_t port = 389;
    int32_t secure_port = 636;
    std::string bind_dn;
    std::string password_file;
    bool tls = false;
    std::string ca_file;
    int32_t timeout = 25;
    int32_t connect_timeout = 10;
    bool trace = false;

    // A search.
    std::string base;
    int32_t scope = 2;
    std::string filter;  // "" = the pool's default
    std::vector<std::string> attrs;
    std::string filter_file;
    int32_t sizelimit = 0;  // none, as ldapsearch's
    int32_t timelimit = 20;
    int32_t deref = 0;

    // auth: the DN whose password is checked.
    std::string auth_dn;

    // urlsearch, dump; modify reads its LDIF from dump_file too.
    std::string url;
    std::string dump_file;  // "" or "-": hex on standard input
    char mark = '<';
    bool add_default = false;  // modify -a

    // domain (a name), basedn (a DN), domains: the domain map over the pool.
    std::string lookup;  // the name or DN; attrs holds the attributes to list
    int32_t schema = 1;
    std::string root_dn;      // "" = the map's default
    std::string template_dn;  // "" = none
    int32_t map_debug = 0;
    int32_t repeat = 1;
    // isadmin: the DN or identifier asked about (lookup holds the domain).
    std::string subject;
    // certmap: the certificate, the map file, how the domain is appended.
    std::string cert_file;
    std::string map_file;
    std::string separator_attr;
    std::string default_domain;

    // bench.
    long count = 0;       // 0: by time, or 1000 when no time is given either
    double seconds = 0;
    int threads = 1;
    bool async = false;
    int in_flight = 16;
    bool compare = false;
};

// Fills `out` from argv, then from the option file it names (or
// $VEXDIR_CONFIG) for what the command line left unset. Returns "" or the
// usage error.
std::string parse_command_line(int argc, char **argv, Settings *out);

// The full help (command none) or a command's help.
std::string help_text(Command command);

const char *command_name(Command command);

}  // namespace vexdir
