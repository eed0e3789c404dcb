// Starting the watcher: its path below the server root and its command line.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "util/getpath_impl.h"
#include "vexcore/getpath.h"
#include "vexcore/watch.h"
#include "watch/watch_internal.h"
#include "watch/watch_sys.h"

namespace {

constexpr std::size_t kProgramRoom = 1024;
constexpr std::size_t kCommandLineRoom = 2048;

// A bounded text under construction; once something does not fit, the
// whole text is void.
struct watch_line {
    char text[kCommandLineRoom] = {};
    std::size_t len = 0;
    bool overflow = false;

    void add(const char *s, std::size_t n)
    {
        if (overflow || n >= sizeof text - len) {
            overflow = true;
            return;
        }
        std::memcpy(text + len, s, n);
        len += n;
        text[len] = '\0';
    }
    void add(const char *s) { add(s, std::strlen(s)); }
    void add(char c) { add(&c, 1); }

    // One argument as the C run-time reads it back: quoted when it is empty
    // or holds blanks or quotes ("C:\Program Files\..." stays one argument),
    // with backslashes doubled where they come before a quote.
    void add_quoted(const char *arg)
    {
        if (*arg && !std::strpbrk(arg, " \t\"")) {
            add(arg);
            return;
        }
        add('"');
        std::size_t backslashes = 0;
        for (const char *p = arg; *p; ++p) {
            if (*p == '\\') {
                ++backslashes;
                continue;
            }
            std::size_t doubled = *p == '"' ? backslashes * 2 + 1 : backslashes;
            for (std::size_t i = 0; i < doubled; ++i)
                add('\\');
            backslashes = 0;
            add(*p);
        }
        for (std::size_t i = 0; i < backslashes * 2; ++i)
            add('\\');
        add('"');
    }
};

}  // namespace

extern "C" VEXCORE_API int watch_launch(const char *name, int port, const char *args, int argslen)
{
    if (!name)
        return -1;
    const char *root = getpath_serverroot(nullptr, -1);
    if (!root || !*root)
        return -1;
    const char *config = watch_config_path();
    if (!config)
        return -1;
    std::size_t args_len = 0;
    if (args)
        args_len = argslen < 0 ? std::strlen(args) : strnlen(args, static_cast<std::size_t>(argslen));
    // The watcher reads the port back from its command line: it goes there
    // as the caller's number, not cut to 16 bits as a connection's is.
    unsigned p = port == 0 ? WATCH_DEFAULT_PORT : static_cast<unsigned>(port);

    char program[kProgramRoom];
    if (!getpath_join(root, watch_sys_program, program, sizeof program))
        return -1;
    char port_text[16];
    std::snprintf(port_text, sizeof port_text, "%u", p);
    watch_line line;
    line.add_quoted(program);
    line.add(' ');
    line.add_quoted(name);
    line.add(' ');
    line.add(port_text);
    line.add(' ');
    line.add_quoted(config);
    line.add(' ');
    line.add(args ? args : "", args_len);
    if (line.overflow)
        return -1;
    return watch_sys_launch(program, line.text);
}
