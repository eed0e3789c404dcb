// Scoped holding of a library mutex, so that every early return gives the
// lock back.
#pragma once

#include "vexcore/p_thread.h"

class VexLock {
public:
    explicit VexLock(p_thread_mutex_t *m) : m_(m) { p_thread_mutex_lock(m_); }
    ~VexLock() { p_thread_mutex_unlock(m_); }
    VexLock(const VexLock &) = delete;
    VexLock &operator=(const VexLock &) = delete;

private:
    p_thread_mutex_t *m_;
};
