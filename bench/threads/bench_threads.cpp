// The threads layer against glibc's pthreads, interleaved round by round in
// one run (the machine drifts; only ratios from the same run mean anything):
//  - uncontended lock+unlock: p_thread_mutex_t (zero storage, initialised on
//    first use) against a recursive pthread mutex, first while the process
//    has created no thread (glibc then skips its atomic instructions), then
//    again after it has;
//  - two-thread ping-pong round trip over one mutex and condition variable;
//  - signal-to-wake latency, median and p90.
// Each round times both sides back to back, alternating which goes first,
// and takes the ratio ours / peer within the round; the summary prints the
// median ratio with its range. `--quick` runs fewer, shorter rounds.
#include <pthread.h>
#include <sys/single_threaded.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "../common/bench_report.h"
#include "vexcore/p_thread.h"

namespace {

using clock_type = std::chrono::steady_clock;

struct PeerSync {
    pthread_mutex_t m;
    pthread_cond_t c;
    PeerSync()
    {
        pthread_mutex_init(&m, nullptr);
        pthread_cond_init(&c, nullptr);
    }
    ~PeerSync()
    {
        pthread_cond_destroy(&c);
        pthread_mutex_destroy(&m);
    }
    void lock() { pthread_mutex_lock(&m); }
    void unlock() { pthread_mutex_unlock(&m); }
    void wait() { pthread_cond_wait(&c, &m); }
    void signal() { pthread_cond_signal(&c); }
};

struct OurSync {
    p_thread_mutex_t m{};
    p_thread_cond_t c{};
    ~OurSync()
    {
        p_thread_cond_destroy(&c);
        p_thread_mutex_destroy(&m);
    }
    void lock() { p_thread_mutex_lock(&m); }
    void unlock() { p_thread_mutex_unlock(&m); }
    void wait() { p_thread_cond_wait(&c, &m); }
    void signal() { p_thread_cond_signal(&c); }
};

double thread_cpu_ns()
{
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e9 + ts.tv_nsec;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// ---- uncontended lock + unlock, ns per pair (thread CPU time: steadier than
// wall time on a shared machine) ----

double mutex_peer(long n)
{
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_t m;
    pthread_mutex_init(&m, &attr);
    double start = thread_cpu_ns();
    for (long i = 0; i < n; ++i) {
        pthread_mutex_lock(&m);
        asm volatile("" ::: "memory");
        pthread_mutex_unlock(&m);
    }
    double ns = (thread_cpu_ns() - start) / n;
    pthread_mutex_destroy(&m);
    pthread_mutexattr_destroy(&attr);
    return ns;
}

double mutex_ours(long n)
{
    static p_thread_mutex_t m;  // zero storage: the lazy check is on every lock
    double start = thread_cpu_ns();
    for (long i = 0; i < n; ++i) {
        p_thread_mutex_lock(&m);
        asm volatile("" ::: "memory");
        p_thread_mutex_unlock(&m);
    }
    return (thread_cpu_ns() - start) / n;
}

// ---- ping-pong: one round trip = two hand-offs, ns (wall) ----

template <class Sync>
double ping_pong(int trips)
{
    Sync s;
    int turn = 0;  // 0: main's move, 1: partner's move, 2: stop
    std::thread partner([&] {
        s.lock();
        for (;;) {
            while (turn == 0)
                s.wait();
            if (turn == 2)
                break;
            turn = 0;
            s.signal();
        }
        s.unlock();
    });
    auto start = clock_type::now();
    for (int i = 0; i < trips; ++i) {
        s.lock();
        turn = 1;
        s.signal();
        while (turn == 1)
            s.wait();
        s.unlock();
    }
    double ns = std::chrono::duration<double, std::nano>(clock_type::now() - start).count() / trips;
    s.lock();
    turn = 2;
    s.signal();
    s.unlock();
    partner.join();
    return ns;
}

// ---- signal-to-wake latency: the sorted samples, us ----

template <class Sync>
std::vector<double> wake_latency(int samples)
{
    std::vector<double> us;
    us.reserve(samples);
    Sync s;
    bool waiting = false;
    int seq = 0;
    clock_type::time_point signalled;
    std::thread waiter([&] {
        s.lock();
        for (int seen = 0; seen < samples; ++seen) {
            waiting = true;
            while (seq == seen)
                s.wait();
            auto woke = clock_type::now();
            us.push_back(std::chrono::duration<double, std::micro>(woke - signalled).count());
        }
        s.unlock();
    });
    for (int i = 0; i < samples; ++i) {
        s.lock();
        while (!waiting) {
            s.unlock();
            std::this_thread::yield();
            s.lock();
        }
        waiting = false;
        ++seq;
        signalled = clock_type::now();
        s.signal();
        s.unlock();
    }
    waiter.join();
    std::sort(us.begin(), us.end());
    return us;
}

struct Measure {
    std::vector<double> ours, peer, ratios;
    void add(double o, double p)
    {
        ours.push_back(o);
        peer.push_back(p);
        ratios.push_back(o / p);
    }
};

// Runs `rounds` rounds of ours and the peer back to back, alternating which
// goes first.
template <class Run>
Measure interleave(int rounds, Run run)
{
    Measure m;
    for (int r = 0; r < rounds; ++r) {
        double o, p;
        if (r % 2) {
            p = run(false);
            o = run(true);
        } else {
            o = run(true);
            p = run(false);
        }
        m.add(o, p);
    }
    return m;
}

void print(const char *what, const char *unit, const Measure &m)
{
    std::vector<double> r = m.ratios;
    std::sort(r.begin(), r.end());
    std::printf("%-44s peer %9.2f %s  ours %9.2f %s  ours/peer median %.3f  (range %.3f-%.3f, %zu rounds)\n", what,
                median(m.peer), unit, median(m.ours), unit, median(m.ratios), r.front(), r.back(), r.size());
}

}  // namespace

int main(int argc, char **argv)
{
    bool quick = bench::quick(argc, argv);
    int rounds = quick ? 5 : 11;
    long pairs = quick ? 2000000 : 10000000;
    int trips = quick ? 5000 : 20000;
    int samples = quick ? 1000 : 4000;

    std::printf("peer = glibc pthreads; %d rounds, ours and peer back to back, alternating which goes first\n",
                rounds);
    // Before any thread exists: glibc's recursive mutex skips its atomic
    // instructions while the process has a single thread.
    bool single = __libc_single_threaded;
    mutex_ours(pairs / 10), mutex_peer(pairs / 10);  // warm up (and the first-use set-up)
    Measure single_mutex = interleave(rounds, [&](bool ours) { return ours ? mutex_ours(pairs) : mutex_peer(pairs); });
    print(single ? "mutex lock+unlock, no thread created yet" : "mutex lock+unlock (NOT single-threaded)", "ns",
          single_mutex);
    bench::emit("threads.mutex_single", "mutex lock+unlock, process with no thread created", "ns",
                "ours/peer time", single_mutex.ours, single_mutex.peer, single_mutex.ratios);

    std::thread([] {}).join();
    Measure threaded_mutex = interleave(rounds, [&](bool ours) { return ours ? mutex_ours(pairs) : mutex_peer(pairs); });
    print("mutex lock+unlock, after a thread was created", "ns", threaded_mutex);
    bench::emit("threads.mutex_threaded", "mutex lock+unlock, after a thread was created", "ns", "ours/peer time",
                threaded_mutex.ours, threaded_mutex.peer, threaded_mutex.ratios);

    Measure pingpong = interleave(
        rounds, [&](bool ours) { return ours ? ping_pong<OurSync>(trips) : ping_pong<PeerSync>(trips); });
    print("condition ping-pong round trip", "ns", pingpong);
    bench::emit("threads.ping_pong", "condition variable ping-pong round trip", "ns", "ours/peer time",
                pingpong.ours, pingpong.peer, pingpong.ratios);

    Measure wake_median, wake_p90;
    for (int r = 0; r < rounds; ++r) {
        std::vector<double> o, p;
        if (r % 2) {
            p = wake_latency<PeerSync>(samples);
            o = wake_latency<OurSync>(samples);
        } else {
            o = wake_latency<OurSync>(samples);
            p = wake_latency<PeerSync>(samples);
        }
        wake_median.add(o[o.size() / 2], p[p.size() / 2]);
        wake_p90.add(o[o.size() * 9 / 10], p[p.size() * 9 / 10]);
    }
    print("signal-to-wake latency, median", "us", wake_median);
    print("signal-to-wake latency, p90", "us", wake_p90);
    bench::emit("threads.wake_median", "signal-to-wake latency, median", "us", "ours/peer time", wake_median.ours,
                wake_median.peer, wake_median.ratios);
    bench::emit("threads.wake_p90", "signal-to-wake latency, p90", "us", "ours/peer time", wake_p90.ours,
                wake_p90.peer, wake_p90.ratios);
    return 0;
}
