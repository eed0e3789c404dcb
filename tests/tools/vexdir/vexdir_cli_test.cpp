// vexdir's command line in both builds (natively and under Wine), where no
// directory server is needed: usage errors, files that are not there, a host
// that does not answer, the help texts and the message dump.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "vexdir_run.h"

namespace {

using vdtest::lines;
using vdtest::ProcessOptions;
using vdtest::ProcessResult;
using vdtest::vexdir;

// One row of a refusal table: a name for the failure trace, the arguments after the program name,
// the exit status expected, a fragment the single error line must contain, and extra environment
// entries, which default to empty so most rows can leave them out.
struct BadCase {
    const char *name;
    std::vector<std::string> args;
    int status;
    const char *says;
    std::vector<std::string> env = {};
};

// Runs vexdir with the row's arguments and environment, then requires the row's status, nothing at
// all on standard output, exactly one line on standard error, that line starting with "vexdir: ",
// and the row's fragment appearing anywhere in it. Because the fragment is matched as a substring,
// a row may quote only the telling part of a long message.
void expect_one_line(const BadCase &c)
{
    // Labels every failing expectation below with the row's name, so a broken row in a long table
    // can be found.
    SCOPED_TRACE(c.name);
    ProcessOptions o;
    o.environment = c.env;
    ProcessResult r = vexdir(c.args, o);
    EXPECT_EQ(r.exit_code, c.status) << r.errors;
    EXPECT_EQ(r.output, "");
    EXPECT_EQ(lines(r.errors), 1u) << r.errors;
    // rfind with a start position of 0 can only match at position 0, so this is a "starts with"
    // test: the result is 0 exactly when the text begins with the prefix.
    EXPECT_EQ(r.errors.rfind("vexdir: ", 0), 0u) << r.errors;
    EXPECT_NE(r.errors.find(c.says), std::string::npos) << r.errors;
}

TEST(VexdirCli, BadInputGetsOneClearLineAndItsStatus)
{
    vdtest::TempFiles files;
    std::string bad_conf = files.write("bad.conf", "host = x\nthis line has no delimiter\n");
    // "sometimes" is neither yes nor no, so the option file is refused for the switch's value, not
    // for its layout.
    std::string bad_switch = files.write("switch.conf", "trace = sometimes\n");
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
        {"empty host list", {"search", "-H", " "}, 2, "the host list is empty"},
        {"malformed filter", {"search", "-H", "127.0.0.1:1", "-b", "o=internet", "(uid=bob"}, 2,
         "malformed filter '(uid=bob'"},
        {"malformed filter in a URL", {"urlsearch", "ldap://127.0.0.1:1/o=x??sub?(uid=bob"}, 2,
         "malformed filter '(uid=bob'"},
        {"malformed URL", {"urlsearch", "ldapx://host/o=x"}, 2, "malformed LDAP URL 'ldapx://host/o=x'"},
        {"URL with a query after the host", {"urlsearch", "ldap://host?x"}, 2, "malformed LDAP URL"},
        {"two URLs", {"urlsearch", "ldap:///a", "ldap:///b"}, 2, "urlsearch takes one URL"},
        {"unreachable host", {"search", "-H", "127.0.0.1:1", "-b", "o=internet"}, 1,
         "search failed: Could not connect to the LDAP server (91): connect error"},
        {"unknown host name", {"search", "-H", "no-such-host.invalid", "-b", "o=internet"}, 1,
         "host name 'no-such-host.invalid'"},
        {"unreachable host in a bench", {"bench", "-H", "127.0.0.1:1", "-n", "10"}, 1,
         "search failed: Could not connect to the LDAP server (91)"},
        {"missing password file", {"search", "-H", "127.0.0.1:1", "-D", "cn=admin", "-y", "/nonexistent/pw"}, 2,
         "cannot read password file '/nonexistent/pw'"},
        {"bind DN and no way to get a password", {"search", "-H", "127.0.0.1:1", "-D", "cn=admin"}, 2,
         "'cn=admin' needs a password"},
        {"missing option file", {"search", "-c", "/nonexistent/vexdir.conf"}, 2,
         "cannot read option file '/nonexistent/vexdir.conf'"},
        {"option file with a bad line", {"search", "-c", bad_conf}, 2, "line 2: 'name = value' expected"},
        {"option file with a bad switch", {"search", "-c", bad_switch}, 2, "trace is not yes or no"},
        {"option file from the environment", {"search"}, 2, "cannot read option file '/nonexistent/env.conf'",
         {"VEXDIR_CONFIG=/nonexistent/env.conf"}},
        {"missing dump file", {"dump", "/nonexistent/message.ber"}, 2, "cannot read '/nonexistent/message.ber'"},
        {"in-flight without async", {"bench", "-A", "4"}, 2, "--in-flight goes with --async"},
    };
    // Each row is checked on its own, under its own trace label. A failing row does not stop the
    // rows after it, because expect_one_line uses only EXPECT checks.
    for (const auto &c : cases)
        expect_one_line(c);
}

