// vexdir end to end, the way an administrator runs it, against the private
// slapd: its LDIF held to what ldapsearch prints for the same search, its
// exit statuses, and a clear one-line message for every kind of bad input.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "slapd_fixture.h"
#include "vexdir_slapd.h"

namespace {

using vdtest::lines;
using vdtest::ProcessOptions;
using vdtest::ProcessResult;
using vdtest::vexdir;
using vextest::SampleDirectory;

// The sample directory's user entry. The test file calls it bob throughout, and most searches
// below use it as their base.
const char *const bob = SampleDirectory::user_dn;

class Vexdir : public vdtest::SampleDirectorySuite {
protected:
    // Runs once for the suite. It starts the server and then, as the root DN, replaces the
    // description values of bob's entry through ldapmodify on standard input, so the search cases
    // have values that must come out folded or in base64.
    static void SetUpTestSuite()
    {
        start_directory();
        // An ASSERT inside start_directory returns only from that helper, so the null check is
        // repeated here to stop the set-up itself.
        ASSERT_NE(dir_, nullptr);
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
        // Any later case that reads description depends on this modify having succeeded, so a
        // failure ends the suite's set-up.
        ASSERT_EQ(r.exit_code, 0) << r.errors;
    }
};

// Searches given to both programs the same way: base, scope, filter, attributes.
struct SearchCase {
    const char *name;
    std::vector<std::string> args;
};

// Each case goes through both programs with the same base, scope, filter and attributes. Standard
// output must match byte for byte, including order, folding and base64, and vexdir must write
// nothing to standard error.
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
        // vexdir takes host:port through -H, while ldapsearch gets the server's URL inside the
        // fixture's helper. Only the shared search arguments come from the case.
        std::vector<std::string> args = {"search", "-H", hosts()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ProcessResult ours = vexdir(args);
        ProcessResult peer = ldapsearch(c.args);
        // If ldapsearch itself fails, the comparison says nothing, so the loop stops here rather
        // than recording a mismatch.
        ASSERT_EQ(peer.exit_code, 0);
        EXPECT_EQ(ours.exit_code, 0) << ours.errors;
        EXPECT_EQ(ours.output, peer.output);
        EXPECT_EQ(ours.errors, "");
    }
}

TEST_F(Vexdir, UrlSearchPrintsWhatLdapsearchPrintsAndNamesTheWarnings)
{
    // The URL's parts are host:port, then the base DN, then the attributes cn and mail, then the
    // scope base. The expected output is what ldapsearch prints for the same base search with
    // those two attributes.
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
    EXPECT_EQ(warned.errors, "vexdir: LDAP URL: the user part holds a character not allowed there\n"
                             "vexdir: LDAP URL: scope 'bas' is none of base, one, sub: searching with base scope\n");
}

TEST_F(Vexdir, BindsWithThePasswordFromFileEnvironmentOrOptionFile)
{
    // The file ends with a newline, which vexdir must not take as part of the password.
    std::string pwfile = file("pw", std::string(SampleDirectory::user_password) + "\n");
    std::vector<std::string> search = {"search", "-H", hosts(), "-D", bob, "-b", bob, "-s", "base",
                                       "(objectclass=*)", "uid"};
    // A single entry with only uid, ended by the blank line that closes an LDIF record.
    std::string expected = std::string("dn: ") + bob + "\nuid: bob\n\n";

    auto with_file = search;
    with_file.insert(with_file.end(), {"--password-file", pwfile});
    ProcessResult r = vexdir(with_file);
    EXPECT_EQ(r.exit_code, 0) << r.errors;
    EXPECT_EQ(r.output, expected);

    ProcessOptions env;
    // No password option is given here, so the bind can only use the password from VEXDIR_PASSWORD
    // in the child's environment.
    env.environment = {std::string("VEXDIR_PASSWORD=") + SampleDirectory::user_password};
    r = vexdir(search, env);
    EXPECT_EQ(r.exit_code, 0) << r.errors;
    EXPECT_EQ(r.output, expected);

    // Everything from the option file, and a flag overriding one line of it.
    std::string conf = file("vexdir.conf", "# where the directory is\nhost = 127.0.0.1:1\nbind-dn = " +
                                               std::string(bob) + "\npassword-file = " + pwfile +
                                               "\nbase = " + bob + "\n");
    // No -b or -D on the command line: base and bind DN must come from the file named by -c.
    r = vexdir({"search", "-c", conf, "-H", hosts(), "-s", "base", "(objectclass=*)", "uid"});
    EXPECT_EQ(r.exit_code, 0) << r.errors;
    EXPECT_EQ(r.output, expected);

    ProcessOptions by_env;
    by_env.environment = {"VEXDIR_CONFIG=" + conf};
    // Here no -H is given, so the file's unreachable host is used. The run must fail with the
    // connect error code 91, which proves that the file was read through VEXDIR_CONFIG.
    r = vexdir({"search", "-s", "base", "(objectclass=*)", "uid"}, by_env);
    EXPECT_EQ(r.exit_code, 1) << "the file's host is not listening";
    EXPECT_NE(r.errors.find("Could not connect to the LDAP server (91)"), std::string::npos) << r.errors;
}

