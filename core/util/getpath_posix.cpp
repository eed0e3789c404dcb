// Server paths on Linux: the executable from /proc, '/' as the one separator.
#include <unistd.h>

#include "util/getpath_impl.h"

bool getpath_sys_executable(char *buf, std::size_t size)
{
    // readlink does not terminate, and fills the whole buffer when the path
    // is too long: a full buffer means the path may have been cut.
    ssize_t n = readlink("/proc/self/exe", buf, size);
    if (n <= 0 || static_cast<std::size_t>(n) >= size)
        return false;
    buf[n] = '\0';
    return true;
}

bool getpath_sys_workdir(char *buf, std::size_t size) { return getcwd(buf, size) != nullptr; }

bool getpath_sys_is_absolute(const char *path) { return path[0] == '/'; }

bool getpath_sys_is_separator(char c) { return c == '/'; }

char getpath_sys_separator() { return '/'; }
