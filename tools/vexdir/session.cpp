/*
 * Builds the pool that vexdir's commands run on and explains its failures. Session::open gathers
 * the bind password, starts a socket context when TLS or asynchronous threads need one, checks
 * that every host name resolves, then creates the pool and lays the settings over its
 * configuration. PoolLog receives the pool's log lines, echoing them when tracing and keeping the
 * last error line, which describe() joins to the pool's error text; when the pool reached no
 * server, why_bind_refused() asks a host directly over Wire.
 */
#include "session.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform.h"
#include "vexcore/tsock.h"
#include "wire.h"

namespace vexdir {

void PoolLog::log(logcx *cx, int level, const char *format, va_list args)
{
    // The pool only ever holds &base_, and base_ is PoolLog's first member, so the logcx pointer
    // converts back to the whole PoolLog.
    auto *self = reinterpret_cast<PoolLog *>(cx);
    char line[4096];
    std::vsnprintf(line, sizeof line, format, args);
    std::lock_guard<std::mutex> g(self->mu_);
    if (self->trace_) {
        std::fputs(line, stderr);
        size_t n = std::strlen(line);
        if (n == 0 || line[n - 1] != '\n')
            std::fputc('\n', stderr);
    }
    // Only error-level lines in the pool's "(ldap 0x..." form are kept, and each one replaces the
    // one before.
    if (level <= LOGCX_ERR && std::strncmp(line, "(ldap 0x", 8) == 0)
        self->last_error_ = line;
}

std::string PoolLog::last_error() const
{
    std::lock_guard<std::mutex> g(mu_);
    // Drop the "(ldap 0x... 0x...) " addresses: they say nothing to a reader.
    std::string s = last_error_;
    // For a kept line "(ldap 0x1 0x2) bind failed\n", everything up to and including the first ")
    // " is cut, and the trailing newline below, leaving "bind failed".
    size_t close = s.find(") ");
    if (s.rfind("(ldap 0x", 0) == 0 && close != std::string::npos)
        s.erase(0, close + 2);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
        s.pop_back();
    return s;
}

bool read_whole_file(const std::string &path, std::string *out)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::ostringstream s;
    s << in.rdbuf();
    if (in.bad())
        return false;
    *out = s.str();
    return true;
}

int report(int status, const std::string &message)
{
    std::fprintf(stderr, "vexdir: %s\n", message.c_str());
    return status;
}

std::string find_password(const Settings &s, std::string *password)
{
    password->clear();
    // Without a bind DN the pool binds anonymously, so no password is looked for at all.
    if (s.bind_dn.empty())
        return "";
    // The sources are tried in a fixed order: the password file, then $VEXDIR_PASSWORD, then the
    // terminal; the first that yields one wins.
    if (!s.password_file.empty()) {
        std::error_code ec;
        if (std::filesystem::is_directory(s.password_file, ec))
            return "password file '" + s.password_file + "' is a directory";
        std::string text;
        if (!read_whole_file(s.password_file, &text))
            return "cannot read password file '" + s.password_file + "': " + std::strerror(errno);
        *password = text.substr(0, text.find_first_of("\r\n"));
        // An empty password would make the bind anonymous, or a check
        // that no server is asked.
        if (password->empty())
            return "password file '" + s.password_file + "' holds no password on its first line";
        return "";
    }
    if (const char *env = std::getenv("VEXDIR_PASSWORD")) {
        *password = env;
        return "";
    }
    // The terminal is asked even when standard input is redirected (an
    // LDIF file piped to modify): the password comes from the person.
    if (prompt_password("Password for " + s.bind_dn + ": ", password))
        return "";
    return "'" + s.bind_dn +
           "' needs a password: --password-file FILE, $VEXDIR_PASSWORD, or run on a terminal to be asked";
}

std::string check_host_names(const std::string &hosts)
{
    std::istringstream words(hosts);
    std::string host;
    while (words >> host) {
        // The part after the last colon is a port, so "ldap1:3389" looks up "ldap1"; a name with
        // no colon is looked up whole.
        std::string name = host.substr(0, host.rfind(':'));
        char address[64];
        int rc = tsock_nametoaddr(name.c_str(), address, sizeof address);
        if (rc == TSOCK_ENOTFOUND || rc == TSOCK_ENOADDR || rc == TSOCK_EINVAL)
            return "host name '" + name + "' not found";
        if (rc != 0)
            return "cannot look up host name '" + name + "': " + tsock_errorstr(nullptr, rc);
    }
    return "";
}

