// Locks inside the library: taken by RAII guards, never by hand across early
// returns, and annotated for clang's thread-safety analysis (the clang build
// of scripts/test compiles the library with -Wthread-safety -Werror). Mark
// what a lock guards with VEX_GUARDED_BY and functions that expect it held
// with VEX_REQUIRES.
//
//   struct thing {
//       vex_mutex mu;
//       int count VEX_GUARDED_BY(mu);
//   };
//   void add(thing *t) { vex_guard<vex_mutex> hold(t->mu); ++t->count; }
#pragma once

#include "vexcore/p_thread.h"

#if defined(__clang__)
#define VEX_TSA(x) __attribute__((x))
#else
#define VEX_TSA(x)
#endif
#define VEX_CAPABILITY(name) VEX_TSA(capability(name))
#define VEX_SCOPED_CAPABILITY VEX_TSA(scoped_lockable)
#define VEX_GUARDED_BY(lock) VEX_TSA(guarded_by(lock))
#define VEX_PT_GUARDED_BY(lock) VEX_TSA(pt_guarded_by(lock))
#define VEX_REQUIRES(...) VEX_TSA(requires_capability(__VA_ARGS__))
#define VEX_ACQUIRE(...) VEX_TSA(acquire_capability(__VA_ARGS__))
#define VEX_RELEASE(...) VEX_TSA(release_capability(__VA_ARGS__))
#define VEX_EXCLUDES(...) VEX_TSA(locks_excluded(__VA_ARGS__))
// For the few functions whose locking the analysis cannot follow (a lock
// taken in one exported call and released in another).
#define VEX_NO_THREAD_SAFETY_ANALYSIS VEX_TSA(no_thread_safety_analysis)

// A recursive mutex of the threads layer as a capability, for a family's own
// records. Zero-filled storage is a usable mutex, so it needs no set-up.
class VEX_CAPABILITY("mutex") vex_mutex {
public:
    void lock() VEX_ACQUIRE() { p_thread_mutex_lock(&native_); }
    void unlock() VEX_RELEASE() { p_thread_mutex_unlock(&native_); }
    // For p_thread_cond_wait, which lets the mutex go and takes it again.
    p_thread_mutex_t *native() { return &native_; }
    // Gives the platform lock back (the mutex is fresh storage again).
    void destroy() { p_thread_mutex_destroy(&native_); }

private:
    p_thread_mutex_t native_{};
};

// Holds `lock` for its scope. unlock() and lock() let it go and take it again
// inside the scope (around a call that must not run under it).
template <class Lock>
class VEX_SCOPED_CAPABILITY vex_guard {
public:
    explicit vex_guard(Lock &lock) VEX_ACQUIRE(lock) : lock_(lock) { lock_.lock(); }
    ~vex_guard() VEX_RELEASE()
    {
        if (held_)
            lock_.unlock();
    }
    vex_guard(const vex_guard &) = delete;
    vex_guard &operator=(const vex_guard &) = delete;

    void unlock() VEX_RELEASE()
    {
        lock_.unlock();
        held_ = false;
    }
    void lock() VEX_ACQUIRE()
    {
        lock_.lock();
        held_ = true;
    }

private:
    Lock &lock_;
    bool held_ = true;
};

// A mutex that lives in a public C record (p_thread_rwlock_t's, for one),
// which cannot carry annotations: the same guard, seen by the analysis as a
// lock of its own.
class VEX_CAPABILITY("mutex") vex_mutex_ref {
public:
    explicit vex_mutex_ref(p_thread_mutex_t *mutex) : mutex_(mutex) {}
    void lock() VEX_ACQUIRE() { p_thread_mutex_lock(mutex_); }
    void unlock() VEX_RELEASE() { p_thread_mutex_unlock(mutex_); }

private:
    p_thread_mutex_t *mutex_;
};

