// The watcher client: registration with the shared secret and the one-line
// commands, each answered by whatever a single read brings.
#include "vexcore/watch.h"

#include <climits>
#include <cstdio>
#include <cstring>

#include "net/tsock_shim.h"
#include "vex_clock.h"
#include "vex_log.h"
#include "vex_memory.h"
#include "vexcore/ascii.h"
#include "vexcore/getpath.h"
#include "vexcore/optfile.h"
#include "vexcore/tsock.h"
#include "watch/watch_internal.h"
#include "watch/watch_sys.h"

namespace {

constexpr int kConnectSeconds = 30;
constexpr int kCommandSeconds = 20;
constexpr std::size_t kReplyRoom = 512;
constexpr std::size_t kCommandRoom = 512;
constexpr std::size_t kSetcmdRoom = 1024;
// Byte of the greeting's reply where the watcher's number starts.
constexpr std::size_t kNumberAt = 6;
// A deadline already past: the read takes what has arrived and never waits.
constexpr int64_t kNoWait = 1;
// Bounds the drain, so a watcher that never stops talking cannot hold us.
constexpr int kMaxDrainReads = 64;

void watch_silent(logcx *, int, const char *, va_list) {}
logcx g_silent{&watch_silent};

struct watch_state {
    intptr_t conn = -1;
    logcx *log = nullptr;  // null: standard error
    char *config_path = nullptr;
    char *secret = nullptr;
};
watch_state g;
int g_connect_seconds = kConnectSeconds;
int g_command_seconds = kCommandSeconds;

void watch_log(int level, const char *format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;

void watch_log(int level, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    vex_vlog(g.log, level, format, args);
    va_end(args);
}

// The system's text of the current error number.
const char *watch_syserr() { return tsock_errorstr(nullptr, TSOCK_ESYSTEM); }

int64_t watch_command_deadline() { return vex_clock_now() + g_command_seconds; }

bool watch_has_line_end(const char *text, std::size_t len)
{
    return std::memchr(text, '\r', len) || std::memchr(text, '\n', len);
}

bool watch_same_ignoring_case(const char *a, const char *b)
{
    for (;; ++a, ++b) {
        auto x = static_cast<unsigned char>(*a), y = static_cast<unsigned char>(*b);
        if (ascii_convert_to_lowercase[x] != ascii_convert_to_lowercase[y])
            return false;
        if (x == 0)
            return true;
    }
}

char *watch_copy(const char *text)
{
    std::size_t n = std::strlen(text) + 1;
    char *copy = static_cast<char *>(vex_alloc(nullptr, n));
    if (copy)
        std::memcpy(copy, text, n);
    return copy;
}

// Keeps a copy of the option `name` of `of` (none when absent, or empty and
// `empty_is_none`), then disposes of the file.
char *watch_take_option(optfile *of, const char *name, bool empty_is_none)
{
    const char *value = optfile_get(of, name, nullptr);
    char *copy = value && !(empty_is_none && !*value) ? watch_copy(value) : nullptr;
    optfile_dispose(of);
    return copy;
}

const char *watch_secret()
{
    if (!g.secret) {
        const char *path = watch_config_path();
        if (!path)
            return nullptr;
        optfile *of = optfile_read("", path, g.log, "!#;[<", "=", OPTFILE_ALLOW_DUPLICATES, nullptr,
                                   nullptr);
        g.secret = watch_take_option(of, "secret", false);
    }
    return g.secret;
}

// Drops whatever is left of earlier replies (the rest of a reply longer
// than one read, or one that came after its command gave up waiting), so
// that it cannot pass for the answer to the next command.
void watch_drain()
{
    char sink[kReplyRoom];
    for (int i = 0; i < kMaxDrainReads; ++i)
        if (tsock_read(g.conn, sink, sizeof sink, kNoWait) <= 0)
            return;
}

// Writes the whole line, after dropping stale bytes. A line sent in part
// is as good as lost, so it counts as a failure.
bool watch_send(const char *line, std::size_t len, int64_t deadline)
{
    if (g.conn != -1)
        watch_drain();
    return tsock_write(g.conn, line, len, deadline) == static_cast<ptrdiff_t>(len);
}

// The decimal number at the start of reply[0..len), blanks skipped, held to
// INT_MAX; only the bytes received are looked at.
int watch_number(const char *reply, std::size_t len)
{
    std::size_t i = 0;
    while (i < len && (reply[i] == ' ' || reply[i] == '\t'))
        ++i;
    long long value = 0;
    for (; i < len && reply[i] >= '0' && reply[i] <= '9'; ++i) {
        value = value * 10 + (reply[i] - '0');
        if (value > INT_MAX)
            value = INT_MAX;
    }
    return static_cast<int>(value);
}

// A command line without its line end, as log lines show it.
struct shown_line {
    char text[kSetcmdRoom];
    explicit shown_line(const char *line)
    {
        std::size_t n = std::strcspn(line, "\n");
        if (n >= sizeof text)
            n = sizeof text - 1;
        std::memcpy(text, line, n);
        text[n] = '\0';
    }
};

// "stop", "kill" and "restart" of a named process: 0 accepted, 1 refused.
int watch_process_command(const char *word, const char *name)
{
    if (!name) {
        watch_log(LOGCX_ERR, "watcher %s refused: no process name\n", word);
        return -1;
    }
    if (watch_has_line_end(name, std::strlen(name))) {
        watch_log(LOGCX_ERR, "watcher %s refused: the process name holds a line end\n", word);
        return -1;
    }
    char line[kCommandRoom];
    int n = std::snprintf(line, sizeof line, "%s %s\n", word, name);
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof line)
        return -1;
    int64_t deadline = watch_command_deadline();
    // Without a connection the write fails and is reported like any other.
    if (!watch_send(line, static_cast<std::size_t>(n), deadline)) {
        watch_log(LOGCX_ERR, "watcher %s write failed: %s\n", shown_line(line).text, watch_syserr());
        return -1;
    }
    char reply[kReplyRoom];
    ptrdiff_t got = tsock_read(g.conn, reply, sizeof reply, deadline);
    if (got < 0) {
        watch_log(LOGCX_ERR, "watcher read status for %s failed: %s\n", shown_line(line).text,
                  watch_syserr());
        return -1;
    }
    return got > 0 && reply[0] == '+' ? 0 : 1;
}

}  // namespace

