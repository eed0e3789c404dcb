// The server paths' platform half and the pieces of their derivation that
// tests drive with made-up paths. getpath_posix.cpp and getpath_win32.cpp
// each implement the getpath_sys_ functions; getpath.cpp holds the rest.
#pragma once

#include <cstddef>

// Room of every path buffer: 1024 characters and a terminator.
inline constexpr std::size_t kGetpathRoom = 1025;

// The full path of the running program's executable in buf; false when the
// system cannot tell or the path (with its terminator) does not fit in size.
bool getpath_sys_executable(char *buf, std::size_t size);
// The current working directory in buf; false when unknown or too long.
bool getpath_sys_workdir(char *buf, std::size_t size);
// Whether a path stands on its own rather than below the working directory.
bool getpath_sys_is_absolute(const char *path);
bool getpath_sys_is_separator(char c);
// The separator the library writes between the parts of a path it joins.
char getpath_sys_separator();

// Cuts `levels` trailing components off `path` in place; a run of
// separators counts as one. False when the path runs out first (no
// separator left, or only at its first character); `path` then holds what
// was cut so far.
bool getpath_cut(char *path, long long levels);

// The executable's path made absolute: copied when it already is, else
// joined below the working directory. False when the working directory is
// unknown or the result would not fit in size.
bool getpath_make_absolute(const char *exe, char *out, std::size_t size);

// "dir" + separator + "name" into out; false when it would not fit.
bool getpath_join(const char *dir, const char *name, char *out, std::size_t size);
