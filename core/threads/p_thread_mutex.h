// The mutex functions of both platforms, written once: the null checks, the
// initialised flag, and the exactly-once set-up that makes zero-filled
// storage a usable mutex. The platform file defines `p_thread_native_mutex`
// (static init, destroy, lock, unlock and trylock over its
// p_thread_lock_store) and then includes this file, which defines the
// exported functions over it: the fast path stays a flag test and one
// platform call. Included by the platform file alone.
#pragma once

#include <atomic>
#include <cstdint>

#include "p_thread_platform.h"

inline std::atomic<int> p_thread_mutex_setup_entry{0};

template <class Native>
struct p_thread_mutex_impl {
    static std::atomic_ref<uint32_t> flag(p_thread_mutex_t *mutex)
    {
        return std::atomic_ref<uint32_t>(mutex->initialized);
    }

    [[gnu::noinline]] static void first_use(p_thread_mutex_t *mutex)
    {
        p_thread_init_once(p_thread_mutex_setup_entry, mutex->initialized, 1,
                           [mutex] { Native::init(&mutex->lock); });
    }

    // The platform lock of a mutex about to be taken, set up on first use.
    static p_thread_lock_store *ready(p_thread_mutex_t *mutex)
    {
        if (__builtin_expect(flag(mutex).load(std::memory_order_acquire) == 0, 0))
            first_use(mutex);
        return &mutex->lock;
    }

    static int init(p_thread_mutex_t *mutex)
    {
        p_thread_init();
        if (!mutex)
            return 22;
        Native::init(&mutex->lock);
        flag(mutex).store(1, std::memory_order_release);
        return 0;
    }

    static int destroy(p_thread_mutex_t *mutex)
    {
        p_thread_init();
        if (!mutex)
            return 22;
        if (flag(mutex).load(std::memory_order_acquire) != 0)
            Native::destroy(&mutex->lock);
        // A destroyed mutex is fresh storage again rather than a trap.
        flag(mutex).store(0, std::memory_order_release);
        return 0;
    }

    static int lock(p_thread_mutex_t *mutex)
    {
        return __builtin_expect(!mutex, 0) ? 22 : Native::lock(ready(mutex));
    }

    // 1 for a thread that does not hold the mutex.
    static int unlock(p_thread_mutex_t *mutex)
    {
        if (__builtin_expect(!mutex, 0))
            return 22;
        if (__builtin_expect(flag(mutex).load(std::memory_order_acquire) == 0, 0))
            return 1;  // never locked by anyone
        return Native::unlock(&mutex->lock);
    }

    // 0 when the caller now holds the mutex, 16 when another thread does.
    static int trylock(p_thread_mutex_t *mutex)
    {
        return __builtin_expect(!mutex, 0) ? 22 : Native::trylock(ready(mutex));
    }
};

using p_thread_mutex_native_impl = p_thread_mutex_impl<p_thread_native_mutex>;

extern "C" int p_thread_mutex_init(p_thread_mutex_t *mutex, const void *)
{
    return p_thread_mutex_native_impl::init(mutex);
}
extern "C" int p_thread_mutex_destroy(p_thread_mutex_t *mutex) { return p_thread_mutex_native_impl::destroy(mutex); }
extern "C" int p_thread_mutex_lock(p_thread_mutex_t *mutex) { return p_thread_mutex_native_impl::lock(mutex); }
extern "C" int p_thread_mutex_unlock(p_thread_mutex_t *mutex) { return p_thread_mutex_native_impl::unlock(mutex); }
extern "C" int p_thread_mutex_trylock(p_thread_mutex_t *mutex) { return p_thread_mutex_native_impl::trylock(mutex); }
