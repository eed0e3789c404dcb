// Linux: whether another thread of this process is asleep in the kernel, for
// tests that must act while a call blocks (interrupt it, close under it) and
// have no handshake from inside that call.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace vextest {

inline bool thread_sleeps(pid_t tid)
{
    std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string stat;
    std::getline(f, stat);
    // The state follows the command name, which is in parentheses.
    std::size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'S';
}

// Waits (bounded) until thread `tid` sleeps; false when it never did.
inline bool wait_until_asleep(pid_t tid, std::chrono::milliseconds limit = std::chrono::seconds(5))
{
    auto until = std::chrono::steady_clock::now() + limit;
    while (!thread_sleeps(tid)) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::yield();
    }
    return true;
}

}  // namespace vextest
