// The threads layer over Linux: recursive futex locks, one semaphore per
// waiter, thread_local words.
#include <pthread.h>
#include <sched.h>
#include <linux/futex.h>
#include <semaphore.h>
#include <sys/single_threaded.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <new>

#include "p_thread_platform.h"
#include "vex_memory.h"

static_assert(sizeof(pthread_mutex_t) <= sizeof(p_thread_lock_store), "pthread_mutex_t does not fit");
static_assert(alignof(pthread_mutex_t) <= alignof(p_thread_lock_store), "pthread_mutex_t alignment");

namespace {

pthread_mutex_t *native(p_thread_lock_store *store) { return reinterpret_cast<pthread_mutex_t *>(store->u.bytes); }

// The mutex's platform half: a recursive lock of our own over a futex. It does
// what glibc's recursive mutex does on every lock (owner test, depth count,
// one compare-and-swap) minus its type dispatch and the second call, and it
// skips the atomic instructions while the process has a single thread, as
// glibc does: no other thread can be looking, and creating one publishes
// every plain store made before it.
struct recursive_futex {
    uint32_t word;    // 0 free, 1 held, 2 held and a thread may sleep on it
    uint32_t depth;   // the holder's lock count; touched by the holder only
    uintptr_t owner;  // the holder's thread pointer, 0 when free
};
static_assert(sizeof(recursive_futex) <= sizeof(p_thread_lock_store), "recursive_futex does not fit");

recursive_futex *futex_lock(p_thread_lock_store *store) { return reinterpret_cast<recursive_futex *>(store->u.bytes); }

// Unique among live threads and one instruction to read.
uintptr_t self_id() { return reinterpret_cast<uintptr_t>(__builtin_thread_pointer()); }

long futex(uint32_t *word, int op, uint32_t value)
{
    return syscall(SYS_futex, word, op, value, nullptr, nullptr, 0);
}

struct p_thread_native_mutex {
    // True when the caller already holds the mutex, now once more.
    static bool enter_again(recursive_futex *m, uintptr_t self)
    {
        if (std::atomic_ref<uintptr_t>(m->owner).load(std::memory_order_relaxed) != self)
            return false;
        ++m->depth;
        return true;
    }
    // The caller has just taken the word.
    static void own(recursive_futex *m, uintptr_t self)
    {
        std::atomic_ref<uintptr_t>(m->owner).store(self, std::memory_order_relaxed);
        m->depth = 1;
    }

    static void init(p_thread_lock_store *lock) { *futex_lock(lock) = recursive_futex{}; }
    static void destroy(p_thread_lock_store *) {}

    static int lock(p_thread_lock_store *store)
    {
        recursive_futex *m = futex_lock(store);
        uintptr_t self = self_id();
        if (enter_again(m, self))
            return 0;
        std::atomic_ref<uint32_t> word(m->word);
        if (__libc_single_threaded && word.load(std::memory_order_relaxed) == 0) {
            word.store(1, std::memory_order_relaxed);
        } else {
            uint32_t expected = 0;
            if (!word.compare_exchange_strong(expected, 1, std::memory_order_acquire, std::memory_order_relaxed))
                contend(&m->word);
        }
        own(m, self);
        return 0;
    }

    // A recursive pthread mutex refuses a thread that does not hold it with
    // EPERM, which is 1; so does this one.
    static int unlock(p_thread_lock_store *store)
    {
        recursive_futex *m = futex_lock(store);
        std::atomic_ref<uintptr_t> owner(m->owner);
        if (owner.load(std::memory_order_relaxed) != self_id())
            return 1;
        if (--m->depth != 0)
            return 0;
        owner.store(0, std::memory_order_relaxed);
        std::atomic_ref<uint32_t> word(m->word);
        // 2 means a sleeper (or one that was, before the process went back
        // to one thread): that case always takes the waking path.
        if (__libc_single_threaded && word.load(std::memory_order_relaxed) == 1) {
            word.store(0, std::memory_order_relaxed);
            return 0;
        }
        if (word.exchange(0, std::memory_order_release) == 2)
            futex(&m->word, FUTEX_WAKE_PRIVATE, 1);
        return 0;
    }

    static int trylock(p_thread_lock_store *store)
    {
        recursive_futex *m = futex_lock(store);
        uintptr_t self = self_id();
        if (enter_again(m, self))
            return 0;
        uint32_t expected = 0;
        if (!std::atomic_ref<uint32_t>(m->word).compare_exchange_strong(expected, 1, std::memory_order_acquire,
                                                                        std::memory_order_relaxed))
            return 16;
        own(m, self);
        return 0;
    }

