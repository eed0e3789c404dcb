// Allocation through a memcx; a null context means the library's default.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "vexcore/memcx.h"

extern "C" memcx *vex_memcx_default(void);

// Test hooks (not exported): the default context fails its nth allocation or
// growth counted from this call (0: none fails), and reports how many it has
// counted since. Families allocate through vex_alloc/vex_realloc with a null
// context, rather than calling the run-time directly, so that these hooks
// reach every allocation the library makes.
extern "C" void vex_memory_fail_at(long n);
extern "C" long vex_memory_allocations(void);

inline memcx *vex_memcx_or_default(memcx *cx) { return cx ? cx : vex_memcx_default(); }

// Null on failure; the caller decides whether that is a result or a stop.
inline void *vex_alloc(memcx *cx, std::size_t size)
{
    memcx *m = vex_memcx_or_default(cx);
    return m->realloc(m, nullptr, size ? size : 1);
}

inline void *vex_realloc(memcx *cx, void *old, std::size_t size)
{
    memcx *m = vex_memcx_or_default(cx);
    return m->realloc(m, old, size);
}

inline void vex_free(memcx *cx, void *block)
{
    if (block) {
        memcx *m = vex_memcx_or_default(cx);
        m->realloc(m, block, 0);
    }
}

// Zero-filled room for n elements of `size`; null on failure or when the
// product does not fit.
inline void *vex_calloc(memcx *cx, std::size_t n, std::size_t size)
{
    if (size != 0 && n > SIZE_MAX / size)
        return nullptr;
    void *block = vex_alloc(cx, n * size);
    if (block)
        std::memset(block, 0, n * size);
    return block;
}
