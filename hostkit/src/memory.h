// Where hostkit's own records come from: the context given to
// hostkit_set_memcx, or the run-time allocator. Asio's and the standard
// library's objects inside them are not counted here.
#pragma once

#include <cstddef>
#include <new>
#include <utility>

namespace hostkit {

void *mem_alloc(std::size_t size);  // null on failure
void mem_free(void *block);         // null is ignored

template <class T, class... Args>
T *mem_new(Args &&...args)
{
    void *room = mem_alloc(sizeof(T));
    return room ? new (room) T{std::forward<Args>(args)...} : nullptr;
}

template <class T>
void mem_delete(T *object)
{
    if (object) {
        object->~T();
        mem_free(object);
    }
}

}  // namespace hostkit