const char *watch_config_path()
{
    if (!g.config_path) {
        optfile *of = optfile_read(getpath_configroot(nullptr, -1), "vorx_tailor", g.log, nullptr,
                                   "=", 0, nullptr, nullptr);
        // An empty value names no file.
        g.config_path = watch_take_option(of, "VORX_JBC_CONFIG_FILE", true);
    }
    return g.config_path;
}

void watch_set_timeouts(int connect_seconds, int command_seconds)
{
    g_connect_seconds = connect_seconds > 0 ? connect_seconds : kConnectSeconds;
    g_command_seconds = command_seconds > 0 ? command_seconds : kCommandSeconds;
}

extern "C" VEXCORE_API int watch_connect(logcx *log, const char *host, int port, const char *name,
                                         int flags)
{
    if (g.conn != -1)
        return -1;
    g.log = log ? log : &g_silent;
    uint16_t p = static_cast<uint16_t>(port);
    if (p == 0)
        p = WATCH_DEFAULT_PORT;
    // The greeting is a line to the watcher: a line end in the name would
    // let the rest of it pass for a command.
    if (!name) {
        watch_log(LOGCX_ERR, "Watcher registration refused: no process name\n");
        return -1;
    }
    if (watch_has_line_end(name, std::strlen(name))) {
        watch_log(LOGCX_ERR, "Watcher registration refused: the process name holds a line end\n");
        return -1;
    }
    const char *secret = watch_secret();
    if (!secret)
        return -1;
    int64_t deadline = vex_clock_now() + g_connect_seconds;
    if (!host || watch_same_ignoring_case(host, "INADDR_ANY"))
        host = "localhost";
    int err = 0;
    intptr_t s = tsock_connectbyname(host, p, deadline, &err);
    if (s == -1) {
        watch_log(LOGCX_WARNING, "Connect to watcher failed: %s\n", tsock_errorstr(nullptr, err));
        return -1;
    }
    char buf[kReplyRoom];
    int n = std::snprintf(buf, sizeof buf, "%s %lu %c %s", secret, watch_sys_pid(),
                          static_cast<char>('0' + (flags & WATCH_MODE_MASK)), name);
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof buf) {
        watch_log(LOGCX_ERR, "Format overflow for watcher: %d\n", n);
        tsock_sys_close(s);
        return -1;
    }
    ptrdiff_t written = tsock_write(s, buf, static_cast<std::size_t>(n), deadline);
    // The secret does not stay behind in the reply buffer.
    std::memset(buf, 0, sizeof buf);
    if (written != n) {
        watch_log(LOGCX_ERR, "Write to watcher failed: %s\n", watch_syserr());
        tsock_sys_close(s);
        return -1;
    }
    ptrdiff_t got = tsock_read(s, buf, sizeof buf, deadline);
    if (got <= 0 || (buf[0] != '+' && buf[0] != '-')) {
        watch_log(LOGCX_ERR, "Read from watcher failed: %s\n", watch_syserr());
        tsock_sys_close(s);
        return -1;
    }
    if (buf[0] == '-') {
        tsock_sys_close(s);
        return 1;
    }
    g.conn = s;
    auto len = static_cast<std::size_t>(got);
    if ((flags & WATCH_WANT_NUMBER) && len > kNumberAt)
        return watch_number(buf + kNumberAt, len - kNumberAt);
    return 0;
}

