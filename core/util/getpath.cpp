// Server paths: the server root derived from the executable's location, and
// the configuration and data roots below it, computed once per process.
#include "vexcore/getpath.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "util/getpath_impl.h"
#include "vexcore/p_thread.h"

namespace {

enum root_state { ROOT_UNSET = 0, ROOT_DERIVED = 1, ROOT_SET = 2 };

struct root {
    char text[kGetpathRoom];
    root_state state;
};

// Written only under g_lock; read without it once g_known is set, which is
// stored after every text is complete.
root g_server, g_config, g_data;
std::atomic<bool> g_known{false};
// All-zero storage is a usable mutex, set up safely by whichever thread
// locks it first.
p_thread_mutex_t g_lock;

struct getpath_guard {
    getpath_guard() { p_thread_mutex_lock(&g_lock); }
    ~getpath_guard() { p_thread_mutex_unlock(&g_lock); }
    getpath_guard(const getpath_guard &) = delete;
    getpath_guard &operator=(const getpath_guard &) = delete;
};

// A root that is wrong, even by one character, would send the server's
// files elsewhere: cutting a path to fit is never an option.
[[noreturn]] void getpath_no_executable()
{
    std::fputs("Can't determine executable path\n", stderr);
    std::exit(1);
}

[[noreturn]] void getpath_too_short(const char *cut_so_far, long long levels)
{
    std::fprintf(stderr, "Program name path depth '%s' is too short, expected %lld levels.\n",
                 cut_so_far, levels);
    std::exit(1);
}

[[noreturn]] void getpath_too_long(const char *what)
{
    std::fprintf(stderr, "Server path too long (over 1024 characters): %s\n", what);
    std::exit(1);
}

bool getpath_copy(char *dst, const char *src)
{
    std::size_t n = std::strlen(src);
    if (n >= kGetpathRoom)
        return false;
    std::memcpy(dst, src, n + 1);
    return true;
}

// Makes each of the configuration and data roots that was not set
// explicitly from the server root.
bool getpath_derive_below()
{
    if (g_config.state != ROOT_SET) {
        if (!getpath_join(g_server.text, "config", g_config.text, kGetpathRoom))
            return false;
        g_config.state = ROOT_DERIVED;
    }
    if (g_data.state != ROOT_SET) {
        if (!getpath_join(g_server.text, "data", g_data.text, kGetpathRoom))
            return false;
        g_data.state = ROOT_DERIVED;
    }
    return true;
}

// REQUIRES: g_lock held, server root unset.
void getpath_derive(int depth)
{
    char exe[kGetpathRoom];
    if (!getpath_sys_executable(exe, sizeof exe) ||
        !getpath_make_absolute(exe, g_server.text, sizeof g_server.text))
        getpath_no_executable();
    // depth counts the levels from the root down to the executable's
    // folder; one more cuts off the executable's own name.
    long long levels = depth < 0 ? 2 : static_cast<long long>(depth) + 1;
    if (!getpath_cut(g_server.text, levels))
        getpath_too_short(g_server.text, levels);
    if (!getpath_derive_below())
        getpath_no_executable();
    g_server.state = ROOT_DERIVED;
    g_known.store(true, std::memory_order_release);
}

bool getpath_known() { return g_known.load(std::memory_order_acquire); }

}  // namespace

bool getpath_join(const char *dir, const char *name, char *out, std::size_t size)
{
    int n = std::snprintf(out, size, "%s%c%s", dir, getpath_sys_separator(), name);
    return n >= 0 && static_cast<std::size_t>(n) < size;
}

bool getpath_make_absolute(const char *exe, char *out, std::size_t size)
{
    if (getpath_sys_is_absolute(exe)) {
        std::size_t n = std::strlen(exe);
        if (n >= size)
            return false;
        std::memcpy(out, exe, n + 1);
        return true;
    }
    char cwd[kGetpathRoom];
    return getpath_sys_workdir(cwd, sizeof cwd) && getpath_join(cwd, exe, out, size);
}

bool getpath_cut(char *path, long long levels)
{
    std::size_t end = std::strlen(path);
    for (long long i = 0; i < levels; ++i) {
        if (end == 0)
            return false;
        std::size_t at = end - 1;
        while (at > 0 && !getpath_sys_is_separator(path[at]))
            --at;
        if (at == 0)
            return false;
        while (at > 0 && getpath_sys_is_separator(path[at - 1]))
            --at;
        // A run of separators reaching the start (\\server) would leave an
        // empty root, which is no better than one too short.
        if (at == 0)
            return false;
        path[at] = '\0';
        end = at;
    }
    return true;
}

extern "C" VEXCORE_API const char *getpath_serverroot(const char *, int depth)
{
    if (getpath_known())
        return g_server.text;
    getpath_guard guard;
    if (g_server.state == ROOT_UNSET)
        getpath_derive(depth);
    return g_server.text;
}

extern "C" VEXCORE_API const char *getpath_configroot(const char *progname, int depth)
{
    if (!getpath_known())
        getpath_serverroot(progname, depth);
    return g_config.text;
}

extern "C" VEXCORE_API const char *getpath_dataroot(const char *progname, int depth)
{
    if (!getpath_known())
        getpath_serverroot(progname, depth);
    return g_data.text;
}

extern "C" VEXCORE_API void getpath_init(const char *serverroot, const char *configroot,
                                         const char *dataroot, const char *progname, int depth)
{
    getpath_guard guard;
    if (configroot) {
        if (!getpath_copy(g_config.text, configroot))
            getpath_too_long(configroot);
        g_config.state = ROOT_SET;
    }
    if (dataroot) {
        if (!getpath_copy(g_data.text, dataroot))
            getpath_too_long(dataroot);
        g_data.state = ROOT_SET;
    }
    if (serverroot) {
        if (!getpath_copy(g_server.text, serverroot) || !getpath_derive_below())
            getpath_too_long(serverroot);
        g_server.state = ROOT_SET;
        g_known.store(true, std::memory_order_release);
    }
    if (g_server.state == ROOT_UNSET && progname && depth >= 1)
        getpath_derive(depth);
}