    // Marks the lock as slept on (2) and sleeps until an exchange finds it
    // free; the unlock that sees 2 wakes one sleeper.
    // No spin first: a waiter woken from a condition variable finds its
    // signaller still holding the mutex, and spinning there only delays it.
    [[gnu::noinline]] static void contend(uint32_t *address)
    {
        std::atomic_ref<uint32_t> word(*address);
        while (word.exchange(2, std::memory_order_acquire) != 0)
            futex(address, FUTEX_WAIT_PRIVATE, 2);
    }
};
static_assert(EPERM == 1);

thread_local uintptr_t tls_words[p_thread_plat::TLS_WORDS];

struct thread_gate {
    sem_t go;
    void *start_record;
};

void *thread_main(void *gate_ptr)
{
    auto *gate = static_cast<thread_gate *>(gate_ptr);
    while (sem_wait(&gate->go) != 0) {
    }
    void *rec = gate->start_record;
    sem_destroy(&gate->go);
    vex_free(nullptr, gate);
    p_thread_run(rec);
    return nullptr;
}

}  // namespace

// ---- mutexes ----

#include "p_thread_mutex.h"

namespace p_thread_plat {

// Internal locks guard a few pointer moves: spinning briefly before sleeping
// beats a futex round trip when two threads meet there.
void lock_init(p_thread_lock_store *lock)
{
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
    pthread_mutex_init(native(lock), &attr);
    pthread_mutexattr_destroy(&attr);
}
void lock_destroy(p_thread_lock_store *lock) { pthread_mutex_destroy(native(lock)); }
void lock_enter(p_thread_lock_store *lock) { pthread_mutex_lock(native(lock)); }
void lock_leave(p_thread_lock_store *lock) { pthread_mutex_unlock(native(lock)); }

// Only one set is ever outstanding per wait (the signaller takes the record
// out of the queue), so a semaphore is an event whose reset drains it.
struct event {
    sem_t sem;
};

event *event_create()
{
    auto *ev = static_cast<event *>(vex_alloc(nullptr, sizeof(event)));
    if (ev && sem_init(&ev->sem, 0, 0) != 0) {
        vex_free(nullptr, ev);
        ev = nullptr;
    }
    return ev;
}

void event_destroy(event *ev)
{
    sem_destroy(&ev->sem);
    vex_free(nullptr, ev);
}

void event_set(event *ev) { sem_post(&ev->sem); }

void event_reset(event *ev)
{
    while (sem_trywait(&ev->sem) == 0) {
    }
}

bool event_wait(event *ev, int64_t ms)
{
    if (ms < 0) {
        while (sem_wait(&ev->sem) != 0) {
            if (errno != EINTR)
                return false;
        }
        return true;
    }
    // sem_timedwait takes calendar time, like the deadlines it serves.
    timespec until{};
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += static_cast<time_t>(ms / 1000);
    until.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    if (until.tv_nsec >= 1000000000L) {
        until.tv_sec += 1;
        until.tv_nsec -= 1000000000L;
    }
    for (;;) {
        if (sem_timedwait(&ev->sem, &until) == 0)
            return true;
        if (errno != EINTR)
            return false;
    }
}

void tls_setup() {}
uintptr_t tls_get(tls_word word) { return tls_words[word]; }
void tls_set(tls_word word, uintptr_t value) { tls_words[word] = value; }

bool thread_start(uintptr_t *handle, size_t stack_size, bool, int, bool detached, void *start_record)
{
    // Linux's default scheduler has no relative thread priorities; the
    // attribute's priority is kept but has no effect here.
    auto *gate = static_cast<thread_gate *>(vex_alloc(nullptr, sizeof(thread_gate)));
    if (!gate)
        return false;
    if (sem_init(&gate->go, 0, 0) != 0) {
        vex_free(nullptr, gate);
        return false;
    }
    gate->start_record = start_record;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    if (stack_size != 0)
        pthread_attr_setstacksize(&attr, stack_size);
    if (detached)
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    int rc = pthread_create(&thread, &attr, thread_main, gate);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        sem_destroy(&gate->go);
        vex_free(nullptr, gate);
        return false;
    }
    *handle = detached ? 0 : static_cast<uintptr_t>(thread);
    sem_post(&gate->go);
    return true;
}

void thread_join(uintptr_t handle) { pthread_join(static_cast<pthread_t>(handle), nullptr); }

void thread_release(uintptr_t handle) { pthread_detach(static_cast<pthread_t>(handle)); }

void thread_exit(void *value) { pthread_exit(value); }

void yield() { sched_yield(); }

void sleep_ms(uint64_t ms)
{
    timespec left{};
    uint64_t max_sec = static_cast<uint64_t>(INT32_MAX);
    left.tv_sec = static_cast<time_t>(ms / 1000 > max_sec ? max_sec : ms / 1000);
    left.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

}  // namespace p_thread_plat
