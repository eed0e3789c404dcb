// tsock's test hooks, reached by tests through vexcore_testing and never
// exported: they are not part of the platform shim either.
#pragma once

#include "net/tsock_shim.h"

// Replaces the name lookup of tsock_connectbyname and tsock_nametoaddr (null
// restores the system's). Returns the previous one.
using tsock_resolver = int (*)(const char *host, tsock_addrlist *out);
tsock_resolver tsock_set_resolver(tsock_resolver resolver);
