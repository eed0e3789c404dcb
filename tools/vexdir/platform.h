// What vexdir needs of the operating system beyond standard C++: socket
// start-up, whether a stream is a terminal, and reading a password without
// echoing it. platform_posix.cpp and platform_win32.cpp implement it.
#pragma once

#include <cstdint>
#include <string>

namespace vexdir {

// Starts what the library's sockets need (Windows Sockets). "" or the reason.
std::string platform_init();

bool stdin_is_terminal();
bool stdout_is_terminal();
bool stderr_is_terminal();

// Closes a socket of the library's blocking sockets (tsock_).
void close_socket(intptr_t sock);

// Shows `prompt` on the terminal and reads one line with echo off. False
// when there is no terminal to ask or reading failed.
bool prompt_password(const std::string &prompt, std::string *out);

}  // namespace vexdir
