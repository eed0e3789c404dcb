// A wait interrupted by a signal after its deadline passed: only POSIX
// delivers signals into a blocked select.
#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "loopback.h"
#include "vex_clock.h"
#include "vexcore/tsock.h"

namespace {

void on_signal(int) {}

// Whether thread `tid` of this process sleeps in the kernel: the reader
// below has nothing else to sleep in than its wait for data.
bool sleeping(pid_t tid)
{
    std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string stat;
    std::getline(f, stat);
    std::size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'S';
}

TEST(TsockWaitPosix, InterruptionAfterTheDeadlineIsATimeOut)
{
    struct sigaction quiet {};
    quiet.sa_handler = on_signal;  // no SA_RESTART: select returns EINTR
    sigemptyset(&quiet.sa_mask);
    struct sigaction previous {};
    ASSERT_EQ(sigaction(SIGUSR1, &quiet, &previous), 0);

    vextest::LoopbackListener listener;
    ASSERT_TRUE(listener.ok());
    int err = 99;
    intptr_t s = tsock_connectbyname("127.0.0.1", uint16_t(listener.port()), vex_clock_now() + 10, &err);
    ASSERT_NE(s, -1);
    vextest::Socket ours(s);
    vextest::Socket peer(listener.accept(5000));
    ASSERT_TRUE(peer.ok());

    std::atomic<pid_t> tid{0};
    std::atomic<bool> done{false};
    ptrdiff_t rc = 0;
    int read_errno = 0;
    std::thread reader([&] {
        tid = gettid();
        char buf[8];
        rc = tsock_read(s, buf, sizeof buf, vex_clock_now() + 3);
        read_errno = errno;
        done = true;
    });
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while ((tid == 0 || !sleeping(tid)) && std::chrono::steady_clock::now() < give_up)
        std::this_thread::yield();
    // The deadline passes while the reader waits; the signal interrupts it.
    vex_clock_advance(60);
    for (int i = 0; i < 300 && !done; ++i) {
        pthread_kill(reader.native_handle(), SIGUSR1);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    reader.join();
    vex_clock_advance(-60);
    sigaction(SIGUSR1, &previous, nullptr);

    EXPECT_EQ(rc, -1);
    EXPECT_EQ(read_errno, TSOCK_ERRNO_TIMEDOUT) << "not a time-out: " << read_errno;
}

}  // namespace
