// One pool made from vexdir's settings, with the log it writes to and, for
// TLS or --async, the socket context it runs on.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "options.h"
#include "socket_context.h"
#include "vexcore/logcx.h"
#include "vexcore/lpool.h"

namespace vexdir {

enum ExitStatus { EXIT_OK = 0, EXIT_DIRECTORY = 1, EXIT_USAGE = 2 };

// The pool's log: every line to standard error when tracing; without a
// trace only the last error line is kept, to say why an operation failed.
class PoolLog {
public:
    explicit PoolLog(bool trace) : trace_(trace) {}
    PoolLog(const PoolLog &) = delete;
    logcx *cx() { return &base_; }
    std::string last_error() const;

private:
    static void log(logcx *cx, int level, const char *format, va_list args);

    logcx base_{&PoolLog::log};  // first: the pool sees a logcx
    bool trace_;
    mutable std::mutex mu_;
    std::string last_error_;
};

class Session {
public:
    // Opens a pool for `hosts` ("": this machine); null with the message and exit status.
    static std::unique_ptr<Session> open(const Settings &s, const std::string &hosts, int async_threads,
                                         std::string *why, int *status);
    ~Session();
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    lpool_ctx *pool() const { return pool_; }
    PoolLog &log() { return log_; }
    SocketContext *socket() const { return socket_.get(); }
    const std::string &password() const { return password_; }
    lpool_actconf actconf() const { return actconf_; }

    // "text (code)", and what the pool logged last when the code alone
    // does not tell (a refused bind shows as "no server").
    std::string describe(int code) const;

    // When the pool could reach no server and a bind DN was given: the
    // server's own answer to that bind ("bind as '<dn>' refused: invalid
    // credentials (49)"), asked over a connection of vexdir's own; "" when
    // the bind is not what failed.
    std::string why_bind_refused() const;

private:
    Session(bool trace) : log_(trace) {}

    Settings settings_;
    std::string hosts_;

    PoolLog log_;
    std::unique_ptr<SocketContext> socket_;
    lpool_ctx *pool_ = nullptr;
    std::string password_;
    lpool_actconf actconf_{};
};

// The bind password the settings lead to: "" when anonymous. Returns "" or
// the reason it could not be had.
std::string find_password(const Settings &s, std::string *password);

// "" when every name of the pool's host list resolves, else which does not.
std::string check_host_names(const std::string &hosts);

// Reads a whole file; false when it cannot be read.
bool read_whole_file(const std::string &path, std::string *out);

// Prints "vexdir: <message>" to standard error and returns `status`.
int report(int status, const std::string &message);

}  // namespace vexdir