extern "C" VEXCORE_API int watch_fetch(int which, char *buf, size_t size)
{
    if (size == 0 || g.conn == -1)
        return -1;
    buf[0] = '\0';
    static constexpr const char *kCommands[] = {"list", "getcmd"};
    if (which != 0 && which != 1)
        return -1;
    const char *word = kCommands[which];
    char line[16];
    int n = std::snprintf(line, sizeof line, "%s\n", word);
    int64_t deadline = watch_command_deadline();
    if (!watch_send(line, static_cast<std::size_t>(n), deadline)) {
        watch_log(LOGCX_WARNING, "watcher command %s write fail: %s\n", word, watch_syserr());
        return -1;
    }
    // The count comes back as an int.
    std::size_t room = size < static_cast<std::size_t>(INT_MAX) ? size : static_cast<std::size_t>(INT_MAX);
    ptrdiff_t got = tsock_read(g.conn, buf, room, deadline);
    if (got < 0) {
        watch_log(LOGCX_WARNING, "watcher command %s read fail: %s\n", word, watch_syserr());
        return -1;
    }
    if (got > 0 && buf[0] == '-')
        return -1;
    return static_cast<int>(got);
}

extern "C" VEXCORE_API int watch_stop(const char *name, int kill)
{
    return watch_process_command(kill ? "kill" : "stop", name);
}

extern "C" VEXCORE_API int watch_restart(const char *name)
{
    return watch_process_command("restart", name);
}

extern "C" VEXCORE_API int watch_setcmd(const char *cmd, int len)
{
    if (g.conn == -1 || !cmd)
        return -1;
    std::size_t n = len < 0 ? std::strlen(cmd) : static_cast<std::size_t>(len);
    // The format's own "%.*s" stops at a terminator: look no further either.
    n = strnlen(cmd, n);
    if (watch_has_line_end(cmd, n)) {
        watch_log(LOGCX_WARNING, "watcher setcmd refused: the command holds a line end\n");
        return -1;
    }
    int shown = n < static_cast<std::size_t>(INT_MAX) ? static_cast<int>(n) : INT_MAX;
    char line[kSetcmdRoom];
    int total = std::snprintf(line, sizeof line, "setcmd %.*s\n", shown, cmd);
    if (total < 0 || static_cast<std::size_t>(total) >= sizeof line) {
        watch_log(LOGCX_WARNING, "watcher setcmd overflow: %d\n", total);
        return -1;
    }
    int64_t deadline = watch_command_deadline();
    if (!watch_send(line, static_cast<std::size_t>(total), deadline)) {
        watch_log(LOGCX_WARNING, "watcher setcmd write error: %s\n", watch_syserr());
        return -1;
    }
    char reply[kSetcmdRoom];
    ptrdiff_t got = tsock_read(g.conn, reply, sizeof reply, deadline);
    if (got < 0) {
        watch_log(LOGCX_WARNING, "watcher setcmd read error: %s\n", watch_syserr());
        return -1;
    }
    if (got > 0 && reply[0] == '+')
        return 0;
    watch_log(LOGCX_WARNING, "watcher setcmd failed\n");
    return -1;
}

extern "C" VEXCORE_API void watch_shutdown(void)
{
    if (g.conn == -1)
        return;
    int64_t deadline = watch_command_deadline();
    watch_drain();
    if (tsock_write(g.conn, "quit\n", 5, deadline) > 0) {
        char ignored[128];
        tsock_read(g.conn, ignored, sizeof ignored, deadline);
    }
    tsock_sys_close(g.conn);
    g.conn = -1;
    g.log = nullptr;
    vex_free(nullptr, g.secret);
    g.secret = nullptr;
    vex_free(nullptr, g.config_path);
    g.config_path = nullptr;
}

extern "C" VEXCORE_API int watch_exit(void)
{
    if (g.conn == -1)
        return -1;
    int64_t deadline = watch_command_deadline();
    watch_drain();
    if (tsock_write(g.conn, "exit\n", 5, deadline) <= 0)
        return -1;
    char reply[16];
    ptrdiff_t got = tsock_read(g.conn, reply, sizeof reply, deadline);
    if (got <= 0)
        return 0;
    if (reply[0] != '+')
        return 1;
    watch_shutdown();
    return 0;
}
