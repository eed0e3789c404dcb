// vexdir isadmin against the private slapd with the administrator groups of
// duser.ldif: the answer in words and in the exit status, and a clear line
// when the question cannot be asked.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vexdir_slapd.h"

namespace {

using vdtest::ProcessResult;
using vdtest::vexdir;

class VexdirIsadmin : public vdtest::DomainDirectorySuite {
protected:
    static void SetUpTestSuite() { start_directory(VEX_DUSER_LDIF); }
};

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

// As grep's: 2 when the question could not be asked, so that a script
// tells "not an administrator" (1) from "could not ask".
TEST_F(VexdirIsadmin, SaysWhyAQuestionCannotBeAsked)
{
    ProcessResult r = run({"isadmin", "nothere.def", "ann"});
    EXPECT_EQ(r.exit_code, 2);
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
