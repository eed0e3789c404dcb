/*
 * Stands in for libldap in builds without it: --compare fails at open with a message saying so.
 */
#include "bench_peer.h"

namespace vexdir {

bool PeerConnection::available()
{
    return false;
}

struct PeerConnection::Impl {};

// run_bench stops with this reason, so search, start and finish are never reached.
PeerConnection *PeerConnection::open(const PeerSearch &, std::string *why)
{
    *why = "this build of vexdir has no libldap to compare with (--compare needs the Linux build)";
    return nullptr;
}

PeerConnection::~PeerConnection() = default;

bool PeerConnection::search()
{
    return false;
}

int PeerConnection::start()
{
    return -1;
}

int PeerConnection::finish(int *)
{
    return -1;
}

}  // namespace vexdir
