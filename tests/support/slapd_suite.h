// A GoogleTest suite sharing one private slapd (with TLS) among its tests:
// started before the suite's first test, stopped by its pid after the last.
//
//   class MySuite : public vextest::SlapdSuite {};
//   TEST_F(MySuite, Something) { ... dir_->url() ... }
//
// A suite that overrides SetUp calls SlapdSuite::SetUp() first: it fails the
// test, with the reason, when the server did not start.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "slapd_fixture.h"

namespace vextest {

class SlapdSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        std::string why;
        dir_ = Slapd::start({}, &why).release();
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

    static inline Slapd *dir_ = nullptr;
    static inline std::string why_;
};

}  // namespace vextest
