/*
 * Starts throwaway LDAP directory servers for tests: slapd by default, with an optional
 * replicating consumer, or the 389 server. Start makes a temporary directory and loads the chosen
 * LDIF data, substituting a generated user certificate where the data asks for one. It makes
 * openssl certificates when TLS or the data needs them. It then writes a slapd configuration,
 * loads the data offline with slapadd, launches the server on probed loopback ports and polls
 * until an anonymous bind succeeds. The servers run as children that die with the test process.
 * The destructor stops them and removes the directory unless VEX_KEEP_SLAPD_DIR is set.
 */
#include "slapd_fixture.h"

#include "loopback.h"

#include <fcntl.h>
#include <ldap.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#ifndef VEX_SLAPD_DATA_DIR
#error "VEX_SLAPD_DATA_DIR names the folder of vex.schema and sample.ldif"
#endif
#ifndef VEX_DS389_DIR
#error "VEX_DS389_DIR names the folder of the 389 Directory Server scripts"
#endif

namespace vextest {

namespace {

using Clock = std::chrono::steady_clock;

// Reads the whole file as bytes; false only when it cannot be opened.
bool read_file(const std::string &path, std::string *out)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::ostringstream s;
    s << in.rdbuf();
    *out = s.str();
    return true;
}

bool write_file(const std::string &path, const std::string &text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    return bool(out);
}

// Runs a program to its end with its output thrown away; its exit code, or
// -1 when it could not run.
int run_quiet(const std::vector<std::string> &argv, const std::string &log)
{
    // Built before fork: in a threaded test process the child may not
    // allocate (another thread may have held the allocator's lock).
    std::vector<char *> args;
    for (const auto &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    // The program's stdout and stderr are appended to `log`. execvp searches PATH, so openssl is
    // found by name.
    pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (fd >= 0) {
            dup2(fd, STDOUT_FILENO);
            dup2(fd, STDERR_FILENO);
            close(fd);
        }
        execvp(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A program ended by a signal also gives -1, so callers that compare with 0 treat it as a
    // failure.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Standard base64 with '=' padding, used to put the DER user certificate into the LDIF data. Each
// 3 bytes become 4 characters, and a 2-byte tail gives 3 characters and one '='.
std::string base64(const std::string &bytes)
{
    static const char *abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    // The condition i + 2 < size takes only whole groups of three. A tail of 1 or 2 bytes is
    // handled below, and there is none when the size is a multiple of 3.
    for (; i + 2 < bytes.size(); i += 3) {
        unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8 | (unsigned char)bytes[i + 2];
        out += abc[v >> 18];
        out += abc[(v >> 12) & 63];
        out += abc[(v >> 6) & 63];
        out += abc[v & 63];
    }
    if (i + 1 == bytes.size()) {
        unsigned v = (unsigned char)bytes[i] << 16;
        out += abc[v >> 18];
        out += abc[(v >> 12) & 63];
        out += "==";
    } else if (i + 2 == bytes.size()) {
        unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8;
        out += abc[v >> 18];
        out += abc[(v >> 12) & 63];
        out += abc[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

std::string host_name()
{
    char name[256] = {};
    // The zeroed buffer and the held-back byte keep the name terminated even if gethostname
    // truncates it. A failed or empty name falls back to localhost.
    if (gethostname(name, sizeof name - 1) != 0 || !name[0])
        return "localhost";
    return name;
}

// Makes the certificates: a CA and the server's certificate it signs, a
// user certificate for the sample data, and a second CA that signs nothing.
bool make_certificates(const std::string &dir, std::string *why)
{
    const std::string log = dir + "/openssl.log";
    // Every key is an unencrypted P-256 EC key, and every certificate lasts two days.
    const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
    auto req = [&](std::vector<std::string> extra) {
        std::vector<std::string> argv = {"openssl", "req", "-x509", "-days", "2"};
        argv.insert(argv.end(), ec.begin(), ec.end());
        argv.insert(argv.end(), extra.begin(), extra.end());
        return run_quiet(argv, log) == 0;
    };
    std::string san = "subjectAltName=DNS:localhost,DNS:" + host_name() + ",IP:127.0.0.1";
    // The chain stops at the first failing openssl run. The CA comes first because the server and
    // user certificates are signed with ca.pem and ca.key. The last step writes user.der, which
    // start base64-encodes into the data.
    bool ok = req({"-keyout", dir + "/ca.key", "-out", dir + "/ca.pem", "-subj", "/CN=Vex Test CA",
                   "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"}) &&
              req({"-CA", dir + "/ca.pem", "-CAkey", dir + "/ca.key", "-keyout", dir + "/server.key", "-out",
                   dir + "/server.pem", "-subj", "/CN=localhost", "-addext", san, "-addext",
                   "basicConstraints=critical,CA:FALSE"}) &&
              req({"-CA", dir + "/ca.pem", "-CAkey", dir + "/ca.key", "-keyout", dir + "/user.key", "-out",
                   dir + "/user.pem", "-subj", "/O=Example/OU=People/CN=Cert User/UID=certuser", "-addext",
                   "basicConstraints=critical,CA:FALSE"}) &&
              req({"-keyout", dir + "/other-ca.key", "-out", dir + "/other-ca.pem", "-subj", "/CN=Other Test CA",
                   "-addext", "basicConstraints=critical,CA:TRUE"}) &&
              run_quiet({"openssl", "x509", "-in", dir + "/user.pem", "-outform", "DER", "-out", dir + "/user.der"},
                        log) == 0;
    if (!ok)
        *why = "openssl could not make the test certificates (see " + log + ")";
    return ok;
}

const char *data_file(SlapdData data)
{
    switch (data) {
    case SlapdData::domains_schema1: return "/schema1.ldif";
    case SlapdData::domains_schema2: return "/schema2.ldif";
    // Any other value, sample included, uses sample.ldif.
    default: return "/sample.ldif";
    }
}

std::string conf_head(const std::string &dir, const std::string &name, bool tls, bool provider,
                      SlapdData contents = SlapdData::sample)
{
    // The standard schemas and modules come from the machine's slapd layout under /etc/ldap and
    // /usr/lib/ldap, and vex.schema from the data folder.
    std::string data = VEX_SLAPD_DATA_DIR;
    std::string c;
    c += "include /etc/ldap/schema/core.schema\n";
    c += "include /etc/ldap/schema/cosine.schema\n";
    c += "include /etc/ldap/schema/inetorgperson.schema\n";
    c += "include " + data + "/vex.schema\n";
    // Each server's pid, args and database paths carry `name`, so a provider and a consumer can
    // share one fixture directory.
    c += "pidfile " + dir + "/" + name + ".pid\n";
    c += "argsfile " + dir + "/" + name + ".args\n";
    c += "modulepath /usr/lib/ldap\nmoduleload back_mdb\n";
    // syncprov is loaded only for a provider that feeds a replica.
    if (provider)
        c += "moduleload syncprov\n";
    // Logging costs server time and has nowhere to go here.
    c += "loglevel 0\n";
    if (tls) {
        c += "TLSCACertificateFile " + dir + "/ca.pem\n";
        c += "TLSCertificateFile " + dir + "/server.pem\n";
        c += "TLSCertificateKeyFile " + dir + "/server.key\n";
    }
    c += "database mdb\n";
    c += "suffix \"o=internet\"\n";
    c += "rootdn \"cn=admin,o=internet\"\n";
    c += "directory " + dir + "/" + name + "-db\n";
    c += "maxsize 1073741824\n";
    c += "index objectClass,uid,associatedDomain,velPreferredDomain eq\n";
    // The domain data sets add an index and lift the size limit for anonymous searches.
    if (contents != SlapdData::sample) {
        c += "index inetDomainBaseDn eq\n";
        c += "limits anonymous size=unlimited\n";
    }
    // Passwords are usable only for binds by anonymous clients and writable by their owner.
    // Everything else is readable by all.
    c += "access to attrs=userPassword by self write by anonymous auth by * none\n";
    c += "access to * by * read\n";
    return c;
}

// A server counts as answering once an anonymous simple bind with an empty DN and empty
// credentials succeeds. The network timeout holds each try to about a second.
bool answers(const std::string &url)
{
    LDAP *ld = nullptr;
    if (ldap_initialize(&ld, url.c_str()) != LDAP_SUCCESS)
        return false;
    int v = LDAP_VERSION3;
    ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &v);
    timeval tv{1, 0};
    ldap_set_option(ld, LDAP_OPT_NETWORK_TIMEOUT, &tv);
    berval cred{};
    int rc = ldap_sasl_bind_s(ld, "", LDAP_SASL_SIMPLE, &cred, nullptr, nullptr, nullptr);
    ldap_unbind_ext_s(ld, nullptr, nullptr);
    return rc == LDAP_SUCCESS;
}

// With `as_object` a referral object counts as the entry it is instead of
// being answered with its referral.
bool has_entry(const std::string &url, const char *dn, bool as_object = false)
{
    LDAP *ld = nullptr;
    if (ldap_initialize(&ld, url.c_str()) != LDAP_SUCCESS)
        return false;
    int v = LDAP_VERSION3;
    ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &v);
    LDAPMessage *res = nullptr;
    timeval tv{1, 0};
    LDAPControl manage{const_cast<char *>(LDAP_CONTROL_MANAGEDSAIT), {0, nullptr}, 1};
    LDAPControl *controls[] = {&manage, nullptr};
    // This is a base-scope search with a one-second limit. Found means exactly one entry came
    // back, so a missing entry, or a referral when as_object is false, gives false.
    int rc = ldap_search_ext_s(ld, dn, LDAP_SCOPE_BASE, "(objectClass=*)", nullptr, 0, as_object ? controls : nullptr,
                               nullptr, &tv, 0, &res);
    bool found = rc == LDAP_SUCCESS && ldap_count_entries(ld, res) == 1;
    ldap_msgfree(res);
    ldap_unbind_ext_s(ld, nullptr, nullptr);
    return found;
}

// Waits until `ready` holds or the process ends or `seconds` pass. A
// process that ended is reaped here and *pid cleared, so that nobody signals
// its number again: by then it may belong to another process.
bool wait_until(pid_t *pid, const std::function<bool()> &ready, std::string *why, const std::string &what,
                int seconds = 5)
{
    auto deadline = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < deadline) {
        int status;
        // WNOHANG reaps the server if it has already exited and returns at once if it has not.
        if (waitpid(*pid, &status, WNOHANG) == *pid) {
            *pid = -1;
            *why = what + ": slapd exited before it answered";
            return false;
        }
        if (ready())
            return true;
        // Polling another process's readiness; there is nothing to hand-shake with.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    *why = what + ": the server did not answer within " + std::to_string(seconds) + " s";
    return false;
}

}  // namespace

// Sends SIGTERM, polls every 2 ms for up to 2 s, then sends SIGKILL and waits. ECHILD means the
// process was already reaped. A pid of 0 or below is ignored, so a cleared -1 is harmless.
void stop_process(pid_t pid)
{
    if (pid <= 0)
        return;
    kill(pid, SIGTERM);
    auto deadline = Clock::now() + std::chrono::seconds(2);
    for (;;) {
        int status;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid || (r < 0 && errno == ECHILD))
            return;
        if (Clock::now() >= deadline)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

bool Slapd::launch(const std::string &conf, const std::string &urls, pid_t *pid, std::string *why)
{
    // -d keeps slapd in the foreground, so the child is the server itself.
    return launch_argv({"/usr/sbin/slapd", "-f", conf, "-h", urls, "-d", "0"}, pid, why);
}

bool Slapd::launch_argv(const std::vector<std::string> &argv, pid_t *pid, std::string *why)
{
    std::vector<char *> args;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    std::string log = dir_ + "/server.log";
    // The parent pid is taken before fork so the child can see whether the test process died
    // before PR_SET_PDEATHSIG took hold. In that case the child quits with 126.
    pid_t parent = getpid();
    pid_t child = fork();
    if (child < 0) {
        *why = "fork failed";
        return false;
    }
    if (child == 0) {
        // Dies with the test process, whatever way it ends.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent)
            _exit(126);
        // The server's output is appended to server.log in the fixture directory, so restarts add
        // to the same log.
        int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (fd >= 0) {
            dup2(fd, STDOUT_FILENO);
            dup2(fd, STDERR_FILENO);
            close(fd);
        }
        // If execv fails, the child exits 127; the caller only has the pid, and wait_until later
        // sees that process exit.
        execv(args[0], args.data());
        _exit(127);
    }
    *pid = child;
    return true;
}

std::unique_ptr<Slapd> Slapd::start(const SlapdOptions &options, std::string *why)
{
    // A null why is pointed at a local string so that every failure below can write its reason
    // without a check.
    std::string dummy;
    if (!why)
        why = &dummy;
    auto began = Clock::now();
    std::unique_ptr<Slapd> s(new Slapd);
    // mkdtemp replaces the X's in place, which is why the template is a writable array.
    char templ[] = "/tmp/vexslapd.XXXXXX";
    if (!mkdtemp(templ)) {
        *why = "no temporary directory";
        return nullptr;
    }
    s->dir_ = templ;
    const std::string &dir = s->dir_;

    std::string sample, der;
    if (!read_file(std::string(VEX_SLAPD_DATA_DIR) + data_file(options.data), &sample)) {
        *why = "directory data missing";
        return nullptr;
    }
    // @USERCERT@ is 10 characters long, the span that the base64 of user.der replaces.
    size_t at = sample.find("@USERCERT@");
    // Certificates take a quarter of the start: made only when something uses them.
    if (options.tls || at != std::string::npos) {
        if (!make_certificates(dir, why))
            return nullptr;
        if (!read_file(dir + "/user.der", &der)) {
            *why = "user certificate missing";
            return nullptr;
        }
    }
    if (at != std::string::npos)
        sample.replace(at, 10, base64(der));
    // extra_ldif is appended after a newline so that it begins on a line of its own.
    sample += "\n" + options.extra_ldif;
    if (options.server == DirServer::ds389) {
        if (options.replica) {
            *why = "no replica fixture for 389 Directory Server";
            return nullptr;
        }
        // For this server the TLS port is only a flag: 1 makes start_ds389 use TLS, and it then
        // picks the real port.
        s->tls_port_ = options.tls ? 1 : 0;  // chosen at start
        if (!s->start_ds389(sample, why))
            return nullptr;
        s->start_seconds_ = std::chrono::duration<double>(Clock::now() - began).count();
        return s;
    }
    std::string provider = conf_head(dir, "provider", options.tls, options.replica, options.data);
    provider += "rootpw secret\n";
    // An idletimeout of 0 or below leaves the directive out.
    std::string idle = options.idletimeout > 0 ? "idletimeout " + std::to_string(options.idletimeout) + "\n" : "";
    // A global directive: it goes before the first database.
    provider.insert(provider.find("database mdb\n"), idle);
    if (options.replica)
        provider += "overlay syncprov\nsyncprov-checkpoint 100 10\n";
    // The database directory must exist before slapadd. A failed mkdir shows up as slapadd
    // failing.
    mkdir((dir + "/provider-db").c_str(), 0700);
    if (!write_file(dir + "/data.ldif", sample) || !write_file(dir + "/provider.conf", provider)) {
        *why = "cannot write the configuration";
        return nullptr;
    }
    // The data is loaded offline before the server starts; -q skips slapadd's checks to save time.
    if (run_quiet({"/usr/sbin/slapadd", "-q", "-f", dir + "/provider.conf", "-l", dir + "/data.ldif"},
                  dir + "/slapadd.log") != 0) {
        *why = "slapadd failed (see " + dir + "/slapadd.log)";
        return nullptr;
    }

    // A port can be taken between the probe and slapd's bind: try again then.
    for (int attempt = 0; attempt < 3; ++attempt) {
        // Each attempt probes fresh ports, so a retry after a bind clash does not reuse the taken
        // one.
        s->port_ = unused_loopback_port();
        s->tls_port_ = options.tls ? unused_loopback_port() : 0;
        std::string urls = "ldap://127.0.0.1:" + std::to_string(s->port_) + "/";
        if (options.tls)
            urls += " ldaps://127.0.0.1:" + std::to_string(s->tls_port_) + "/";
        if (!s->launch(dir + "/provider.conf", urls, &s->pid_, why))
            return nullptr;
        // A failed wait either reaped an exited slapd, leaving pid_ at -1, or timed out with it
        // still running. stop_process handles both.
        if (wait_until(&s->pid_, [&] { return answers(s->url()); }, why, "provider"))
            break;
        stop_process(s->pid_);
        s->pid_ = -1;
    }
    // After three failed attempts pid_ is -1 and why holds the last reason.
    if (s->pid_ < 0)
        return nullptr;

    if (options.replica) {
        // The consumer's configuration gets no syncprov. It copies from the provider's URL,
        // binding as the admin with the provider's password, and retries every second for as long
        // as it runs.
        std::string consumer = conf_head(dir, "consumer", options.tls, false);
        consumer.insert(consumer.find("database mdb\n"), idle);
        consumer += "syncrepl rid=001 provider=" + s->url() +
                    " type=refreshAndPersist retry=\"1 +\" searchbase=\"o=internet\""
                    " bindmethod=simple binddn=\"cn=admin,o=internet\" credentials=secret\n";
        // Writes sent to the consumer are answered with a referral to the provider.
        consumer += "updateref " + s->url() + "\n";
        // The root may bind here too, so that its writes meet the referral
        // to the provider instead of a refused bind.
        consumer += "rootpw secret\n";
        mkdir((dir + "/consumer-db").c_str(), 0700);
        if (!write_file(dir + "/consumer.conf", consumer)) {
            *why = "cannot write the consumer configuration";
            return nullptr;
        }
        for (int attempt = 0; attempt < 3; ++attempt) {
            s->consumer_port_ = unused_loopback_port();
            if (!s->launch(dir + "/consumer.conf", "ldap://127.0.0.1:" + std::to_string(s->consumer_port_) + "/",
                           &s->consumer_pid_, why))
                return nullptr;
            // The last sample entry arriving means the whole refresh did.
            if (wait_until(&s->consumer_pid_,
                           [&] { return has_entry(s->consumer_url(), "uid=erin,o=Example Net,o=internet"); }, why,
                           "consumer"))
                break;
            stop_process(s->consumer_pid_);
            s->consumer_pid_ = -1;
        }
        if (s->consumer_pid_ < 0)
            return nullptr;
    }
    // start_seconds_ covers everything from making the directory to the ready server, certificates
    // included.
    s->start_seconds_ = std::chrono::duration<double>(Clock::now() - began).count();
    return s;
}

// 389 Directory Server: a copy of the machine's template instance in this
// fixture's directory (ds389-prepare), run in the foreground by this process
// so that it dies with it. Its start takes seconds, not milliseconds.
bool Slapd::start_ds389(const std::string &data, std::string *why)
{
    server_ = DirServer::ds389;
    // start set tls_port_ to 1 or 0 as a flag. It is read here, before the loop overwrites it with
    // a real port.
    bool tls = tls_port_ != 0;
    if (!write_file(dir_ + "/data.ldif", data)) {
        *why = "cannot write the directory data";
        return false;
    }
    for (int attempt = 0; attempt < 3; ++attempt) {
        port_ = unused_loopback_port();
        tls_port_ = tls ? unused_loopback_port() : 0;
        std::string state = dir_ + "/ds389";
        // ds389-prepare builds the instance state from the data and the chosen ports. The instance
        // is rebuilt on every attempt.
        if (run_quiet({std::string(VEX_DS389_DIR) + "/ds389-prepare", state, dir_ + "/data.ldif", std::to_string(port_),
                       std::to_string(tls_port_)},
                      dir_ + "/ds389-prepare.log") != 0) {
            // Only the last 2000 characters of the prepare log go into why, so that the message
            // stays short.
            std::string log;
            read_file(dir_ + "/ds389-prepare.log", &log);
            *why = "389 Directory Server could not be prepared: " + log.substr(log.size() > 2000 ? log.size() - 2000 : 0);
            return false;
        }
        // Its own CA signed its certificate: clients trust that one.
        if (tls && rename((state + "/ca.pem").c_str(), ca_file().c_str()) != 0) {
            *why = "389 Directory Server's CA certificate is missing";
            return false;
        }
        if (!launch_argv({"/usr/sbin/ns-slapd", "-D", state + "/config", "-i", state + "/run/pid", "-d", "0"}, &pid_,
                         why))
            return false;
        // Each attempt waits up to 60 s because this server starts slowly.
        if (wait_until(&pid_, [&] { return answers(url()); }, why, "389 Directory Server", 60))
            return true;
        stop_process(pid_);
        pid_ = -1;
    }
    return false;
}

Slapd::~Slapd()
{
    // The consumer is stopped before the provider. Both calls ignore a pid already cleared to -1.
    stop_process(consumer_pid_);
    stop_process(pid_);
    if (!dir_.empty() && std::getenv("VEX_KEEP_SLAPD_DIR") == nullptr) {
        std::error_code ec;
        // The error_code overload reports a failed removal in ec instead of throwing out of the
        // destructor.
        std::filesystem::remove_all(dir_, ec);
    }
}

std::string Slapd::url() const
{
    // There is no trailing slash here. Launch URLs add one where slapd's -h list needs it.
    return "ldap://" + host_ + ":" + std::to_string(port_);
}

std::string Slapd::ldaps_url() const
{
    // Uses the name localhost, which the server certificate lists, so that host verification
    // passes.
    return "ldaps://localhost:" + std::to_string(tls_port_);
}

bool Slapd::wait_consumer_has(const char *dn, std::string *why)
{
    // as_object is set so that a referral entry copied to the consumer counts as present. The wait
    // is the default 5 s.
    return wait_until(&consumer_pid_, [&] { return has_entry(consumer_url(), dn, true); }, why,
                      std::string("consumer copy of ") + dn);
}

void Slapd::signal_consumer(int sig)
{
    if (consumer_pid_ <= 0)
        return;
    kill(consumer_pid_, sig);
    // Only SIGKILL is reaped here. Other signals, such as SIGSTOP, leave the pid in place so that
    // later calls still reach the process.
    if (sig == SIGKILL) {
        waitpid(consumer_pid_, nullptr, 0);
        consumer_pid_ = -1;
    }
}

bool Slapd::restart_consumer(std::string *why)
{
    // consumer_port_ is set only when a replica was started, so 0 means there is no consumer.
    if (consumer_port_ <= 0) {
        *why = "no consumer";
        return false;
    }
    if (consumer_pid_ > 0)
        kill(consumer_pid_, SIGCONT);  // a stopped process would not hear SIGTERM
    stop_process(consumer_pid_);
    consumer_pid_ = -1;
    // The port was the consumer's a moment ago; slapd binds it again at once.
    if (!launch(dir_ + "/consumer.conf", consumer_url() + "/", &consumer_pid_, why))
        return false;
    // Readiness here means an anonymous bind succeeds, not that the refresh from the provider has
    // finished.
    return wait_until(&consumer_pid_, [&] { return answers(consumer_url()); }, why, "restarted consumer", 10);
}

std::string Slapd::consumer_url() const
{
    return "ldap://" + host_ + ":" + std::to_string(consumer_port_);
}

}  // namespace vextest
