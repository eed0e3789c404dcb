// The domain map the commands that ask it (domain, basedn, domains, isadmin)
// open over vexdir's pool.
#pragma once

#include <memory>
#include <string>

#include "options.h"
#include "session.h"
#include "vexcore/dmap.h"

namespace vexdir {

// A pool and the map over it; the map goes first, for it holds the pool's results.
struct MapSession {
    std::unique_ptr<Session> session;
    dmap *map = nullptr;

    ~MapSession();
    // "" or the reason, with the exit status in *status.
    std::string open(const Settings &s, int *status);
};

}  // namespace vexdir
