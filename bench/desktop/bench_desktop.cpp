// The tray indicator through the real JVM over the Linux stand-in:
//  - first icon: nativeEnable to the icon in the notification area, with the
//    user-interface thread started for it (cold) and already running (warm);
//  - click to callback: the icon's mouse message posted to the Java method
//    running, against the bare peer of a native thread, already attached and
//    woken by a condition variable, calling the same Java method;
//  - an idle wait's CPU: the calling thread's CPU time over a 1-second
//    nativeIsIdle (it must sleep, not poll).
// Rounds of ours and the peer are interleaved; only ratios from one run mean
// anything.
#include <jni.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kor_standin.h"

namespace {

using clock_type = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::mutex g_lock;
std::condition_variable g_arrived;
std::uint64_t g_arrivals;
clock_type::time_point g_last;

void JNICALL arrived(JNIEnv *, jclass, jint)
{
    auto now = clock_type::now();
    std::lock_guard<std::mutex> guard(g_lock);
    g_last = now;
    ++g_arrivals;
    g_arrived.notify_all();
}

[[noreturn]] void fail(const char *what)
{
    std::fprintf(stderr, "bench_desktop: %s\n", what);
    std::exit(1);
}

std::string own_directory()
{
    char path[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    std::string s(path, n > 0 ? static_cast<std::size_t>(n) : 0);
    return s.substr(0, s.find_last_of('/'));
}

JavaVM *create_vm(JNIEnv **env)
{
    std::string classpath = std::string("-Djava.class.path=") + BENCH_CLASSES;
    std::string libpath = "-Djava.library.path=" + own_directory();
    JavaVMOption options[] = {{const_cast<char *>(classpath.c_str()), nullptr},
                              {const_cast<char *>(libpath.c_str()), nullptr}};
    JavaVMInitArgs args{JNI_VERSION_1_8, 2, options, JNI_FALSE};
    JavaVM *vm = nullptr;
    if (JNI_CreateJavaVM(&vm, reinterpret_cast<void **>(env), &args) != JNI_OK)
        fail("the Java VM did not start");
    return vm;
}

// Arrival latency of one posted event: waits for the next callback.
double await_arrival(std::uint64_t before, clock_type::time_point start)
{
    std::unique_lock<std::mutex> guard(g_lock);
    if (!g_arrived.wait_for(guard, 10s, [&] { return g_arrivals > before; }))
        fail("a callback did not arrive");
    return std::chrono::duration<double, std::micro>(g_last - start).count();
}

std::uint64_t arrivals()
{
    std::lock_guard<std::mutex> guard(g_lock);
    return g_arrivals;
}

struct summary {
    double p50, p99;
};

summary summarize(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 99 / 100)]};
}

