/*
 * Socket context for a build without one: available() is false, start() always fails with the
 * reason, and the remaining members do nothing or return null.
 */
#include "socket_context.h"

namespace vexdir {

bool SocketContext::available()
{
    return false;
}

SocketContext *SocketContext::start(int, const std::string &, int, std::string *why)
{
    *why = "this build of vexdir has no socket context (TLS and --async need one; build on Linux with hostkit)";
    return nullptr;
}

SocketContext::~SocketContext() = default;

async_glue *SocketContext::glue()
{
    return nullptr;
}

std::string SocketContext::last_tls_failure()
{
    return "";
}

GDisp *SocketContext::dispatcher()
{
    return nullptr;
}

void SocketContext::release(GDisp *)
{
}

// Reports idle at once, so a caller's wait never blocks.
bool SocketContext::wait_idle(GDisp *, int)
{
    return true;
}

}  // namespace vexdir
