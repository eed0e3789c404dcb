#include "hostkit/hostkit.h"
#include "socket_context.h"

namespace vexdir {

bool SocketContext::available()
{
    return true;
}

SocketContext *SocketContext::start(int threads, const std::string &ca_file, std::string *why)
{
    hostkit_engine_config config{};
    config.threads = threads;
    config.ca_file = ca_file.empty() ? nullptr : ca_file.c_str();
    async_engine *engine = hostkit_engine_new(&config);
    if (!engine) {
        *why = ca_file.empty() ? "the socket context did not start"
                               : "the socket context did not start (is '" + ca_file + "' a readable PEM file?)";
        return nullptr;
    }
    auto *cx = new SocketContext;
    cx->engine_ = engine;
    return cx;
}

SocketContext::~SocketContext()
{
    hostkit_engine_destroy(engine_);
}

async_glue *SocketContext::glue()
{
    // The pool only reads the table; the setter takes it non-const.
    return const_cast<async_glue *>(hostkit_glue());
}

GDisp *SocketContext::dispatcher()
{
    return hostkit_dispatcher_new(engine_);
}

void SocketContext::release(GDisp *disp)
{
    hostkit_dispatcher_release(disp);
}

bool SocketContext::wait_idle(GDisp *disp, int ms)
{
    return hostkit_dispatcher_wait(disp, ms) == 0;
}

}  // namespace vexdir
