// The socket calls of hostkit's streams, with the platform halves in
// sock_posix.cpp and sock_win32.cpp. Error numbers are the platform's own:
// errno values on POSIX, Winsock's (WSAE...) on Windows.
#pragma once

#include <cstdint>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <sys/socket.h>
#endif

namespace hostkit {

#ifdef _WIN32
using sock_t = SOCKET;
constexpr sock_t kNoSock = INVALID_SOCKET;
#else
using sock_t = int;
constexpr sock_t kNoSock = -1;
#endif

// The numbers hostkit itself records for a time-out and for a socket that
// vanished; the platform's own values.
extern const int kErrTimedOut;
extern const int kErrBadSocket;

enum { kWouldBlock = -1, kFailed = -2 };

// The socket that slot 17 was given, when it is a stream socket.
sock_t sock_from_int(int sock);
bool sock_is_stream(sock_t s);
// The address family of a socket, or -1.
int sock_family(sock_t s);
void sock_set_nonblocking(sock_t s);
// One non-blocking send or receive: bytes moved, 0 at the end of a read
// stream, kWouldBlock, or kFailed with *err.
int sock_transfer(sock_t s, bool write, char *buf, int n, int *err);
// Shuts both directions down (waking a synchronous transfer polling it) and
// closes.
void sock_close(sock_t s);
// A handle of `s` for a poll outside the stream's lock: one that a close
// meanwhile cannot give to another file under the poll. kNoSock and *err
// on failure. Released with sock_poll_done.
sock_t sock_poll_handle(sock_t s, int *err);
void sock_poll_done(sock_t h);
// Waits for readiness for at most `ms` milliseconds (negative: no limit):
// 1 ready, 0 timed out, -1 failed with *err.
int sock_wait(sock_t s, bool write, int ms, int *err);
// The system's constant text for an error number, or null.
const char *sock_error_text(int error);

}  // namespace hostkit
