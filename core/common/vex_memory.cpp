#include "vex_memory.h"

#include <atomic>
#include <cstdlib>

namespace {

// Test hook state: the allocation number (counted from the last arming) that
// fails, or 0 when none does. Atomic because the library allocates from any
// thread; a test arms it only while it alone drives the library.
std::atomic<long> allocations_seen{0};
std::atomic<long> fail_at{0};

bool injected_failure()
{
    long target = fail_at.load(std::memory_order_relaxed);
    if (target == 0)
        return false;
    return allocations_seen.fetch_add(1, std::memory_order_relaxed) + 1 == target;
}

void *default_realloc(memcx *, void *old, std::size_t size)
{
    if (size == 0) {
        std::free(old);
        return nullptr;
    }
    if (injected_failure())
        return nullptr;
    return std::realloc(old, size);
}

memcx default_context = {default_realloc, std::abort};

}  // namespace

extern "C" memcx *vex_memcx_default(void) { return &default_context; }

extern "C" void vex_memory_fail_at(long n)
{
    allocations_seen.store(0, std::memory_order_relaxed);
    fail_at.store(n, std::memory_order_relaxed);
}

extern "C" long vex_memory_allocations(void) { return allocations_seen.load(std::memory_order_relaxed); }