// The peer: a native thread attached to the VM, woken to call the same Java method.
class DirectCaller {
public:
    DirectCaller(JavaVM *vm, jobject target, jmethodID method) : thread_([=, this] { run(vm, target, method); }) {}
    ~DirectCaller()
    {
        {
            std::lock_guard<std::mutex> guard(lock_);
            stop_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    void go()
    {
        std::lock_guard<std::mutex> guard(lock_);
        ++requests_;
        wake_.notify_all();
    }

private:
    void run(JavaVM *vm, jobject target, jmethodID method)
    {
        JNIEnv *env = nullptr;
        vm->AttachCurrentThreadAsDaemon(reinterpret_cast<void **>(&env), nullptr);
        std::uint64_t done = 0;
        std::unique_lock<std::mutex> guard(lock_);
        for (;;) {
            wake_.wait(guard, [&] { return stop_ || requests_ > done; });
            if (stop_)
                break;
            ++done;
            guard.unlock();
            env->CallVoidMethod(target, method, 0);
            guard.lock();
        }
        guard.unlock();
        vm->DetachCurrentThread();
    }
    std::mutex lock_;
    std::condition_variable wake_;
    std::uint64_t requests_ = 0;
    bool stop_ = false;
    std::thread thread_;
};

double thread_cpu_us()
{
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
}

}  // namespace

int main()
{
    JNIEnv *env = nullptr;
    JavaVM *vm = create_vm(&env);
    jclass cls = env->FindClass("com/quentor/im/client/jni/BenchIndicator");
    if (!cls)
        fail("no BenchIndicator class");
    JNINativeMethod natives[] = {{const_cast<char *>("arrived"), const_cast<char *>("(I)V"),
                                  reinterpret_cast<void *>(arrived)}};
    env->RegisterNatives(cls, natives, 1);
    jmethodID init = env->GetMethodID(cls, "<init>", "()V");
    jmethodID enable_m = env->GetMethodID(cls, "nativeEnable", "(ILjava/lang/String;)V");
    jmethodID disable_m = env->GetMethodID(cls, "nativeDisable", "()V");
    jmethodID pressed_m = env->GetMethodID(cls, "fireMousePressed", "(I)V");
    jobject main_obj = env->NewGlobalRef(env->NewObject(cls, init));
    jobject other = env->NewGlobalRef(env->NewObject(cls, init));
    jstring tip = env->NewStringUTF("bench");
    auto enable = [&](jobject o, jint image) { env->CallVoidMethod(o, enable_m, image, tip); };
    auto disable = [&](jobject o) { env->CallVoidMethod(o, disable_m); };

    // First icon, cold: each round starts the user-interface thread.
    constexpr int icon_rounds = 200;
    std::vector<double> cold, warm;
    for (int i = 0; i < icon_rounds; ++i) {
        auto t0 = clock_type::now();
        enable(main_obj, 7);
        if (!kor_standin::wait_icon(7, true, 10s))
            fail("no icon");
        cold.push_back(std::chrono::duration<double, std::micro>(clock_type::now() - t0).count());
        disable(main_obj);
        if (!kor_standin::wait_no_ui(10s))
            fail("the thread did not end");
    }
    // Warm: another indicator keeps the thread running.
    enable(other, 1);
    kor_standin::wait_icon(1, true, 10s);
    for (int i = 0; i < icon_rounds; ++i) {
        auto t0 = clock_type::now();
        enable(main_obj, 7);
        if (!kor_standin::wait_icon(7, true, 10s))
            fail("no icon");
        warm.push_back(std::chrono::duration<double, std::micro>(clock_type::now() - t0).count());
        disable(main_obj);
        kor_standin::wait_icon(7, false, 10s);
    }

    // Click to callback against the direct caller, in interleaved blocks.
    enable(main_obj, 7);
    kor_standin::wait_icon(7, true, 10s);
    std::vector<double> ours, peer;
    {
        DirectCaller direct(vm, main_obj, pressed_m);
        for (int block = 0; block < 20; ++block) {
            for (int i = 0; i < 100; ++i) {
                std::uint64_t before = arrivals();
                auto t0 = clock_type::now();
                kor_standin::click(7, 0x201, 0, 0);
                ours.push_back(await_arrival(before, t0));
            }
            for (int i = 0; i < 100; ++i) {
                std::uint64_t before = arrivals();
                auto t0 = clock_type::now();
                direct.go();
                peer.push_back(await_arrival(before, t0));
            }
        }
    }
    disable(main_obj);
    disable(other);
    kor_standin::wait_no_ui(10s);

    // An idle wait of one interval, the cursor still: CPU of the waiting thread.
    jclass link = env->FindClass("com/quentor/im/client/jni/JNILink");
    jmethodID is_idle = env->GetStaticMethodID(link, "nativeIsIdle", "(I)I");
    jmethodID is_active = env->GetStaticMethodID(link, "nativeIsActive", "()I");
    double cpu = 0, wall = 0;
    {
        double c0 = thread_cpu_us();
        auto t0 = clock_type::now();
        env->CallStaticIntMethod(link, is_idle, 1);
        wall = std::chrono::duration<double, std::micro>(clock_type::now() - t0).count();
        cpu = thread_cpu_us() - c0;
    }
    // And the activity wait, ended by a move after one 10-second check.
    std::thread mover([] {
        while (kor_standin::sleepers() == 0)
            std::this_thread::sleep_for(1ms);
        kor_standin::set_cursor(5, 5);
    });
    double active_cpu = 0, active_wall = 0;
    {
        double c0 = thread_cpu_us();
        auto t0 = clock_type::now();
        env->CallStaticIntMethod(link, is_active);
        active_wall = std::chrono::duration<double, std::micro>(clock_type::now() - t0).count();
        active_cpu = thread_cpu_us() - c0;
    }
    mover.join();

    summary c = summarize(cold), w = summarize(warm), o = summarize(ours), p = summarize(peer);
    std::printf("first icon after enable, thread started (%d rounds): p50 %.1f us  p99 %.1f us\n", icon_rounds, c.p50,
                c.p99);
    std::printf("first icon after enable, thread running (%d rounds): p50 %.1f us  p99 %.1f us\n", icon_rounds, w.p50,
                w.p99);
    std::printf("click to callback (%zu): p50 %.1f us  p99 %.1f us\n", ours.size(), o.p50, o.p99);
    std::printf("peer, woken native thread calling Java (%zu): p50 %.1f us  p99 %.1f us\n", peer.size(), p.p50, p.p99);
    std::printf("ratio ours/peer: p50 %.2fx  p99 %.2fx\n", o.p50 / p.p50, o.p99 / p.p99);
    std::printf("idle wait of 1 s: %.0f us CPU over %.0f ms (%.4f%% of one core)\n", cpu, wall / 1000,
                100 * cpu / wall);
    std::printf("activity wait (one 10 s check): %.0f us CPU over %.0f ms (%.4f%% of one core)\n", active_cpu,
                active_wall / 1000, 100 * active_cpu / active_wall);
    return 0;
}
