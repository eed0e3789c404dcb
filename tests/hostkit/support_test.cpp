// The private directory fixtures and the fault server that the other suites
// build on.
#include <gtest/gtest.h>

#include <ldap.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "fault_server.h"
#include "loopback.h"
#include "hostkit/hostkit.h"
#include "slapd_fixture.h"

namespace {

// The fixture lives only in the inner block, so the checks after it observe what its destructor
// did; pid and dir are copied out first because s is gone by then.
TEST(SlapdFixture, StartsAnswersAndStopsByItsPid)
{
    std::string why;
    pid_t pid;
    std::string dir;
    {
        // Empty options; when start returns nothing, why holds the reason that the assertion
        // prints.
        auto s = vextest::Slapd::start({}, &why);
        ASSERT_TRUE(s) << why;
        std::printf("slapd (ldap + ldaps) started in %.3f s\n", s->start_seconds());
        RecordProperty("start_seconds", std::to_string(s->start_seconds()));
        pid = s->pid();
        dir = s->dir();
        int code = 0;
        // A bind with the root credentials proves the server answers; on failure code carries the
        // result that the assertion prints.
        hostkit_ldap *c = hostkit_ldap_open(s->url().c_str(), s->root_dn().c_str(), s->root_password().c_str(),
                                            nullptr, &code);
        ASSERT_NE(c, nullptr) << code;
        hostkit_ldap_close(c);
    }
    // Signal 0 sends nothing and only probes the pid: -1 with ESRCH means no such process is left,
    // so the destructor ended the server.
    EXPECT_EQ(kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
    EXPECT_NE(access(dir.c_str(), F_OK), 0) << "the temporary directory stays behind";
}

TEST(SlapdFixture, ConsumerReplicatesAndRefersWrites)
{
    std::string why;
    // Without TLS and with a replica, the fixture offers consumer_url beside the provider's url.
    auto s = vextest::Slapd::start({.tls = false, .replica = true}, &why);
    ASSERT_TRUE(s) << why;
    std::printf("provider + consumer started in %.3f s\n", s->start_seconds());
    RecordProperty("start_seconds", std::to_string(s->start_seconds()));

    LDAP *ld = nullptr;
    ASSERT_EQ(ldap_initialize(&ld, s->consumer_url().c_str()), LDAP_SUCCESS);
    int v = LDAP_VERSION3;
    ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &v);
    // With referral chasing off, the referral comes back as the result of the modify instead of
    // being followed, so the test can read it.
    ldap_set_option(ld, LDAP_OPT_REFERRALS, LDAP_OPT_OFF);
    // bv_val points into pw, which must outlive the bind; the copy gives the non-const buffer that
    // berval wants.
    berval cred{};
    std::string pw = vextest::SampleDirectory::user_password;
    cred.bv_val = pw.data();
    cred.bv_len = pw.size();
    ASSERT_EQ(ldap_sasl_bind_s(ld, vextest::SampleDirectory::user_dn, LDAP_SASL_SIMPLE, &cred, nullptr, nullptr,
                               nullptr),
              LDAP_SUCCESS);
    // LDAPMod takes non-const char pointers, hence writable arrays instead of literals.
    char mail[] = "mail";
    char value[] = "changed@example.com";
    char *values[] = {value, nullptr};
    LDAPMod mod{LDAP_MOD_REPLACE, mail, {values}};
    LDAPMod *mods[] = {&mod, nullptr};
    int msgid = 0;
    // The asynchronous form returns a message that can be parsed for its referrals, not just a
    // result code.
    ASSERT_EQ(ldap_modify_ext(ld, vextest::SampleDirectory::user_dn, mods, nullptr, nullptr, &msgid), LDAP_SUCCESS);
    LDAPMessage *res = nullptr;
    timeval tv{5, 0};
    // Waits at most 5 s for the whole result of this message id.
    ASSERT_EQ(ldap_result(ld, msgid, 1, &tv, &res), LDAP_RES_MODIFY);
    int code = 0;
    char **refs = nullptr;
    // The last argument 1 makes the library free res; refs is still owned by the caller.
    ASSERT_EQ(ldap_parse_result(ld, res, &code, nullptr, nullptr, &refs, nullptr, 1), LDAP_SUCCESS);
    EXPECT_EQ(code, LDAP_REFERRAL);
    ASSERT_NE(refs, nullptr);
    // rfind with position 0 tests only for a prefix: the referral must point at the provider's
    // url.
    EXPECT_EQ(std::string(refs[0]).rfind(s->url(), 0), 0u) << refs[0];
    ber_memvfree(reinterpret_cast<void **>(refs));
    ldap_unbind_ext_s(ld, nullptr, nullptr);
}

namespace L = vextest::ldap;

TEST(LdapBuilders, EncodeAsBer)
{
    EXPECT_EQ(L::integer(0x02, 0), std::string("\x02\x01\x00", 3));
    EXPECT_EQ(L::integer(0x02, 128), std::string("\x02\x02\x00\x80", 4));
    EXPECT_EQ(L::integer(0x02, -1), std::string("\x02\x01\xff", 3));
    EXPECT_EQ(L::tlv(0x04, std::string(200, 'a')).substr(0, 3), std::string("\x04\x81\xc8", 3));
    EXPECT_EQ(L::message(5, L::bind_response(49)), std::string("\x30\x0c\x02\x01\x05\x61\x07\x0a\x01\x31\x04\x00\x04\x00", 14));
    // Round trip: a message built with id 300 reads back as 300.
    EXPECT_EQ(L::message_id(L::message(300, L::search_done(0))), 300);
    // -1 marks input that message_id cannot take an id from.
    EXPECT_EQ(L::message_id("\x30\x03\x04\x01x"), -1);
}

// A blocking client of the fault server.
struct Client {
    // Stays -1 if the connection failed; the destructor closes only a valid descriptor.
    int fd = -1;
    explicit Client(int port) : fd(int(vextest::connect_loopback(port)))
    {
        // Bounds each recv at 5 s, so drain ends with an error instead of hanging when the server
        // never closes.
        timeval tv{5, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~Client()
    {
        if (fd >= 0)
            close(fd);
    }
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a SIGPIPE
    // that would end the test; the result is ignored.
    void send(const std::string &b) { ::send(fd, b.data(), b.size(), MSG_NOSIGNAL); }
    // Everything until the server closes; the error of the last read in *err.
    std::string drain(int *err = nullptr)
    {
        std::string out;
        char buf[4096];
        ssize_t n;
        // Ends on 0 (orderly close) or -1 (timeout or error such as a reset).
        while ((n = recv(fd, buf, sizeof buf, 0)) > 0)
            out.append(buf, size_t(n));
        if (err)
            *err = n < 0 ? errno : 0;
        return out;
    }
};

// The four clients connect in the order the scripts were added, and each expects the behaviour of
// the matching script.
TEST(FaultServer, PlaysItsScriptsPerConnection)
{
    vextest::FaultServer server;
    ASSERT_TRUE(server.ok());
    const std::string entry = L::message(2, L::search_entry("cn=x", {{"cn", {"x"}}}));
    // The reply receives the request's id and answers with id + 1, so the bind with id 9 gets id
    // 10.
    server.add(vextest::FaultScript().read_message().reply([](int id) { return L::message(id + 1, L::bind_response(0)); }).close());
    server.add(vextest::FaultScript().read_message().send_truncated(entry, 5));
    // This script reads nothing first, so the third client sends nothing and still gets the whole
    // entry back.
    server.add(vextest::FaultScript().send_split(entry, {1, 2}, 5).close());
    // The fourth client reads nothing and sees ECONNRESET from recv.
    server.add(vextest::FaultScript().reset());

    const std::string bind = L::message(9, L::tlv(0x60, L::integer(0x02, 3) + L::octets("") + L::tlv(0x80, "")));
    {
        Client c(server.port());
        c.send(bind);
        EXPECT_EQ(c.drain(), L::message(10, L::bind_response(0))) << "a wrong message id on purpose";
    }
    {
        Client c(server.port());
        c.send(bind);
        EXPECT_EQ(c.drain(), entry.substr(0, 5));
    }
    {
        Client c(server.port());
        EXPECT_EQ(c.drain(), entry);
    }
    {
        Client c(server.port());
        int err = 0;
        EXPECT_EQ(c.drain(&err), "");
        EXPECT_EQ(err, ECONNRESET);
    }
    // Bounded wait (four connections, 5000) before reading the counters, since the server records
    // connections and requests on its own.
    ASSERT_TRUE(server.wait_finished(4, 5000));
    EXPECT_EQ(server.connections(), 4);
    // Only the first two scripts read a message, so only two requests are recorded.
    ASSERT_EQ(server.requests().size(), 2u);
    EXPECT_EQ(server.requests()[0], bind);
}

TEST(FaultServer, StopEndsHeldConnections)
{
    vextest::FaultServer server;
    // The connection stays open and silent until the server is stopped.
    server.add(vextest::FaultScript().hold());
    Client c(server.port());
    ASSERT_GE(c.fd, 0);
    server.stop();  // must not wait for the client
    // Empty output means stop closed the connection; a failed stop would show up as a 5 s timeout.
    EXPECT_EQ(c.drain(), "");
}

}  // namespace
