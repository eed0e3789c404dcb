#include <winsock2.h>
#include <windows.h>

#include "watch_test_sys.h"

namespace watchtest {

void start_sockets()
{
    static bool started = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    (void)started;
}

long open_handles()
{
    DWORD count = 0;
    GetProcessHandleCount(GetCurrentProcess(), &count);
    return static_cast<long>(count);
}

// A started process is no child to wait for here: what it could leave
// behind are its handles, which open_handles counts.
bool child_left() { return false; }

void ignore_ended_children(bool) {}

}  // namespace watchtest
