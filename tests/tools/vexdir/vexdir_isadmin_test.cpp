// vexdir isadmin against the private slapd with the administrator groups of
// duser.ldif: the answer in words and in the exit status, and a clear line
// when the question cannot be asked.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "slapd_fixture.h"
#include "vexdir_run.h"

namespace {

using vdtest::ProcessResult;
using vdtest::vexdir;

class VexdirIsadmin : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        std::ifstream in(VEX_DUSER_LDIF);
        std::ostringstream ldif;
        ldif << in.rdbuf();
        std::string why;
        vextest::SlapdOptions o;
        o.tls = false;
        o.data = vextest::SlapdData::domains_schema1;
        o.extra_ldif = ldif.str();
        dir_ = vextest::Slapd::start(o, &why).release();
        ASSERT_NE(dir_, nullptr) << why;
    }
    static void TearDownTestSuite()
    {
        delete dir_;
        dir_ = nullptr;
    }

    static ProcessResult run(std::vector<std::string> args)
    {
        args.insert(args.begin() + 1, {"-H", dir_->host() + ":" + std::to_string(dir_->port())});
        return vexdir(args);
    }

    static vextest::Slapd *dir_;
};

vextest::Slapd *VexdirIsadmin::dir_ = nullptr;

struct Answer {
    const char *domain;
    const char *subject;
    int status;
    const char *out;
};

TEST_F(VexdirIsadmin, AnswersInWordsAndInTheStatus)
{
    const Answer answers[] = {
        {"abc.def", "ann", 0, "ann is an administrator of abc.def\n"},
        {"ABC.def", "uid=hal, ou=People, o=abc.def, o=internet", 0,
         "uid=hal, ou=People, o=abc.def, o=internet is an administrator of abc.def\n"},
        {"abc.def", "xena@xyz.def", 0, "xena@xyz.def is an administrator of abc.def\n"},
        {"abc.def", "joe", 1, "joe is not an administrator of abc.def\n"},
        {"chain.def", "level5", 1, "level5 is not an administrator of chain.def\n"},
    };
    for (const auto &a : answers) {
        SCOPED_TRACE(a.subject);
        ProcessResult r = run({"isadmin", a.domain, a.subject});
        EXPECT_EQ(r.exit_code, a.status) << r.errors;
        EXPECT_EQ(r.output, a.out);
        EXPECT_EQ(r.errors, "");
    }
}

TEST_F(VexdirIsadmin, SaysWhyAQuestionCannotBeAsked)
{
    ProcessResult r = run({"isadmin", "nothere.def", "ann"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.output, "");
    EXPECT_NE(r.errors.find("no hosted domain 'nothere.def'"), std::string::npos) << r.errors;

    r = run({"isadmin", "abc.def", "uid=ann," + std::string(1100, 'x')});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_NE(r.errors.find("longer than 1024 characters"), std::string::npos) << r.errors;

    r = run({"isadmin", "abc.def"});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_NE(r.errors.find("isadmin needs a domain and a DN or identifier"), std::string::npos) << r.errors;
}

}  // namespace
