// A private directory server for tests -- OpenLDAP's slapd, or 389 Directory
// Server (tests/support/ds389/) -- started by the test itself on free
// loopback ports in a temporary directory, loaded with the project's schema
// and sample data (tests/support/slapd/), stopped by its own process id.
//
//   std::string why;
//   auto dir = vextest::Slapd::start({}, &why);
//   ASSERT_TRUE(dir) << why;
//   ... dir->url(), dir->base_dn(), dir->root_dn(), dir->root_password() ...
//
// The server process dies with the test: the destructor stops it (SIGTERM,
// then SIGKILL), and should the test process crash instead, the kernel kills
// it (parent-death signal). Linux only.
#pragma once

#include <sys/types.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace vextest {

// Which server holds the directory. The suites about directories (not about
// slapd's own set-up) run against each; VEX_DIRECTORY=ds389 in a test's
// environment makes 389 Directory Server the default for the whole process.
enum class DirServer { slapd, ds389 };
inline DirServer default_dir_server()
{
    const char *kind = std::getenv("VEX_DIRECTORY");
    return kind && std::strcmp(kind, "ds389") == 0 ? DirServer::ds389 : DirServer::slapd;
}
inline const char *dir_server_name(DirServer server) { return server == DirServer::ds389 ? "389-ds" : "slapd"; }

// Which directory the server holds. The domain-map fixtures (schema1.ldif,
// schema2.ldif) also lift the anonymous size limit and index the base-DN
// attribute, as a directory of many hosted domains is set up.
enum class SlapdData { sample, domains_schema1, domains_schema2 };

struct SlapdOptions {
    DirServer server = default_dir_server();
    bool tls = true;       // an ldaps port with a certificate made at start (slapd only)
    bool replica = false;  // a consumer that replicates by syncrepl and refers writes (slapd only)
    SlapdData data = SlapdData::sample;
    std::string extra_ldif;  // appended to the data before it is loaded (bulk entries)
    int idletimeout = 0;     // seconds after which slapd closes an idle connection (0: never)
};

// What the sample data holds, for tests to name.
struct SampleDirectory {
    static constexpr const char *base_dn = "o=internet";
    static constexpr const char *root_dn = "cn=admin,o=internet";
    static constexpr const char *root_password = "secret";
    static constexpr const char *user_dn = "uid=bob,ou=People,dc=example,dc=com,o=internet";
    static constexpr const char *user_password = "bob-secret";
    static constexpr const char *cert_user_dn = "uid=certuser,ou=People,dc=example,dc=com,o=internet";
    static constexpr const char *admin_group_dn =
        "cn=Domain Administrators,ou=Groups,dc=example,dc=com,o=internet";
    static constexpr const char *template_dn = "cn=domain template,o=internet";
};

class Slapd {
public:
    // Starts the server(s) and waits until they answer (the consumer: until
    // it holds the sample data). Null on failure, with the reason in *why.
    static std::unique_ptr<Slapd> start(const SlapdOptions &options, std::string *why);
    ~Slapd();
    Slapd(const Slapd &) = delete;
    Slapd &operator=(const Slapd &) = delete;

    DirServer server() const { return server_; }
    const std::string &host() const { return host_; }  // "127.0.0.1"
    int port() const { return port_; }
    std::string url() const;        // ldap://127.0.0.1:port
    int tls_port() const { return tls_port_; }
    std::string ldaps_url() const;  // ldaps://localhost:tls_port (the certificate names localhost)
    int consumer_port() const { return consumer_port_; }
    std::string consumer_url() const;
    // Waits (bounded) until the consumer has replicated `dn`, a referral
    // object included; false with the reason in *why.
    bool wait_consumer_has(const char *dn, std::string *why);
    // Failures of the consumer, for the pool's failover tests: a signal to
    // its process (SIGKILL ends it; SIGSTOP leaves its port accepting while
    // it answers nothing; SIGCONT lets it go on), and a restart on the same
    // port with its database as it was (waits until it answers; false with
    // the reason in *why).
    void signal_consumer(int sig);
    bool restart_consumer(std::string *why);

    std::string base_dn() const { return SampleDirectory::base_dn; }
    std::string root_dn() const { return SampleDirectory::root_dn; }
    std::string root_password() const { return SampleDirectory::root_password; }

    const std::string &dir() const { return dir_; }
    std::string ca_file() const { return dir_ + "/ca.pem"; }           // signed the server
    std::string other_ca_file() const { return dir_ + "/other-ca.pem"; }  // signed nothing here
    std::string user_cert_pem() const { return dir_ + "/user.pem"; }   // certuser's certificate
    std::string user_key_pem() const { return dir_ + "/user.key"; }

    pid_t pid() const { return pid_; }
    pid_t consumer_pid() const { return consumer_pid_; }
    double start_seconds() const { return start_seconds_; }  // wall time of start()

private:
    Slapd() = default;
    bool launch(const std::string &conf, const std::string &urls, pid_t *pid, std::string *why);
    bool launch_argv(const std::vector<std::string> &argv, pid_t *pid, std::string *why);
    bool start_ds389(const std::string &data, std::string *why);

    DirServer server_ = DirServer::slapd;
    std::string host_ = "127.0.0.1";
    std::string dir_;
    int port_ = 0;
    int tls_port_ = 0;
    int consumer_port_ = 0;
    pid_t pid_ = -1;
    pid_t consumer_pid_ = -1;
    double start_seconds_ = 0;
};

// Stops a process by its id: SIGTERM, up to two seconds, then SIGKILL; reaps it.
void stop_process(pid_t pid);

}  // namespace vextest
