// The watcher client's platform half: the process id and starting the
// watcher program. watch_sys_posix.cpp and watch_sys_win32.cpp each
// implement all of it.
#pragma once

#include <cstddef>

// The watcher below the server root, with the platform's separator.
extern const char watch_sys_program[];

unsigned long watch_sys_pid();

// Starts `program` with the Windows-style `command_line` (arguments
// separated by blanks, quoted the way the C run-time reads them back; the
// first names the program), without handing it any open handle, in the
// caller's environment and working directory. Does not wait for it. Returns
// 0 when it started, -1 otherwise.
int watch_sys_launch(const char *program, const char *command_line);
