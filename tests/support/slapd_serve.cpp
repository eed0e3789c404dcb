// vex_slapd_serve STATE_DIR: starts the private slapd for programs that
// cannot start it themselves (the Windows tests under Wine), writes its
// plain port to STATE_DIR/port, its ldaps port to STATE_DIR/tls_port and its
// own process id to STATE_DIR/pid, and
// keeps it running until SIGTERM or SIGINT. The server dies with this
// program whatever ends it.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "slapd_fixture.h"

namespace {
volatile sig_atomic_t stop_requested = 0;
void request_stop(int) { stop_requested = 1; }
}  // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s STATE_DIR\n", argv[0]);
        return 2;
    }
    std::string state = argv[1];
    struct sigaction sa {};
    sa.sa_handler = request_stop;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    std::string why;
    auto dir = vextest::Slapd::start({}, &why);
    if (!dir) {
        std::fprintf(stderr, "vex_slapd_serve: %s\n", why.c_str());
        return 1;
    }
    // The port file appears whole: written aside, then renamed.
    {
        std::ofstream(state + "/pid.tmp") << getpid() << "\n";
        std::ofstream(state + "/tls_port") << dir->tls_port() << "\n";
        std::ofstream(state + "/port.tmp") << dir->port() << "\n";
    }
    std::rename((state + "/pid.tmp").c_str(), (state + "/pid").c_str());
    std::rename((state + "/port.tmp").c_str(), (state + "/port").c_str());
    // Blocked while the flag is tested, so a signal that comes between the
    // test and the wait is not lost (pause() alone would sleep through it).
    sigset_t stops, old;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGINT);
    sigprocmask(SIG_BLOCK, &stops, &old);
    while (!stop_requested)
        sigsuspend(&old);
    return 0;  // the fixture's destructor stops the server
}
