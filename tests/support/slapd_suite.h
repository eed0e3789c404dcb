// A GoogleTest suite sharing one private slapd (with TLS) among its tests:
// started before the suite's first test, stopped by its pid after the last.
// Under Wine the suite cannot start it: a CTest fixture (cmake/slapd-fixture)
// runs it natively on the Linux loopback, and the suite reads its ports from
// $VEX_SLAPD_STATE.
//
//   class MySuite : public vextest::SlapdSuite {};
//   TEST_F(MySuite, Something) { ... dir_->url() ... }
//
// A suite that overrides SetUp calls SlapdSuite::SetUp() first: it fails the
// test, with the reason, when the server did not start.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "slapd_fixture.h"

namespace vextest {

#ifdef _WIN32
// The private slapd of the fixture, seen from the Windows program.
class RemoteSlapd {
public:
    static std::unique_ptr<RemoteSlapd> start(const SlapdOptions &, std::string *why)
    {
        const char *state = std::getenv("VEX_SLAPD_STATE");
        if (!state) {
            *why = "VEX_SLAPD_STATE is not set (the slapd fixture did not run)";
            return nullptr;
        }
        std::unique_ptr<RemoteSlapd> d(new RemoteSlapd);
        std::ifstream(std::string(state) + "/port") >> d->port_;
        std::ifstream(std::string(state) + "/tls_port") >> d->tls_port_;
        if (d->port_ <= 0) {
            *why = std::string("no port in ") + state + "/port";
            return nullptr;
        }
        return d;
    }
    const std::string &host() const { return host_; }
    int port() const { return port_; }
    int tls_port() const { return tls_port_; }
    std::string url() const { return "ldap://" + host_ + ":" + std::to_string(port_); }
    std::string base_dn() const { return SampleDirectory::base_dn; }
    std::string root_dn() const { return SampleDirectory::root_dn; }
    std::string root_password() const { return SampleDirectory::root_password; }
    double start_seconds() const { return 0; }

private:
    RemoteSlapd() = default;
    std::string host_ = "127.0.0.1";
    int port_ = 0;
    int tls_port_ = 0;
};
using SuiteSlapd = RemoteSlapd;
#else
using SuiteSlapd = Slapd;
#endif

class SlapdSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        std::string why;
        dir_ = SuiteSlapd::start({}, &why).release();
        if (!dir_)
            why_ = why;
        else
            std::printf("slapd started in %.3f s\n", dir_->start_seconds());
    }
    static void TearDownTestSuite()
    {
        delete dir_;
        dir_ = nullptr;
    }
    void SetUp() override { ASSERT_NE(dir_, nullptr) << why_; }

    static inline SuiteSlapd *dir_ = nullptr;
    static inline std::string why_;
};

}  // namespace vextest