// Bad input that needs the server to show: one line, its status.
TEST_F(Vexdir, DirectoryErrorsGetOneClearLine)
{
    // A password file that exists but holds the wrong password, so the failure comes from the
    // server and not from reading the file.
    std::string pwfile = file("pw", "wrong-password\n");
    struct BadCase {
        const char *name;
        std::vector<std::string> args;
        const char *says;
    };
    // Each case must end with status 1, print nothing on standard output, and write exactly one
    // line to standard error that contains the given text, including the server's numeric result
    // code. The bench case shows that bench reports its check search's failure like search does.
    const BadCase cases[] = {
        {"no such base", {"search", "-H", hosts(), "-b", "o=nowhere"}, "search failed: no such object (32)"},
        {"wrong password", {"search", "-H", hosts(), "-D", SampleDirectory::root_dn, "-y", pwfile, "-b", "o=internet"},
         "search failed: bind as 'cn=admin,o=internet' refused: invalid credentials (49)"},
        {"bench of a failing search", {"bench", "-H", hosts(), "-b", "o=nowhere", "-n", "10"},
         "search failed: no such object (32)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ProcessResult r = vexdir(c.args);
        EXPECT_EQ(r.exit_code, 1) << r.errors;
        EXPECT_EQ(r.output, "");
        EXPECT_EQ(lines(r.errors), 1u) << r.errors;
        EXPECT_NE(r.errors.find(c.says), std::string::npos) << r.errors;
    }
}

TEST_F(Vexdir, TraceShowsRequestAndResponseOnStandardError)
{
    // --trace comes before the command name, as a global option.
    ProcessResult r = vexdir({"--trace", "search", "-H", hosts(), "-b", bob, "-s", "base", "(objectclass=*)", "cn"});
    EXPECT_EQ(r.exit_code, 0) << r.errors;
    // The LDIF on standard output is unchanged by tracing: the trace goes only to standard error.
    EXPECT_EQ(r.output, std::string("dn: ") + bob + "\ncn: Bob User\n\n");
    EXPECT_NE(r.errors.find(">  APPLICATION LDAP-SEARCH {"), std::string::npos) << r.errors;
    EXPECT_NE(r.errors.find("<  APPLICATION LDAP-SEARCH-RESULT-ENTRY {"), std::string::npos) << r.errors;
    EXPECT_NE(r.errors.find("<  APPLICATION LDAP-SEARCH-RESULT-DONE {"), std::string::npos) << r.errors;
    // Each traced line is expected to carry a hexadecimal handle after the text shown.
    EXPECT_NE(r.errors.find("(ldap 0x"), std::string::npos);
}

TEST_F(Vexdir, SecureSearchTrustsOnlyTheGivenCa)
{
    // The host is given as localhost rather than the fixture's host:port, so the certificate is
    // checked against that name and the TLS port comes from --secure-port.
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
    // The same search with a CA that did not sign the server's certificate must end with status 1
    // and the handshake message, not with a result.
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.errors.find("TLS handshake with 'localhost' failed: the server's certificate is not trusted"),
              std::string::npos)
        << r.errors;
}

