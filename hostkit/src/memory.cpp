/*
 * Sends hostkit's allocations and frees through the realloc callback of the context set by
 * hostkit_set_memcx, or through malloc and free while none is set.
 */
#include "memory.h"

#include <atomic>
#include <cstdlib>

#include "hostkit/hostkit.h"

namespace {
std::atomic<memcx *> g_memcx{nullptr};
}  // namespace

extern "C" void hostkit_set_memcx(memcx *cx) { g_memcx.store(cx, std::memory_order_release); }

namespace hostkit {

void *mem_alloc(std::size_t size)
{
    memcx *cx = g_memcx.load(std::memory_order_acquire);
    // A zero-byte request becomes one byte, so that null keeps meaning failure.
    if (size == 0)
        size = 1;
    return cx ? cx->realloc(cx, nullptr, size) : std::malloc(size);
}

void mem_free(void *block)
{
    if (!block)
        return;
    memcx *cx = g_memcx.load(std::memory_order_acquire);
    if (cx)
        cx->realloc(cx, block, 0);
    else
        std::free(block);
}

}  // namespace hostkit