// What an administrator used to ldapsearch and ldapmodify types, refused
// before any server is asked, one table per area: command, status, what the
// one line says.
TEST(VexdirCli, LdapToolHabitsAreTakenOrRefusedInWords)
{
    vdtest::TempFiles files;
    std::string empty = files.write("empty", "");
    // The parent of a file just written is a folder that is sure to exist, which the "password
    // file that is a folder" row needs.
    std::string folder = std::filesystem::path(empty).parent_path().string();
    std::string typo = files.write("typo.conf", "host = 127.0.0.1:1\nhots = 127.0.0.1:2\n");
    std::string comment = files.write("comment.conf", "host = 127.0.0.1:1   # the test server\n");
    std::string quoted = files.write("quoted.conf", "base = \"o=internet\"\n");
    std::string nested = "(uid=x)";
    // Wraps (uid=x) in six (&...) sets, one per pass, for the "too deep" row.
    for (int i = 0; i < 6; ++i)
        nested = "(&" + nested + ")";
    std::string wide = "(|";
    // One OR of thirty equality items, u0 through u29, for the "too many elements" row.
    for (int i = 0; i < 30; ++i)
        wide += "(uid=u" + std::to_string(i) + ")";
    wide += ")";
    // The 3000-character value alone is larger than the 2048 bytes the matching row's message
    // names as a request's limit.
    std::string long_value = "(description=" + std::string(3000, 'x') + ")";
    std::string pw = files.write("pw", "secret\n");
    // Shorthand for files.write, so that the LDIF rows below read as a file name followed by its
    // text.
    auto ldif = [&](const char *name, const std::string &text) { return files.write(name, text); };
    // Host-list rows. Only the last one has a valid list and so reaches a connection attempt; its
    // status is 1, and every other row's status is 2.
    const std::vector<BadCase> hosts = {
        {"StartTLS as ldapsearch's -Z", {"search", "-Z", "-H", "127.0.0.1:1"}, 2, "StartTLS (ldapsearch's -Z)"},
        {"port that is no number", {"search", "-H", "127.0.0.1:abc"}, 2, "port 'abc' is not a number"},
        {"port in a URL", {"search", "-H", "ldap://127.0.0.1:99999"}, 2, "port '99999' is not from 1 to 65535"},
        {"other scheme", {"search", "-H", "http://127.0.0.1"}, 2, "'http://127.0.0.1' is not an ldap://"},
        {"plain and TLS mixed", {"search", "-H", "ldap://127.0.0.1:1,ldaps://127.0.0.1:2"}, 2,
         "mixes ldap:// and ldaps://"},
        {"URL list, none answering", {"search", "-H", "ldap://127.0.0.1:1, 127.0.0.1:2", "-b", "o=x"}, 1,
         "search failed: Could not connect to the LDAP server (91)"},
    };
    // The password file must be a readable file whose first line holds a password. The auth
    // command refuses a bind DN outright.
    const std::vector<BadCase> credentials = {
        {"password file that is a folder", {"search", "-H", "127.0.0.1:1", "-D", "cn=a", "-y", folder}, 2,
         "is a directory"},
        {"empty password file", {"search", "-H", "127.0.0.1:1", "-D", "cn=a", "-y", empty}, 2,
         "holds no password on its first line"},
        {"auth with a bind DN", {"auth", "-H", "127.0.0.1:1", "-D", "cn=a", "cn=b"}, 2,
         "option '--bind-dn' does not apply to auth"},
    };
    // Filter checks come before any connection. A filter read from a file is joined across its
    // lines: the row's two lines are quoted back as one filter, '(|(uid=a)(uid=b)'.
    const std::vector<BadCase> filters = {
        {"too many elements", {"search", "-H", "127.0.0.1:1", wide}, 2,
         "filter too complex: at most 79 elements and 7 nested levels per request"},
        {"too deep", {"search", "-H", "127.0.0.1:1", nested}, 2,
         "filter too complex: at most 79 elements and 7 nested levels per request"},
        {"over the request buffer", {"search", "-H", "127.0.0.1:1", long_value}, 2,
         "filter too complex: a request holds at most 2048 bytes"},
        {"unbalanced and", {"search", "-H", "127.0.0.1:1", "(&(uid=a)(uid=b)"}, 2, "malformed filter"},
        {"malformed filter from a file", {"search", "-H", "127.0.0.1:1", "-f", files.write("f", "(|(uid=a)\n (uid=b)\n")},
         2, "malformed filter '(|(uid=a)(uid=b)'"},
        {"empty filter file", {"search", "--filter-file", empty}, 2, "holds no filter"},
    };
    const std::vector<BadCase> changes = {
        {"record without changetype", {"modify", "-H", "127.0.0.1:1", ldif("a.ldif", "dn: cn=x\ncn: x\n")}, 2,
         "line 2: changetype: add, modify or delete expected (or give -a"},
        {"bad base64", {"modify", "-H", "127.0.0.1:1", "-a", ldif("b.ldif", "version: 1\n\ndn: cn=x\ncn:: eA*\n")},
         2, "line 4: invalid base64"},
        {"modrdn", {"modify", "-H", "127.0.0.1:1", ldif("c.ldif", "dn: cn=x\nchangetype: modrdn\nnewrdn: cn=y\n")},
         2, "line 2: changetype modrdn is not supported"},
        {"unreadable file URL",
         {"modify", "-H", "127.0.0.1:1", "-a", ldif("d.ldif", "dn: cn=x\njpegPhoto:< file:///nonexistent/p.jpg\n")},
         2, "line 2: cannot read '/nonexistent/p.jpg'"},
        {"other URL", {"modify", "-H", "127.0.0.1:1", "-a", ldif("e.ldif", "dn: cn=x\ncn:< http://x/y\n")}, 2,
         "line 2: only file:// URLs can be read"},
        {"LDIF version 2", {"modify", "-H", "127.0.0.1:1", ldif("f.ldif", "version: 2\n")}, 2,
         "line 1: LDIF version '2' is not 1"},
    };
    // Option-file values are taken as they stand: a trailing "#" comment or surrounding quotes are
    // refused, not stripped.
    const std::vector<BadCase> option_files = {
        {"unknown key", {"search", "-c", typo}, 2, "line 2: unknown key 'hots'"},
        {"trailing comment", {"search", "-c", comment}, 2, "line 1: the value of 'host' holds a comment"},
        {"quoted value", {"search", "-c", quoted}, 2, "line 1: the value of 'base' is quoted"},
    };
    const std::vector<BadCase> others = {
        {"count and seconds", {"bench", "-n", "10", "--seconds", "5"}, 2, "give --count (-n) or --seconds, not both"},
        {"critical URL extension", {"urlsearch", "ldap://127.0.0.1:1/o=x??base?" "?!x-unknown"}, 2,
         "critical extension '!x-unknown'"},
        {"-H beside a URL's host", {"urlsearch", "-H", "127.0.0.1:2", "ldap://127.0.0.1:1/o=x"}, 2,
         "the URL names its host ('127.0.0.1:1')"},
        {"both layouts for one name", {"domain", "--schema", "all", "example.com"}, 2, "--schema all is for domains"},
        {"isadmin: server down", {"isadmin", "-H", "127.0.0.1:1", "example.com", "alice"}, 2,
         "no hosted domain 'example.com'"},
    };
    // The tables share one type, so a braced list of pointers to them can be walked like any
    // sequence, row by row.
    for (const auto *table : {&hosts, &credentials, &filters, &changes, &option_files, &others})
        for (const auto &c : *table)
            expect_one_line(c);
}