std::unique_ptr<Session> Session::open(const Settings &s, const std::string &hosts, int async_threads,
                                       std::string *why, int *status)
{
    *status = EXIT_USAGE;
    // Failures before the host check (password, socket context) count as usage errors; from the
    // host lookup on they count as directory errors.
    std::unique_ptr<Session> session(new Session(s.trace));
    *why = find_password(s, &session->password_);
    if (!why->empty())
        return nullptr;
    // A socket context with one thread suffices for TLS; --async asks for as many threads as
    // async_threads.
    if (s.tls || async_threads > 0) {
        session->socket_.reset(
            SocketContext::start(async_threads > 0 ? async_threads : 1, s.ca_file, s.connect_timeout, why));
        if (!session->socket_)
            return nullptr;
    }
    *status = EXIT_DIRECTORY;
    *why = check_host_names(hosts);
    if (!why->empty())
        return nullptr;
    session->settings_ = s;
    session->hosts_ = hosts.empty() ? "localhost" : hosts;
    // A null DN and password make the pool bind anonymously; pw points into the session's own
    // password_ string, which lives as long as the pool.
    const char *dn = s.bind_dn.empty() ? nullptr : s.bind_dn.c_str();
    const char *pw = s.bind_dn.empty() ? nullptr : session->password_.c_str();
    const char *list = hosts.empty() ? "localhost" : hosts.c_str();
    if (lpool_new(&session->pool_, list, dn, pw, session->log_.cx(), nullptr) != 0) {
        *status = EXIT_DIRECTORY;
        *why = "no memory for the pool";
        return nullptr;
    }
    if (session->socket_)
        lpool_setsocket(session->pool_, session->socket_->glue());
    lpool_config c{};
    // The pool's current configuration is read first, so every field not set below keeps the
    // pool's own value.
    lpool_getconfig(session->pool_, &c, LPOOL_CONFIG_VERSION);
    c.port = s.port;
    c.secure_port = s.secure_port;
    c.secure = s.tls ? 1 : 0;
    c.timeout = s.timeout;
    c.connect_timeout = s.connect_timeout;
    c.sconf.sizelimit = s.sizelimit;
    c.sconf.timelimit = s.timelimit;
    c.sconf.deref = s.deref;
    c.sconf.trace = s.trace ? 1 : 0;
    lpool_setconfig(session->pool_, &c, LPOOL_CONFIG_VERSION);
    // The search settings as written are kept for the commands that run searches through this
    // session.
    session->actconf_ = c.sconf;
    *status = EXIT_OK;
    return session;
}

Session::~Session()
{
    if (pool_)
        lpool_release(pool_);
    // The loop goes after the pool: closing connections still uses it.
    socket_.reset();
}

std::string Session::why_bind_refused() const
{
    // Only a plain connection can be asked again here; over TLS the pool's
    // own line stays the explanation.
    if (settings_.bind_dn.empty() || settings_.tls)
        return "";
    // A direct bind to the first host that accepts a connection; only a positive result code,
    // which comes from the server's answer, counts as a refusal.
    WireResult r = wire_bind_first(hosts_, settings_.port, settings_.connect_timeout, settings_.bind_dn, password_);
    return r.code > 0 ? "bind as '" + settings_.bind_dn + "' refused: " + describe_wire(r) : "";
}

std::string Session::describe(int code) const
{
    if (code == LPOOL_ESERVER) {
        std::string refused = why_bind_refused();
        if (!refused.empty())
            return refused;
    }
    std::string text = std::string(lpool_errstr(nullptr, code)) + " (" + std::to_string(code) + ")";
    std::string cause = log_.last_error();
    // The pool logs only a generic TLS line; the socket context's own account of the last
    // handshake says why it failed.
    if (cause.find("SSL Enable failed") != std::string::npos && !SocketContext::last_tls_failure().empty())
        cause = SocketContext::last_tls_failure();
    // The logged cause is added only for codes of 80 and above.
    if (!cause.empty() && code >= 80)
        text += ": " + cause;
    return text;
}

}  // namespace vexdir
