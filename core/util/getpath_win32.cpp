// Server paths on Windows: the executable from the module table, either
// slash as a separator, a backslash between the parts the library joins.
#include <windows.h>

#include "util/getpath_impl.h"

bool getpath_sys_executable(char *buf, std::size_t size)
{
    // A path that does not fit comes back cut to the buffer (and, on older
    // systems, unterminated) with the full buffer's length.
    DWORD n = GetModuleFileNameA(nullptr, buf, static_cast<DWORD>(size));
    if (n == 0 || n >= size)
        return false;
    buf[n] = '\0';
    return true;
}

bool getpath_sys_workdir(char *buf, std::size_t size)
{
    // The length without its terminator when it fits, else the room it needs.
    DWORD n = GetCurrentDirectoryA(static_cast<DWORD>(size), buf);
    return n > 0 && n < size;
}

bool getpath_sys_is_absolute(const char *path)
{
    char c = path[0];
    bool drive = ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) && path[1] == ':';
    // \\server\share and \\?\ paths name their own root.
    bool unc = getpath_sys_is_separator(path[0]) && getpath_sys_is_separator(path[1]);
    return drive || unc;
}

bool getpath_sys_is_separator(char c) { return c == '\\' || c == '/'; }

char getpath_sys_separator() { return '\\'; }
