// vexdir end to end, the way an administrator runs it, against the private
// slapd: its LDIF held to what ldapsearch prints for the same search, its
// exit statuses, and a clear one-line message for every kind of bad input.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "process.h"
#include "slapd_fixture.h"

namespace {

using vextest::ProcessOptions;
using vextest::ProcessResult;
using vextest::SampleDirectory;

const char *const bob = SampleDirectory::user_dn;

class Vexdir : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        std::string why;
        dir_ = vextest::Slapd::start({}, &why).release();
        ASSERT_NE(dir_, nullptr) << why;
        // Values that only base64 or folding can carry, on one known entry.
        std::string ldif = std::string("dn: ") + bob +
                           "\nchangetype: modify\nreplace: description\n"
                           "description: " + std::string(200, 'x') + "\n"
                           "description:: IGxlYWRpbmcgc3BhY2U=\n"
                           "description:: w6l0w6k=\n"
                           "description: <angle\n"
                           "description: inner: colon <angle\n";
        ProcessOptions o;
        o.input = ldif;
        ProcessResult r = vextest::run_process({"/usr/bin/ldapmodify", "-x", "-H", dir_->url(), "-D",
                                                SampleDirectory::root_dn, "-w", SampleDirectory::root_password},
                                               o);
        ASSERT_EQ(r.exit_code, 0) << r.errors;
    }
    static void TearDownTestSuite()
    {
        delete dir_;
        dir_ = nullptr;
    }

    static std::string hosts() { return dir_->host() + ":" + std::to_string(dir_->port()); }

    // vexdir with `args`; VEXDIR_* from the test's environment are dropped.
    static ProcessResult vexdir(std::vector<std::string> args, ProcessOptions o = {})
    {
        args.insert(args.begin(), vextest::own_directory() + "/vexdir");
        o.environment.insert(o.environment.begin(), {"VEXDIR_CONFIG", "VEXDIR_PASSWORD"});
        return vextest::run_process(args, o);
    }

    static ProcessResult ldapsearch(std::vector<std::string> args)
    {
        args.insert(args.begin(), {"/usr/bin/ldapsearch", "-LLL", "-x", "-H", dir_->url()});
        return vextest::run_process(args, {});
    }

    // A file in a folder of its own, removed with the test.
    std::string file(const std::string &name, const std::string &text)
    {
        if (folder_.empty()) {
            char templ[] = "/tmp/vexdirtest.XXXXXX";
            folder_ = mkdtemp(templ) ? templ : "/tmp";
        }
        std::string path = folder_ + "/" + name;
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
        files_.push_back(path);
        return path;
    }
    void TearDown() override
    {
        for (const auto &f : files_)
            std::remove(f.c_str());
        if (!folder_.empty())
            rmdir(folder_.c_str());
    }

    static vextest::Slapd *dir_;
    std::string folder_;
    std::vector<std::string> files_;
};

vextest::Slapd *Vexdir::dir_ = nullptr;

size_t lines(const std::string &s)
{
    return static_cast<size_t>(std::count(s.begin(), s.end(), '\n'));
}

// Searches given to both programs the same way: base, scope, filter, attributes.
struct SearchCase {
    const char *name;
    std::vector<std::string> args;
};

