/*
 * Ties a directory session to a domain map built over that session's connection pool:
 * MapSession::open opens the session from the settings and then the map, and the destructor
 * disposes of the map.
 */
#include "map_session.h"

#include <cstdarg>
#include <cstdio>

namespace vexdir {

namespace {

// The map's debug lines, to standard error.
int print_debug(void *, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    // The context argument is ignored, and vfprintf's character count is returned to the map.
    int n = std::vfprintf(stderr, format, args);
    va_end(args);
    return n;
}

// A map over the session's pool; null with the reason.
dmap *open_map(const Settings &s, Session &session, std::string *why)
{
    dmap_params *p = dmap_initialize_parameters();
    if (!p) {
        *why = "out of memory";
        return nullptr;
    }
    p->pool = session.pool();
    p->schema = s.schema;
    // Only DNs the user gave override the parameters' defaults; debug output is wired up only for
    // a positive level.
    if (!s.root_dn.empty())
        p->root_dn = s.root_dn.c_str();
    if (!s.template_dn.empty())
        p->template_dn = s.template_dn.c_str();
    if (s.map_debug > 0) {
        p->print_fn = print_debug;
        p->debug_level = s.map_debug;
    }
    dmap *map = dmap_initialize_domain_map(p, nullptr);
    if (!map)
        *why = "cannot make the domain map: out of memory";
    return map;
}

}  // namespace

// The body runs before the members are destroyed, so the map is disposed while the session whose
// pool it uses still exists.
MapSession::~MapSession()
{
    if (map)
        dmap_dispose_domain_map(map, nullptr);
}

std::string MapSession::open(const Settings &s, int *status)
{
    std::string why;
    session = Session::open(s, s.hosts, 0, &why, status);
    if (!session)
        return why;
    map = open_map(s, *session, &why);
    *status = EXIT_DIRECTORY;
    return why;
}

}  // namespace vexdir