// Builds that define VEXDIR_HAS_HOSTKIT skip this test. The other builds must refuse these options
// at once, each in one line naming what the build lacks.
TEST(VexdirCli, WhatThisBuildCannotDoIsSaidUpFront)
{
#if VEXDIR_HAS_HOSTKIT
    GTEST_SKIP() << "this build has a socket context and libldap";
#else
    // Each row expects the message to name what is absent: a socket context for --tls and --async,
    // libldap for --compare.
    const BadCase cases[] = {
        {"tls", {"search", "--tls"}, 2, "--tls needs a socket context"},
        {"async", {"bench", "--async"}, 2, "--async needs a socket context"},
        {"compare", {"bench", "--compare"}, 2, "--compare needs libldap"},
    };
    for (const auto &c : cases)
        expect_one_line(c);
#endif
}

TEST(VexdirCli, HelpListsEveryOption)
{
    // The full help must mention every command and every long option, plus a few phrases about
    // defaults and limits, as substrings anywhere in its output.
    ProcessResult all = vexdir({"--help"});
    EXPECT_EQ(all.exit_code, 0);
    for (const char *word : {"search", "urlsearch", "dump", "bench", "auth", "modify", "domain", "basedn",
                             "domains", "isadmin", "certmap", "--config", "--host", "--port", "--secure-port",
                             "--bind-dn", "--password-file", "--tls", "--ldaps", "--ca-file", "--timeout",
                             "--filter-file", "--timelimit", "(objectclass=*)", "79 BER elements", "--add",
                             "no size limit", "base \"\" (empty)", "2 could not ask",
                             "--connect-timeout", "--trace", "--base", "--scope", "--sizelimit", "--deref",
                             "--mark", "--count", "--seconds", "--threads", "--async", "--in-flight", "--compare",
                             "--schema", "--root-dn", "--template-dn", "--map-debug", "--repeat", "--map",
                             "--separator-attr", "--default-domain", "--help"})
        EXPECT_NE(all.output.find(word), std::string::npos) << word;

    // A command's own help lists only that command's options. The absence of bench's --compare
    // here shows dump's help is not the full list.
    ProcessResult dump = vexdir({"dump", "--help"});
    EXPECT_EQ(dump.exit_code, 0);
    EXPECT_NE(dump.output.find("Usage: vexdir dump"), std::string::npos);
    EXPECT_NE(dump.output.find("--mark"), std::string::npos);
    EXPECT_EQ(dump.output.find("--compare"), std::string::npos) << "bench's options are not dump's";

    ProcessResult search = vexdir({"search", "--help"});
    for (const char *word : {"base \"\" (empty)", "filter (objectclass=*)", "no size limit", "time limit of 20",
                             "79 BER elements and 7 nested levels"})
        EXPECT_NE(search.output.find(word), std::string::npos) << word;

    // The short form -h must work like --help.
    ProcessResult bench = vexdir({"bench", "-h"});
    for (const char *word : {"--count", "--threads", "--async", "--in-flight", "--compare", "--host", "--base"})
        EXPECT_NE(bench.output.find(word), std::string::npos) << word;
}

