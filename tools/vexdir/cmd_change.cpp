// auth and modify: a credential check as the messaging server makes it, and
// LDIF change records applied through the pool, stopping at the first one
// the directory refuses.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "commands.h"
#include "ldif.h"
#include "session.h"
#include "wire.h"

namespace vexdir {

namespace {

int apply(Session &session, const LdifChange &r)
{
    // The pool's records point into these; values keep their lengths, so
    // a value decoded from base64 may hold any byte.
    std::vector<std::vector<const char *>> values(r.changes.size());
    std::vector<std::vector<uint32_t>> lengths(r.changes.size());
    std::vector<lpool_mod> mods;
    for (size_t i = 0; i < r.changes.size(); ++i) {
        for (const auto &v : r.changes[i].values) {
            values[i].push_back(v.data());
            lengths[i].push_back(static_cast<uint32_t>(v.size()));
        }
        values[i].push_back(nullptr);
        mods.push_back({r.changes[i].op, r.changes[i].attr.c_str(), values[i].data(), lengths[i].data()});
    }
    mods.push_back({0, nullptr, nullptr, nullptr});
    lpool_actconf conf = session.actconf();
    int lderr = -1;
    if (r.type == "delete")
        lpool_delete(session.pool(), &lderr, nullptr, r.dn.c_str(), &conf, nullptr, nullptr, nullptr, nullptr);
    else if (r.type == "add")
        lpool_add(session.pool(), &lderr, nullptr, r.dn.c_str(), mods.data(), &conf, nullptr, nullptr, nullptr, nullptr);
    else
        lpool_modify(session.pool(), &lderr, nullptr, r.dn.c_str(), mods.data(), &conf, nullptr, nullptr, nullptr,
                     nullptr);
    return lderr;
}

// The pool reports a refused check as 89 by contract; the person asking
// wants the server's own answer, asked again over a connection of vexdir's
// own (plain LDAP; over TLS the pool's code is all there is).
std::string why_check_refused(const Settings &s, const std::string &password)
{
    std::string pool_says = std::string(lpool_errstr(nullptr, LPOOL_EPARAM)) + " (89)";
    if (s.tls)
        return pool_says + ": the server refused the check or the request was bad";
    WireResult r = wire_bind_first(s.hosts, s.port, s.connect_timeout, s.auth_dn, password);
    return r.code > 0 ? describe_wire(r) : pool_says;
}

}  // namespace

int run_auth(const Settings &s)
{
    // The password is the checked DN's, from the same sources as a bind
    // password; the pool itself needs no credentials for a check.
    Settings asking = s;
    asking.bind_dn = s.auth_dn;
    std::string password;
    std::string why = find_password(asking, &password);
    if (!why.empty())
        return report(EXIT_USAGE, why);
    Settings pool_settings = s;
    pool_settings.bind_dn.clear();
    int status = 0;
    auto session = Session::open(pool_settings, s.hosts, 0, &why, &status);
    if (!session)
        return report(status, why);
    int lderr = -1;
    lpool_auth(session->pool(), &lderr, nullptr, s.auth_dn.c_str(), password.c_str(), nullptr, nullptr, nullptr,
               nullptr);
    if (lderr == LPOOL_EPARAM)
        return report(EXIT_DIRECTORY, "auth failed for '" + s.auth_dn + "': " + why_check_refused(s, password));
    if (lderr != 0)
        return report(EXIT_DIRECTORY, "auth failed for '" + s.auth_dn + "': " + session->describe(lderr));
    std::printf("'%s': credentials accepted\n", s.auth_dn.c_str());
    return EXIT_OK;
}

int run_modify(const Settings &s)
{
    std::string text;
    if (!s.dump_file.empty() && s.dump_file != "-") {
        if (!read_whole_file(s.dump_file, &text))
            return report(EXIT_USAGE, "cannot read '" + s.dump_file + "': " + std::strerror(errno));
    } else {
        text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    }
    std::vector<LdifChange> records;
    std::string why = ldif_read_changes(text, s.add_default, &records);
    if (!why.empty())
        return report(EXIT_USAGE, why);
    int status = 0;
    auto session = Session::open(s, s.hosts, 0, &why, &status);
    if (!session)
        return report(status, why);
    for (const LdifChange &r : records) {
        int lderr = apply(*session, r);
        if (lderr != 0)
            return report(EXIT_DIRECTORY, "line " + std::to_string(r.line) + ": " + r.type + " of '" + r.dn +
                                              "' refused: " + session->describe(lderr));
        std::printf("%s '%s'\n", r.type == "add" ? "added" : r.type == "delete" ? "deleted" : "modified",
                    r.dn.c_str());
    }
    return EXIT_OK;
}

}  // namespace vexdir
