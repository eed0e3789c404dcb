// isadmin: whether a DN or a user identifier is an administrator of a hosted
// domain, asked as the messaging server asks before a privileged request.
#include <cstdio>
#include <string>

#include "commands.h"
#include "map_session.h"
#include "session.h"
#include "vexcore/dmap.h"
#include "vexcore/duser.h"

namespace vexdir {

namespace {

// Scripts test the status as grep's: 0 an administrator, 1 not one, 2
// could not ask (usage, server down, no such domain).
constexpr int EXIT_NOT_ADMIN = 1;
constexpr int EXIT_NO_ANSWER = 2;

}  // namespace

int run_isadmin(const Settings &s)
{
    // The library answers "no" to a text it cannot hold; here the user
    // hears why.
    if (s.subject.size() > DMAP_MAXTEXT)
        return report(EXIT_NO_ANSWER, "the DN or identifier is longer than 1024 characters");
    MapSession m;
    int status = 0;
    std::string why = m.open(s, &status);
    if (!why.empty())
        return report(EXIT_NO_ANSWER, why);
    dmap_entry *entry = nullptr;
    int rc = dmap_locate_domain(m.map, s.lookup.data(), int(s.lookup.size()), &entry, nullptr, nullptr, nullptr,
                                nullptr, nullptr);
    if (rc > 0)
        return report(EXIT_NO_ANSWER,
                      "no hosted domain '" + s.lookup + "': the directory answered " + m.session->describe(rc));
    if (rc != DMAP_OK)
        return report(EXIT_NO_ANSWER, "no hosted domain '" + s.lookup + "' (" + dmap_err2string(rc) + ", " +
                                          std::to_string(rc) + ")");
    // Identifiers hold no "=", DNs always do.
    bool is_dn = s.subject.find('=') != std::string::npos;
    auto ask = is_dn ? duser_is_admin_dn : duser_is_admin_id;
    int admin = ask(entry, s.subject.data(), int(s.subject.size()), nullptr, nullptr, nullptr, nullptr, nullptr);
    std::string domain = dmap_get_canonical_name(entry, nullptr);
    dmap_release_domain(entry, nullptr);
    std::printf("%s %s an administrator of %s\n", s.subject.c_str(), admin ? "is" : "is not", domain.c_str());
    if (std::fflush(stdout) != 0)
        return report(EXIT_NO_ANSWER, "cannot write the answer");
    return admin ? EXIT_OK : EXIT_NOT_ADMIN;
}

}  // namespace vexdir