std::string without_cr(std::string s)
{
    // Deletes every carriage return, so the expected text, written with bare "\n" line ends,
    // matches output from a build that ends lines with "\r\n".
    s.erase(std::remove(s.begin(), s.end(), '\r'), s.end());
    return s;
}

TEST(VexdirCli, DumpPrintsTheMessageAsThePoolsTraceDoes)
{
    vdtest::TempFiles files;
    ProcessOptions hex;
    // Hex read from standard input may be split across lines. These seven bytes decode as a
    // SEQUENCE of 5 bytes holding INTEGER 7 (02 01 07) and tag 0x4a with length 0, which LDAP
    // defines as [APPLICATION 10], the delete request. Each line starts with the "<" mark and is
    // indented by its nesting depth.
    hex.input = "30 05 02 01\n07 4a 00\n";
    ProcessResult r = vexdir({"dump"}, hex);
    EXPECT_EQ(r.exit_code, 0) << r.errors;
    EXPECT_EQ(without_cr(r.output), "< SEQUENCE {5} \n<  INTEGER {1} 0x07 7\n<  APPLICATION LDAP-DELETE {0} \n");

    // The length is given because the bytes end in 0x00, and building from the pointer alone would
    // stop at that byte.
    std::string ber = files.write("message.ber", std::string("\x30\x05\x02\x01\x07\x4a\x00", 7));
    // The same bytes read from a binary file print the same lines, but with --mark's ">" in place
    // of the default "<".
    r = vexdir({"dump", "--mark", ">", ber});
    EXPECT_EQ(r.exit_code, 0) << r.errors;
    EXPECT_EQ(without_cr(r.output), "> SEQUENCE {5} \n>  INTEGER {1} 0x07 7\n>  APPLICATION LDAP-DELETE {0} \n");

    // A message that lies about its length is printed up to the lie, and
    // the status says it was malformed.
    hex.input = "30 09 02 01 07 4a 00 00 00 00";
    r = vexdir({"dump"}, hex);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.output.find("inner length 9 exceeds outer length 8"), std::string::npos) << r.output;
    EXPECT_EQ(r.errors.rfind("vexdir: the message is malformed: ", 0), 0u) << r.errors;
    EXPECT_EQ(lines(r.errors), 1u) << r.errors;

    // Hex that cannot be read at all, or no input, gets status 2. A message that reads but does
    // not parse gets status 1, as in the case above.
    for (const char *bad : {"30 0", "30 zz", "3 005", ""}) {
        SCOPED_TRACE(bad);
        hex.input = bad;
        r = vexdir({"dump"}, hex);
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_EQ(lines(r.errors), 1u) << r.errors;
    }
}

}  // namespace