TEST_F(Vexdir, SearchPrintsWhatLdapsearchPrints)
{
    const SearchCase cases[] = {
        {"whole tree", {"-b", "o=internet"}},
        {"binary value folded in base64", {"-b", "o=internet", "(uid=certuser)"}},
        {"long, unsafe and inner-colon values", {"-b", bob, "-s", "base", "(objectclass=*)", "description"}},
        {"one level with attributes", {"-b", "o=internet", "-s", "one", "(objectclass=*)", "dc", "o"}},
        {"filter with no match", {"-b", "o=internet", "(uid=nobody)"}},
        {"and-or filter", {"-b", "o=internet", "(&(objectclass=inetOrgPerson)(|(uid=alice)(uid=erin)))", "mail"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"search", "-H", hosts()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ProcessResult ours = vexdir(args);
        ProcessResult peer = ldapsearch(c.args);
        ASSERT_EQ(peer.exit_code, 0);
        EXPECT_EQ(ours.exit_code, 0) << ours.errors;
        EXPECT_EQ(ours.output, peer.output);
        EXPECT_EQ(ours.errors, "");
    }
}

TEST_F(Vexdir, UrlSearchPrintsWhatLdapsearchPrintsAndNamesTheWarnings)
{
    std::string url = "ldap://" + hosts() + "/" + bob + "?cn,mail?base";
    ProcessResult ours = vexdir({"urlsearch", url});
    EXPECT_EQ(ours.exit_code, 0) << ours.errors;
    EXPECT_EQ(ours.output, ldapsearch({"-b", bob, "-s", "base", "(objectclass=*)", "cn", "mail"}).output);
    EXPECT_EQ(ours.errors, "");

    // A user part with a character not allowed there and an unknown scope:
    // the search still runs (base scope), and the warnings come in words.
    ProcessResult warned = vexdir({"urlsearch", "ldap://a^b@" + hosts() + "/" + bob + "?cn?bas"});
    EXPECT_EQ(warned.exit_code, 0) << warned.errors;
    EXPECT_NE(warned.output.find("cn: Bob User"), std::string::npos);
    EXPECT_NE(warned.errors.find("warnings: user ldap_scope"), std::string::npos) << warned.errors;
    EXPECT_EQ(lines(warned.errors), 1u);
}

TEST_F(Vexdir, BindsWithThePasswordFromFileEnvironmentOrOptionFile)
{
    std::string pwfile = file("pw", std::string(SampleDirectory::user_password) + "\n");
    std::vector<std::string> search = {"search", "-H", hosts(), "-D", bob, "-b", bob, "-s", "base",
                                       "(objectclass=*)", "uid"};
    std::string expected = std::string("dn: ") + bob + "\nuid: bob\n\n";

    auto with_file = search;
    with_file.insert(with_file.end(), {"--password-file", pwfile});
    ProcessResult r = vexdir(with_file);
    EXPECT_EQ(r.exit_code, 0) << r.errors;
    EXPECT_EQ(r.output, expected);

    ProcessOptions env;
    env.environment = {std::string("VEXDIR_PASSWORD=") + SampleDirectory::user_password};
    r = vexdir(search, env);
    EXPECT_EQ(r.exit_code, 0) << r.errors;
    EXPECT_EQ(r.output, expected);

    // Everything from the option file, and a flag overriding one line of it.
    std::string conf = file("vexdir.conf", "# where the directory is\nhost = 127.0.0.1:1\nbind-dn = " +
                                               std::string(bob) + "\npassword-file = " + pwfile +
                                               "\nbase = " + bob + "\n");
    r = vexdir({"search", "-c", conf, "-H", hosts(), "-s", "base", "(objectclass=*)", "uid"});
    EXPECT_EQ(r.exit_code, 0) << r.errors;
    EXPECT_EQ(r.output, expected);

    ProcessOptions by_env;
    by_env.environment = {"VEXDIR_CONFIG=" + conf};
    r = vexdir({"search", "-s", "base", "(objectclass=*)", "uid"}, by_env);
    EXPECT_EQ(r.exit_code, 1) << "the file's host is not listening";
    EXPECT_NE(r.errors.find("Could not connect to the LDAP server (91)"), std::string::npos) << r.errors;
}

// Every kind of bad input: its exit status and one line naming the trouble,
// with nothing on standard output.
struct BadCase {
    const char *name;
    std::vector<std::string> args;
    int status;
    const char *says;
    std::vector<std::string> env = {};
};

TEST_F(Vexdir, BadInputGetsOneClearLineAndItsStatus)
{
    std::string h = hosts();
    std::string bad_conf = file("bad.conf", "host = x\nthis line has no delimiter\n");
    std::string pwfile = file("pw", "wrong-password\n");
    const BadCase cases[] = {
        {"no command", {}, 2, "no command given (try 'vexdir --help')"},
        {"unknown command", {"lookup"}, 2, "unknown command 'lookup'"},
        {"unknown option", {"search", "--colour"}, 2, "unknown option '--colour' (try 'vexdir search --help')"},
        {"unknown short option", {"search", "-Q"}, 2, "unknown option '-Q'"},
        {"option of another command", {"dump", "--base", "o=x"}, 2, "option '--base' does not apply to dump"},
        {"missing value", {"search", "-b"}, 2, "option '-b' needs a value (DN)"},
        {"bad number", {"search", "--port", "99999"}, 2, "'99999' is not a number from 1 to 65535"},
        {"bad scope", {"search", "-s", "subtree"}, 2, "'subtree' is not a scope (base, one, sub)"},
        {"switch with a value", {"search", "--tls=yes"}, 2, "option '--tls' takes no value"},
        {"malformed filter", {"search", "-H", h, "-b", "o=internet", "(uid=bob"}, 2, "malformed filter '(uid=bob'"},
        {"malformed URL", {"urlsearch", "ldapx://host/o=x"}, 2, "malformed LDAP URL 'ldapx://host/o=x'"},
        {"URL with a query after the host", {"urlsearch", "ldap://host?x"}, 2, "malformed LDAP URL"},
        {"two URLs", {"urlsearch", "ldap:///a", "ldap:///b"}, 2, "urlsearch takes one URL"},
        {"no such base", {"search", "-H", h, "-b", "o=nowhere"}, 1, "search failed: no such object (32)"},
        {"unreachable host", {"search", "-H", "127.0.0.1:1", "-b", "o=internet"}, 1,
         "search failed: Could not connect to the LDAP server (91): connect error"},
        {"unknown host name", {"search", "-H", "no-such-host.invalid", "-b", "o=internet"}, 1,
         "Could not connect to the LDAP server (91)"},
        {"wrong password", {"search", "-H", h, "-D", SampleDirectory::root_dn, "-y", pwfile, "-b", "o=internet"}, 1,
         "invalid credentials"},
        {"missing password file", {"search", "-H", h, "-D", SampleDirectory::root_dn, "-y", "/nonexistent/pw"}, 2,
         "cannot read password file '/nonexistent/pw'"},
        {"bind DN and no way to get a password", {"search", "-H", h, "-D", SampleDirectory::root_dn}, 2,
         "a bind DN needs a password"},
        {"missing option file", {"search", "-c", "/nonexistent/vexdir.conf"}, 2,
         "cannot read option file '/nonexistent/vexdir.conf'"},
        {"option file with a bad line", {"search", "-c", bad_conf}, 2, "Missing delimiter"},
        {"option file from the environment", {"search"}, 2, "cannot read option file '/nonexistent/env.conf'",
         {"VEXDIR_CONFIG=/nonexistent/env.conf"}},
        {"missing dump file", {"dump", "/nonexistent/message.ber"}, 2, "cannot read '/nonexistent/message.ber'"},
        {"in-flight without async", {"bench", "-A", "4"}, 2, "--in-flight goes with --async"},
        {"bench of a failing search", {"bench", "-H", h, "-b", "o=nowhere", "-n", "10"}, 1,
         "search failed: no such object (32)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ProcessOptions o;
        o.environment = c.env;
        ProcessResult r = vexdir(c.args, o);
        EXPECT_EQ(r.exit_code, c.status) << r.errors;
        EXPECT_EQ(r.output, "");
        EXPECT_EQ(lines(r.errors), 1u) << r.errors;
        EXPECT_EQ(r.errors.rfind("vexdir: ", 0), 0u) << r.errors;
        EXPECT_NE(r.errors.find(c.says), std::string::npos) << r.errors;
    }
}

TEST_F(Vexdir, HelpListsEveryOption)
{
    ProcessResult all = vexdir({"--help"});
    EXPECT_EQ(all.exit_code, 0);
    for (const char *word : {"search", "urlsearch", "dump", "bench", "--config", "--host", "--port", "--secure-port",
                             "--bind-dn", "--password-file", "--tls", "--ca-file", "--timeout", "--connect-timeout",
                             "--trace", "--base", "--scope", "--sizelimit", "--deref", "--mark", "--count",
                             "--seconds", "--threads", "--async", "--in-flight", "--compare", "--help"})
        EXPECT_NE(all.output.find(word), std::string::npos) << word;

    ProcessResult dump = vexdir({"dump", "--help"});
    EXPECT_EQ(dump.exit_code, 0);
    EXPECT_NE(dump.output.find("Usage: vexdir dump"), std::string::npos);
    EXPECT_NE(dump.output.find("--mark"), std::string::npos);
    EXPECT_EQ(dump.output.find("--compare"), std::string::npos) << "bench's options are not dump's";

    ProcessResult bench = vexdir({"bench", "-h"});
    for (const char *word : {"--count", "--threads", "--async", "--in-flight", "--compare", "--host", "--base"})
        EXPECT_NE(bench.output.find(word), std::string::npos) << word;
}

TEST_F(Vexdir, DumpPrintsTheMessageAsThePoolsTraceDoes)
{
    const std::string expected = "< SEQUENCE {5} \n"
                                 "<  INTEGER {1} 0x07 7\n"
                                 "<  APPLICATION LDAP-DELETE {0} \n";
    ProcessOptions hex;
    hex.input = "30 05 02 01\n07 4a 00\n";
    ProcessResult r = vexdir({"dump"}, hex);
    EXPECT_EQ(r.exit_code, 0) << r.errors;
    EXPECT_EQ(r.output, expected);

    std::string ber = file("message.ber", std::string("\x30\x05\x02\x01\x07\x4a\x00", 7));
    r = vexdir({"dump", "--mark", ">", ber});
    EXPECT_EQ(r.exit_code, 0) << r.errors;
    EXPECT_EQ(r.output, "> SEQUENCE {5} \n>  INTEGER {1} 0x07 7\n>  APPLICATION LDAP-DELETE {0} \n");

    // A message that lies about its length is printed up to the lie.
    hex.input = "30 09 02 01 07 4a 00 00 00 00";
    r = vexdir({"dump"}, hex);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_NE(r.output.find("inner length 9 exceeds outer length 8"), std::string::npos) << r.output;

    for (const char *bad : {"30 0", "30 zz", "3 005", ""}) {
        SCOPED_TRACE(bad);
        hex.input = bad;
        r = vexdir({"dump"}, hex);
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_EQ(lines(r.errors), 1u) << r.errors;
    }
}

TEST_F(Vexdir, TraceShowsRequestAndResponseOnStandardError)
{
    ProcessResult r = vexdir({"--trace", "search", "-H", hosts(), "-b", bob, "-s", "base", "(objectclass=*)", "cn"});
    EXPECT_EQ(r.exit_code, 0) << r.errors;
    EXPECT_EQ(r.output, std::string("dn: ") + bob + "\ncn: Bob User\n\n");
    EXPECT_NE(r.errors.find(">  APPLICATION LDAP-SEARCH {"), std::string::npos) << r.errors;
    EXPECT_NE(r.errors.find("<  APPLICATION LDAP-SEARCH-RESULT-ENTRY {"), std::string::npos) << r.errors;
    EXPECT_NE(r.errors.find("<  APPLICATION LDAP-SEARCH-RESULT-DONE {"), std::string::npos) << r.errors;
    EXPECT_NE(r.errors.find("(ldap 0x"), std::string::npos);
}

TEST_F(Vexdir, SecureSearchTrustsOnlyTheGivenCa)
{
    std::vector<std::string> args = {"search", "-H", "localhost", "--tls", "--secure-port",
                                     std::to_string(dir_->tls_port()), "-b", bob, "-s", "base", "(objectclass=*)",
                                     "cn"};
    auto trusted = args;
    trusted.insert(trusted.end(), {"--ca-file", dir_->ca_file()});
    ProcessResult r = vexdir(trusted);
    EXPECT_EQ(r.exit_code, 0) << r.errors;
    EXPECT_EQ(r.output, std::string("dn: ") + bob + "\ncn: Bob User\n\n");

    auto other = args;
    other.insert(other.end(), {"--ca-file", dir_->other_ca_file()});
    r = vexdir(other);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.errors.find("SSL Enable failed"), std::string::npos) << r.errors;
}

TEST_F(Vexdir, BenchSummarisesAndComparesWithoutAProgressLineWhenPiped)
{
    struct BenchCase {
        const char *name;
        std::vector<std::string> extra;
    };
    const BenchCase cases[] = {
        {"threads", {"-n", "200", "-t", "2"}},
        {"async", {"-n", "200", "--async", "-A", "4"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"bench", "-H", hosts(), "-b", bob, "-s", "base", "--compare"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        args.insert(args.end(), {"(objectclass=*)", "cn", "mail"});
        ProcessResult r = vexdir(args);
        EXPECT_EQ(r.exit_code, 0) << r.errors;
        EXPECT_NE(r.output.find("pool     200 searches in "), std::string::npos) << r.output;
        EXPECT_NE(r.output.find("libldap  200 searches in "), std::string::npos) << r.output;
        EXPECT_NE(r.output.find("latency p50 "), std::string::npos);
        EXPECT_NE(r.output.find("p99 "), std::string::npos);
        EXPECT_NE(r.output.find("pool / libldap searches per second: "), std::string::npos) << r.output;
        EXPECT_EQ(r.output.find('\r'), std::string::npos) << "no progress line into a pipe";
    }
}

}  // namespace