TEST_F(Vexdir, BenchSummarisesAndComparesWithoutAProgressLineWhenPiped)
{
    struct BenchCase {
        const char *name;
        std::vector<std::string> extra;
    };
    // One case runs the synchronous path on 2 threads, the other the asynchronous path with 4 in
    // flight. Both use 200 searches with --compare, so both sides report 200.
    const BenchCase cases[] = {
        {"threads", {"-n", "200", "-t", "2"}},
        {"async", {"-n", "200", "--async", "-A", "4"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // --compare makes bench print a libldap line and the ratio lines next to the pool line.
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
        EXPECT_NE(r.output.find("pool / libldap, median of the round ratios "), std::string::npos) << r.output;
        EXPECT_NE(r.output.find("; ratio of the totals' rates "), std::string::npos) << r.output;
        EXPECT_NE(r.output.find("; ratio of the median latencies "), std::string::npos) << r.output;
        // The output is a pipe, not a terminal, so Progress never starts its thread and no
        // carriage return can appear.
        EXPECT_EQ(r.output.find('\r'), std::string::npos) << "no progress line into a pipe";
    }
}



TEST_F(Vexdir, AuthChecksAPasswordWithoutEchoingIt)
{
    ProcessOptions right;
    right.environment = {std::string("VEXDIR_PASSWORD=") + SampleDirectory::user_password};
    // The password reaches auth only through the environment. The output must say the credentials
    // were accepted without ever containing the password.
    ProcessResult r = vexdir({"auth", "-H", hosts(), bob}, right);
    EXPECT_EQ(r.exit_code, 0) << r.errors;
    EXPECT_NE(r.output.find("credentials accepted"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find(SampleDirectory::user_password), std::string::npos);

    ProcessOptions wrong;
    wrong.environment = {"VEXDIR_PASSWORD=not-bobs"};
    r = vexdir({"auth", "-H", hosts(), bob}, wrong);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(lines(r.errors), 1u) << r.errors;
    // A refused password gives status 1 and exactly this one line, naming the DN and the server's
    // code 49 but not the password tried.
    EXPECT_EQ(r.errors, std::string("vexdir: auth failed for '") + bob + "': invalid credentials (49)\n");
    EXPECT_EQ(r.errors.find("not-bobs"), std::string::npos);

    // Without the DN to check, auth is a usage error, status 2, before any bind.
    EXPECT_EQ(vexdir({"auth", "-H", hosts()}).exit_code, 2);  // no DN
}

TEST_F(Vexdir, ModifyAppliesChangeRecordsAndStopsAtTheFirstRefused)
{
    std::string pwfile = file("pw", std::string(SampleDirectory::root_password) + "\n");
    // The entry is made and removed by this test alone, so reruns start without it.
    std::string dn = "uid=vexdir-made,ou=People,dc=example,dc=com,o=internet";
    std::string ldif = "# made, changed and removed by vexdir\n"
                       "dn: " + dn + "\nchangetype: add\nobjectClass: inetOrgPerson\nuid: vexdir-made\n"
                       "cn: Made\nsn: By vexdir\n\n"
                       "dn: " + dn + "\nchangetype: modify\nreplace: description\ndescription:: YQBi\n"
                       "description: second\n-\nadd: mail\nmail: made@example.com\n-\n\n"
                       "dn: uid=nobody-here,ou=People,dc=example,dc=com,o=internet\nchangetype: delete\n\n"
                       "dn: " + dn + "\nchangetype: delete\n";
    ProcessResult r = vexdir({"modify", "-H", hosts(), "-D", SampleDirectory::root_dn, "-y", pwfile, file("c.ldif", ldif)});
    // The refused delete stops the run with status 1. The fourth record is never applied, so only
    // the first two records appear on standard output.
    EXPECT_EQ(r.exit_code, 1) << r.errors;
    EXPECT_EQ(r.output, "added '" + dn + "'\nmodified '" + dn + "'\n");
    EXPECT_NE(r.errors.find("line 19: delete of 'uid=nobody-here,ou=People,dc=example,dc=com,o=internet' refused: "
                            "no such object (32)"),
              std::string::npos)
        << r.errors;
    // What was applied is there, the value with a zero byte included.
    ProcessResult seen = ldapsearch({"-b", dn, "-s", "base", "description", "mail"});
    // The value is printed in base64 because of the zero byte, so the exact base64 text shows that
    // the value arrived unchanged.
    EXPECT_NE(seen.output.find("description:: YQBi"), std::string::npos) << seen.output;
    EXPECT_NE(seen.output.find("mail: made@example.com"), std::string::npos) << seen.output;

    // From standard input; a malformed record is a usage error with its line.
    ProcessOptions in;
    // The entry still exists, because the earlier run stopped before its delete. This delete
    // succeeding proves that, and it also cleans up.
    in.input = "dn: " + dn + "\nchangetype: delete\n";
    r = vexdir({"modify", "-H", hosts(), "-D", SampleDirectory::root_dn, "-y", pwfile}, in);
    EXPECT_EQ(r.exit_code, 0) << r.errors;
    EXPECT_EQ(r.output, "deleted '" + dn + "'\n");
    in.input = "dn: " + dn + "\nchangetype: rename\n";
    r = vexdir({"modify", "-H", hosts(), "-D", SampleDirectory::root_dn, "-y", pwfile}, in);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_NE(r.errors.find("line 2: changetype: add, modify or delete expected"), std::string::npos) << r.errors;
}

TEST_F(Vexdir, CertmapNamesTheUserACertificateMapsToWithEachSearchTraced)
{
    // The sample's TLS material holds certuser's certificate, also on its entry.
    vextest::Slapd *dir = dir_;
    // Local aliases of the fixture's members.
    vdtest::TempFiles &files = files_;
    // This local string hides the static hosts() member, so the member is named through its class.
    const std::string hosts = Vexdir::hosts();
    const std::string by_uid =
        files.write("uid.map", "certmap default CN=Any Issuer\ndefault:dncomps\ndefault:filtercomps UID\n"
                               "default:verifycert on\n");
    ProcessResult r = vexdir({"certmap", "-H", hosts, "-b", "o=internet", "-m", by_uid, dir->user_cert_pem()});
    EXPECT_EQ(r.exit_code, 0) << r.errors;
    // On success, certmap prints only the uid of the one entry found, followed by a newline.
    EXPECT_EQ(r.output, "certuser\n");
    EXPECT_EQ(r.errors, "");

    r = vexdir({"--trace", "certmap", "-H", hosts, "-b", "o=internet", "-m", by_uid, dir->user_cert_pem()});
    EXPECT_EQ(r.exit_code, 0) << r.errors;
    // Under --trace, the filter built from the UID component is shown on standard error.
    EXPECT_NE(r.errors.find("filter '(&(UID=certuser))'"), std::string::npos) << r.errors;

    // No e-mail in the subject: no filter, and the subject is no entry.
    const std::string by_mail =
        files.write("mail.map", "certmap default CN=Any Issuer\ndefault:filtercomps E\n");
    r = vexdir({"certmap", "-H", hosts, "-b", "o=internet", "-m", by_mail, dir->user_cert_pem()});
    // Status 1, nothing on standard output, and a message that quotes the subject as vexdir
    // formats it.
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.output, "");
    EXPECT_NE(r.errors.find("vexdir: Certificate subject 'UID=certuser, CN=Cert User, OU=People, O=Example' not mapped\n"),
              std::string::npos)
        << r.errors;
    EXPECT_NE(r.errors.find("maps to no user"), std::string::npos) << r.errors;

    struct Usage {
        std::vector<std::string> args;
        const char *says;
    } usage[] = {
        {{"certmap", "-H", hosts, "-b", "o=internet", dir->user_cert_pem()}, "--map"},
        {{"certmap", "-H", hosts, "-m", by_uid, dir->user_cert_pem()}, "--base"},
        {{"certmap", "-H", hosts, "-b", "o=internet", "-m", files.write("none", "") + ".absent", dir->user_cert_pem()},
         "no certificate-map file"},
        {{"certmap", "-H", hosts, "-b", "o=internet", "-m", by_uid, by_uid}, "no PEM certificate"},
        {{"certmap", "-H", hosts, "-b", "o=internet", "-m", by_uid}, "certmap needs the certificate"},
    };
    for (const auto &u : usage) {
        r = vexdir(u.args);
        // Every usage case is status 2 with the option or problem named on standard error.
        EXPECT_EQ(r.exit_code, 2) << u.says;
        EXPECT_NE(r.errors.find(u.says), std::string::npos) << r.errors;
    }
}

}  // namespace
