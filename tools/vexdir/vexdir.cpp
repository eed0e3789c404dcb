// vexdir: asks the directory what the messaging server would ask it,
// through the same connection pool. See `vexdir --help`.
#include <cstdio>
#include <string>

#include "bench_peer.h"
#include "commands.h"
#include "options.h"
#include "platform.h"
#include "session.h"
#include "socket_context.h"

using namespace vexdir;

namespace {

// Adds the command to the hint when one was parsed, so a search error reads "vexdir: <why> (try
// 'vexdir search --help')"; always returns EXIT_USAGE.
int usage_error(const Settings &s, const std::string &why)
{
    std::string cmd = s.command == Command::none ? "" : std::string(" ") + command_name(s.command);
    std::fprintf(stderr, "vexdir: %s (try 'vexdir%s --help')\n", why.c_str(), cmd.c_str());
    return EXIT_USAGE;
}

// What this build cannot do, said before anything is started.
std::string unsupported(const Settings &s)
{
    // Checked before any connection or thread starts, so an unsupported option fails as a usage
    // error rather than midway.
    if ((s.tls || s.async) && !SocketContext::available())
        return std::string(s.tls ? "--tls" : "--async") +
               " needs a socket context, which this build of vexdir lacks (it has one on Linux, through hostkit)";
    if (s.compare && !PeerConnection::available())
        return "--compare needs libldap, which this build of vexdir lacks (the Linux build has it)";
    // 16 is the in_flight default in Settings, so any other value given without --async is
    // refused.
    if (s.in_flight != 16 && !s.async)
        return "--in-flight goes with --async";
    return "";
}

}  // namespace

int main(int argc, char **argv)
{
    Settings s;
    std::string why = parse_command_line(argc, argv, &s);
    if (!why.empty())
        return usage_error(s, why);
    // Help is answered before the build checks, so it works even where an option it describes is
    // unsupported.
    if (s.help) {
        std::fputs(help_text(s.command).c_str(), stdout);
        return EXIT_OK;
    }
    why = unsupported(s);
    if (!why.empty())
        return usage_error(s, why);
    // Sockets must be started before any command opens a connection; a failure here counts as a
    // directory error, not a usage error.
    why = platform_init();
    if (!why.empty())
        return report(EXIT_DIRECTORY, why);
    switch (s.command) {
    case Command::search:
        return run_search(s);
    case Command::urlsearch:
        return run_urlsearch(s);
    case Command::dump:
        return run_dump(s);
    case Command::bench:
        return run_bench(s);
    case Command::auth:
        return run_auth(s);
    case Command::modify:
        return run_modify(s);
    case Command::domain:
    // domain and basedn share one runner; the command field tells it which lookup to make.
    case Command::basedn:
        return run_domain(s);
    case Command::domains:
        return run_domains(s);
    case Command::isadmin:
        return run_isadmin(s);
    case Command::certmap:
        return run_certmap(s);
    case Command::none:
        break;
    }
    // Reached only when the command stayed none.
    return usage_error(s, "no command given");
}
