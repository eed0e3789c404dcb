// vexdir's domain-map commands against the private slapd holding the
// hosted-domain directories: what an administrator sees of a domain, of the
// domain a DN belongs to, and of the list of domains, and a clear line for
// each way a question can fail.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "vexdir_slapd.h"

namespace {

using vdtest::ProcessResult;
using vdtest::vexdir;

class VexdirDomains : public vdtest::DomainDirectorySuite {
protected:
    // Starts the directory once, before the first test of the suite, and not before each test.
    static void SetUpTestSuite() { start_directory(nullptr); }
};

// The name becomes the test's name, so it must be a valid test identifier. The output is the whole
// of standard output, compared exactly once the timing has been replaced.
struct EntryCase {
    const char *name;
    std::vector<std::string> args;
    std::string out;
};

class VexdirEntries : public VexdirDomains, public ::testing::WithParamInterface<EntryCase> {};

// The one figure that varies from run to run, the time of a cached lookup, as "@".
std::string without_time(std::string out)
{
    // For "# 3 lookups, 2 answered from the cache, 17 us each\n", end points at " us each" and
    // start at the ", " just before "17". The two-character number is then replaced, giving ", @
    // us each". Without " us each", or without a ", " before it, both positions are npos and the
    // text is returned unchanged.
    size_t end = out.find(" us each\n");
    size_t start = end == std::string::npos ? end : out.rfind(", ", end);
    if (start != std::string::npos)
        out.replace(start + 2, end - start - 2, "@");
    return out;
}

TEST_P(VexdirEntries, PrintTheEntryTheMapBuilds)
{
    // run points vexdir at the suite's directory, unlike the plain vexdir call in the last test of
    // this file.
    ProcessResult r = run(GetParam().args);
    EXPECT_EQ(r.exit_code, 0) << r.errors;
    EXPECT_EQ(without_time(r.output), GetParam().out);
    EXPECT_EQ(r.errors, "");
}

// Extra arguments after the name are attributes to print. Values tagged ";base-node" appear
// alongside untagged values of the same attribute. A lookup in another letter case still matches,
// and the stored case of dn, domainName and canonicalName is printed as it is kept. With --repeat,
// the last line reports the lookup and cache counts.
INSTANTIATE_TEST_SUITE_P(
    Cases, VexdirEntries,
    ::testing::Values(
        EntryCase{"BaseNodeElsewhereWithValuesOfBothNodes",
                  {"domain", "abc.def", "businessCategory", "l", "description"},
                  "dn: dc=abc,dc=def,o=internet\ndomainName: abc.def\ncanonicalName: abc.def\ncanonicalFlag: 3\n"
                  "baseDn: o=abc.def,o=internet\nsource: directory\nbusinessCategory: a\nbusinessCategory: bc\n"
                  "l;base-node: base city\ndescription: domain entry of abc.def\n"
                  "description;base-node: base node of abc.def\n\n"},
        EntryCase{"CanonicalNameInOtherCase",
                  {"domain", "FLAGONE.def"},
                  "dn: dc=flagone,dc=def,o=internet\ndomainName: flagone.def\ncanonicalName: FlagOne.def\n"
                  "canonicalFlag: 1\nbaseDn: o=flagone.def,o=internet\nsource: directory\n\n"},
        EntryCase{"DomainDnInUpperCase",
                  {"domain", "flagtwo.def"},
                  "dn: dc=FlagTwo,dc=def,o=internet\ndomainName: FlagTwo.def\ncanonicalName: flagtwo.def\n"
                  "canonicalFlag: 2\nbaseDn: o=flagtwo.def,o=internet\nsource: directory\n\n"},
        EntryCase{"AnotherDomainsCanonicalName",
                  {"domain", "sharer.def"},
                  "dn: dc=sharer,dc=def,o=internet\ndomainName: sharer.def\ncanonicalName: abc.def\n"
                  "canonicalFlag: 0\nbaseDn: o=abc.def,o=internet\nsource: directory\n\n"},
        EntryCase{"Alias",
                  {"domain", "alias.def"},
                  "dn: dc=xyz,dc=def,o=internet\ndomainName: xyz.def\ncanonicalName: xyz.def\ncanonicalFlag: 3\n"
                  "baseDn: o=xyz.def,o=internet\nsource: directory\n\n"},
        EntryCase{"DomainOfAUserBelowABaseDn",
                  {"basedn", "uid=joe, ou=People, o=abc.def, o=internet", "l"},
                  "dn: dc=abc,dc=def,o=internet\ndomainName: abc.def\ncanonicalName: abc.def\ncanonicalFlag: 3\n"
                  "baseDn: o=abc.def,o=internet\nsource: directory\nl;base-node: base city\n\n"},
        EntryCase{"RepeatedLookupsComeFromTheCache",
                  {"domain", "self.def", "--repeat", "3"},
                  "dn: dc=self,dc=def,o=internet\ndomainName: self.def\ncanonicalName: self.def\ncanonicalFlag: 3\n"
                  "baseDn: dc=self,dc=def,o=internet\nsource: directory\n\n"
                  "# 3 lookups, 2 answered from the cache, @ us each\n"}),
    [](const ::testing::TestParamInfo<EntryCase> &i) { return std::string(i.param.name); });

// Unlike the cli table, the whole error text is compared, trailing newline included.
struct FailureCase {
    const char *name;
    std::vector<std::string> args;
    int status;
    std::string error;
};

class VexdirFailures : public VexdirDomains, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(VexdirFailures, GetOneClearLineAndTheirStatus)
{
    ProcessResult r = run(GetParam().args);
    // Status 1 when the directory holds no matching domain; status 2 when the arguments themselves
    // are refused.
    EXPECT_EQ(r.exit_code, GetParam().status);
    EXPECT_EQ(r.output, "");
    EXPECT_EQ(r.errors, GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, VexdirFailures,
    ::testing::Values(
        FailureCase{"UnknownDomain", {"domain", "nosuch.def"}, 1, "vexdir: no hosted domain 'nosuch.def' (No entry, -1)\n"},
        FailureCase{"AliasOfAnAlias", {"domain", "alias2.def"}, 1, "vexdir: no hosted domain 'alias2.def' (No entry, -1)\n"},
        FailureCase{"AliasToAMissingEntry", {"domain", "lost.def"}, 1, "vexdir: no hosted domain 'lost.def' (No entry, -1)\n"},
        FailureCase{"DnOfNoDomain",
                    {"basedn", "o=nowhere-else,o=internet"},
                    1,
                    "vexdir: no hosted domain holds 'o=nowhere-else,o=internet' (No entry, -1)\n"},
        FailureCase{"EmptyLabel",
                    {"domain", "a..b"},
                    2,
                    "vexdir: 'a..b' is not a domain name (an empty label, or a character no domain name holds)\n"},
        FailureCase{"NoName", {"domain"}, 2, "vexdir: domain needs a domain name (try 'vexdir domain --help')\n"},
        FailureCase{"NoDn", {"basedn"}, 2, "vexdir: basedn needs a DN (try 'vexdir basedn --help')\n"},
        FailureCase{"ListWithArguments", {"domains", "x"}, 2, "vexdir: domains takes no arguments (try 'vexdir domains --help')\n"},
        FailureCase{"SchemaOutOfRange", {"domains", "--schema", "3"}, 2,
                    "vexdir: option '--schema': '3' is not a number from 1 to 2 (try 'vexdir domains --help')\n"},
        FailureCase{"RepeatIsForLookups", {"domains", "--repeat", "2"}, 2,
                    "vexdir: option '--repeat' does not apply to domains (try 'vexdir domains --help')\n"}),
    [](const ::testing::TestParamInfo<FailureCase> &i) { return std::string(i.param.name); });

TEST_F(VexdirDomains, ListIsEveryHostedDomainOncePerLine)
{
    ProcessResult r = run({"domains"});
    ASSERT_EQ(r.exit_code, 0) << r.errors;
    EXPECT_EQ(r.errors, "") << "no progress line when standard error is not a terminal";
    std::vector<std::string> names;
    // Splits the output at each "\n". Text after the last newline would not be counted as a name.
    for (size_t at = 0, end; (end = r.output.find('\n', at)) != std::string::npos; at = end + 1)
        names.push_back(r.output.substr(at, end - at));
    // Each listed domain must appear exactly once, so both a missing line and a repeated line
    // fail. That includes FlagTwo.def, which is printed in its stored case.
    for (const char *expected : {"abc.def", "self.def", "xyz.def", "nobase.def", "FlagTwo.def", "paren.def"})
        EXPECT_EQ(std::count(names.begin(), names.end(), expected), 1) << expected << " in\n" << r.output;
    EXPECT_EQ(std::count(names.begin(), names.end(), "def"), 0) << "the parent of the domains is no domain";
}

// Debug lines from --map-debug must go only to standard error, leaving standard output starting
// with the entry itself.
TEST_F(VexdirDomains, DebugLinesGoToStandardError)
{
    ProcessResult r = run({"domain", "xyz.def", "--map-debug", "3"});
    ASSERT_EQ(r.exit_code, 0) << r.errors;
    EXPECT_NE(r.errors.find("xyz.def"), std::string::npos) << r.errors;
    EXPECT_EQ(r.output.rfind("dn: dc=xyz,dc=def,o=internet\n", 0), 0u) << r.output;
}

TEST_F(VexdirDomains, UnreachableDirectoryIsADirectoryError)
{
    // Uses vexdir directly, so -H sends it to a closed port instead of the suite's directory. The
    // --connect-timeout of 2 bounds how long the test waits for the connection to fail.
    ProcessResult r = vexdir({"domain", "-H", "127.0.0.1:1", "--connect-timeout", "2", "abc.def"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.output, "");
    EXPECT_EQ(r.errors.rfind("vexdir: no hosted domain 'abc.def': the directory answered ", 0), 0u) << r.errors;
}

}  // namespace
