// A wait interrupted by a signal after its deadline passed: only POSIX
// delivers signals into a blocked select.
#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

#include "loopback.h"
#include "thread_probe.h"
#include "vex_clock.h"
#include "vexcore/tsock.h"

namespace {

void on_signal(int) {}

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
    while (tid == 0)
        std::this_thread::yield();
    vextest::wait_until_asleep(tid, std::chrono::seconds(2));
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
