// vexdir as an administrator used to ldapsearch, ldapmodify and ldapwhoami
// meets it, against private slapds: entries before a code, the server's own
// answer to a refused password, host lists and URLs as typed, LDIF in full,
// the domain listing, a bench whose server goes away, and the terminal cases
// in a real terminal (tmux). One table per area: command, status, first
// line of the message.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "slapd_fixture.h"
#include "vexdir_slapd.h"

namespace {

using vdtest::ProcessOptions;
using vdtest::ProcessResult;
using vdtest::vexdir;
using vextest::SampleDirectory;

// DNs from the sample data used across the tables: bob's entry and the root DN that binds for
// writes.
const std::string bob = SampleDirectory::user_dn;
const std::string admin = SampleDirectory::root_dn;

// Counts the first "dn: " and then each "dn: " at the start of a later line, e.g. "dn: a\ncn:
// x\n\ndn: b\n" gives 2; text without "dn: " gives 0.
size_t entries(const std::string &ldif)
{
    size_t n = 0;
    for (size_t at = ldif.find("dn: "); at != std::string::npos; at = ldif.find("\ndn: ", at + 1))
        ++n;
    return n;
}

// Text without a line end comes back whole, since find returns npos and substr then takes
// everything; empty text gives "".
std::string first_line(const std::string &text)
{
    return text.substr(0, text.find('\n'));
}

// A case run against the suite's server: command, status, the first line
// of standard error ("" for none), and how many entries standard output holds.
struct Case {
    // Used by SCOPED_TRACE, so a failing check names the row it came from.
    const char *name;
    std::vector<std::string> args;
    int status;
    std::string says;
    // Stays 0 for rows that print no entries or fail before any entry.
    size_t entries = 0;
    // Extra environment entries for this row's vexdir process only, e.g. a password through
    // VEXDIR_PASSWORD.
    std::vector<std::string> env = {};
};

class VexdirAdmin : public vdtest::SampleDirectorySuite {
protected:
    // Starts the suite's directory once, before the first test; every table below runs against it.
    static void SetUpTestSuite() { start_directory(); }
    static void run_table(const std::vector<Case> &cases)
    {
        // EXPECT rather than ASSERT, so a failing row does not stop the rows after it.
        for (const auto &c : cases) {
            SCOPED_TRACE(c.name);
            ProcessOptions o;
            o.environment = c.env;
            ProcessResult r = vexdir(c.args, o);
            // The errors text is printed on every failed check, since it usually tells why the
            // status differs.
            EXPECT_EQ(r.exit_code, c.status) << r.errors;
            EXPECT_EQ(first_line(r.errors), c.says) << r.errors;
            EXPECT_EQ(entries(r.output), c.entries) << r.output;
        }
    }
};

TEST_F(VexdirAdmin, EntriesBeforeACodeArePrintedThenTheCodeAndStatusOne)
{
    // Rows: a client size limit of 3 prints 3 entries and then the code; without -z the count must
    // equal ldapsearch's; a missing base, a missing domain root and an unknown domain each give
    // their own first line of error.
    run_table({
        {"size limit from -z", {"search", "-H", hosts(), "-b", "o=internet", "-z", "3"}, 1,
         "vexdir: search ended: size limit exceeded (4)", 3},
        {"default is no size limit", {"search", "-H", hosts(), "-b", "o=internet", "(objectclass=*)", "1.1"}, 0, "",
         entries(ldapsearch({"-b", "o=internet", "(objectclass=*)", "1.1"}).output)},
        {"no such base", {"search", "-H", hosts(), "-b", "o=nowhere"}, 1, "vexdir: search failed: no such object (32)"},
        {"missing domain root", {"domains", "-H", hosts(), "--root-dn", "o=nosuch"}, 1,
         "vexdir: root DN 'o=nosuch': no such object (32)"},
        {"isadmin: yes", {"isadmin", "-H", hosts(), "example.com", "alice"}, 0, ""},
        {"isadmin: no", {"isadmin", "-H", hosts(), "example.com", bob}, 1, ""},
        {"isadmin: no such domain", {"isadmin", "-H", hosts(), "nosuch.example", "alice"}, 2,
         "vexdir: no hosted domain 'nosuch.example' (No entry, -1)"},
    });
    // The entries printed are the server's first ones, as ldapsearch prints them.
    ProcessResult ours = vexdir({"search", "-H", hosts(), "-b", "o=internet", "-z", "3"});
    // ldapsearch ends with 4, the size-limit code, where vexdir ends with 1, but the three entries
    // printed must be the same bytes.
    ProcessResult peer = ldapsearch({"-b", "o=internet", "-z", "3"});
    EXPECT_EQ(peer.exit_code, 4);
    EXPECT_EQ(ours.output, peer.output);
}

TEST_F(VexdirAdmin, ThePasswordCheckedAndTheBindSayWhatTheServerSaid)
{
    // Each password file ends in a line end, as a file written by hand does.
    std::string admin_pw = file("admin.pw", std::string(SampleDirectory::root_password) + "\n");
    std::string bob_pw = file("bob.pw", std::string(SampleDirectory::user_password) + "\n");
    std::string wrong = file("wrong.pw", "not-this-one\n");
    // The option file's password is the bind password: never the checked DN's.
    std::string conf = file("vexdir.conf", "host = " + hosts() + "\nbind-dn = " + admin + "\npassword-file = " +
                                               admin_pw + "\n");
    std::string carol = "uid=carol,ou=People,dc=example,dc=com,o=internet";
    // A wrong password, a DN that does not exist and an entry without a password all get the same
    // answer, invalid credentials (49). Carol's rows succeed only when her password comes from
    // VEXDIR_PASSWORD; without it the status is 2.
    run_table({
        {"auth, right password from -y", {"auth", "-H", hosts(), "-y", bob_pw, bob}, 0, ""},
        {"auth, wrong password", {"auth", "-H", hosts(), "-y", wrong, bob}, 1,
         "vexdir: auth failed for '" + bob + "': invalid credentials (49)"},
        {"auth, no such entry", {"auth", "-H", hosts(), "-y", wrong, "uid=nobody,o=internet"}, 1,
         "vexdir: auth failed for 'uid=nobody,o=internet': invalid credentials (49)"},
        {"auth, entry without a password", {"auth", "-H", hosts(), "-y", wrong, "dc=example,dc=com,o=internet"}, 1,
         "vexdir: auth failed for 'dc=example,dc=com,o=internet': invalid credentials (49)"},
        {"auth ignores the option file's password", {"auth", "-c", conf, carol}, 0, "",
         0, {"VEXDIR_PASSWORD=carol-secret"}},
        {"auth with nothing to ask", {"auth", "-c", conf, carol}, 2,
         "vexdir: '" + carol + "' needs a password: --password-file FILE, $VEXDIR_PASSWORD, or run on a terminal to "
         "be asked"},
        {"bind refused", {"search", "-H", hosts(), "-D", admin, "-y", wrong, "-b", bob}, 1,
         "vexdir: search failed: bind as '" + admin + "' refused: invalid credentials (49)"},
        {"bind refused in modify", {"modify", "-H", hosts(), "-D", admin, "-y", wrong,
                                    file("d.ldif", "dn: uid=nobody,o=internet\nchangetype: delete\n")},
         1, "vexdir: line 1: delete of 'uid=nobody,o=internet' refused: bind as '" + admin +
                "' refused: invalid credentials (49)"},
    });
}

TEST_F(VexdirAdmin, HostsAndUrlsAsLdapsearchUsersTypeThem)
{
    std::string tls = "localhost:" + std::to_string(dir_->tls_port());
    std::string ca = dir_->ca_file();
    run_table({
        {"ldap:// URL", {"search", "-H", dir_->url(), "-b", bob, "-s", "base"}, 0, "", 1},
        {"comma list, first down", {"search", "-H", "ldap://127.0.0.1:1," + dir_->url(), "-b", bob, "-s", "base"}, 0,
         "", 1},
        {"blank list of URLs", {"search", "-H", "ldap://127.0.0.1:1 " + dir_->url(), "-b", bob, "-s", "base"}, 0, "",
         1},
        {"ldaps:// URL", {"search", "-H", "ldaps://" + tls, "--ca-file", ca, "-b", bob, "-s", "base"}, 0, "", 1},
        {"--ldaps", {"search", "-H", tls, "--ldaps", "--ca-file", ca, "-b", bob, "-s", "base"}, 0, "", 1},
        {"urlsearch of an ldaps:// URL", {"urlsearch", "--ca-file", ca, "ldaps://" + tls + "/" + bob + "?cn?base"}, 0,
         "", 1},
        {"urlsearch without a host takes -H", {"urlsearch", "-H", hosts(), "ldap:///" + bob + "?cn?base"}, 0, "", 1},
        {"urlsearch with a misspelt scope", {"urlsearch", "ldap://" + hosts() + "/" + bob + "?cn?bse"}, 0,
         "vexdir: LDAP URL: scope 'bse' is none of base, one, sub: searching with base scope", 1},
    });
}

// A port that accepts connections (the kernel's backlog) and never says a word.
class SilentPort {
public:
    // Binding to port 0 lets the kernel choose a free port, and getsockname reads back which one.
    // On any failure port_ stays 0, which the test checks for.
    SilentPort()
    {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        // Nothing ever calls accept, so clients complete their connection in the backlog of 8 and
        // then wait for bytes that never come.
        if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr *>(&a), len) == 0 && listen(fd_, 8) == 0 &&
            getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len) == 0)
            port_ = ntohs(a.sin_port);
    }
    // Closing the listening socket drops the connections still waiting in the backlog.
    ~SilentPort()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

TEST_F(VexdirAdmin, AFailedTlsHandshakeSaysWhyAndKeepsTheConnectTimeout)
{
    SilentPort silent;
    ASSERT_NE(silent.port(), 0);
    std::string tls_port = std::to_string(dir_->tls_port());
    // Shared start of the three messages; each row adds the host and the reason.
    std::string failed = "vexdir: search failed: Could not connect to the LDAP server (91): TLS handshake with ";
    // Three failures: a CA that signed nothing here, ldaps against the plain port, and the silent
    // port, where --connect-timeout 1 must end the wait.
    run_table({
        {"certificate not trusted",
         {"search", "-H", "ldaps://localhost:" + tls_port, "--ca-file", dir_->other_ca_file(), "-b", bob}, 1,
         failed + "'localhost' failed: the server's certificate is not trusted or does not name 'localhost' (see "
                  "--ca-file)"},
        {"peer not speaking TLS", {"search", "-H", "ldaps://" + hosts(), "-b", bob}, 1,
         failed + "'127.0.0.1' failed: TLS failure (does '127.0.0.1' speak TLS on that port?)"},
        // The handshake is bounded by --connect-timeout, not the pool's 30 s.
        {"peer that never answers",
         {"search", "-H", "ldaps://127.0.0.1:" + std::to_string(silent.port()), "--connect-timeout", "1", "-b", bob}, 1,
         failed + "'127.0.0.1' failed: no TLS answer within 1 s"},
    });
}

TEST_F(VexdirAdmin, FiltersAsLdapsearchTakesThem)
{
    // The reference is ldapsearch's output for the filter given on one line.
    std::string wanted = ldapsearch({"-b", "o=internet", "(|(uid=bob)(uid=alice))", "cn"}).output;
    // The same filter spread over lines with indentation, which must give the same result from a
    // file.
    std::string filter = file("filter", "(|\n  (uid=bob)\n  (uid=alice)\n)\n");
    // -f and --filter-file must behave the same.
    for (const auto &args : std::vector<std::vector<std::string>>{
             {"search", "-H", hosts(), "-b", "o=internet", "-f", filter, "cn"},
             {"search", "-H", hosts(), "-b", "o=internet", "--filter-file", filter, "cn"}}) {
        ProcessResult r = vexdir(args);
        EXPECT_EQ(r.exit_code, 0) << r.errors;
        EXPECT_EQ(r.output, wanted);
    }
    // A filter without outer parentheses must match ldapsearch's output for both its bare and its
    // parenthesized form.
    ProcessResult bare = vexdir({"search", "-H", hosts(), "-b", "o=internet", "uid=bob", "cn"});
    EXPECT_EQ(bare.exit_code, 0) << bare.errors;
    EXPECT_EQ(bare.output, ldapsearch({"-b", "o=internet", "uid=bob", "cn"}).output);
    EXPECT_EQ(bare.output, ldapsearch({"-b", "o=internet", "(uid=bob)", "cn"}).output);
}

TEST_F(VexdirAdmin, ModifyReadsLdifInFullAndTakesBackWhatSearchPrinted)
{
    std::string pw = file("pw", std::string(SampleDirectory::root_password) + "\n");
    // The length of 16 is given explicitly so the NUL byte and the bytes after it are kept in the
    // file.
    std::string photo = file("photo.bin", std::string("\x89PNG\r\n\x1a\n\0binary", 16));
    std::string dn = "uid=made-by-ldif,ou=People,dc=example,dc=com,o=internet";
    std::string add = "# ldapmodify -a habits\nversion: 1\n\ndn: " + dn +
                      "\nobjectClass: inetOrgPerson\nuid: made-by-ldif\ncn: Made\nsn: By LDIF\n"
                      "jpegPhoto:< file://" + photo + "\n";
    std::vector<std::string> modify = {"modify", "-H", hosts(), "-D", admin, "-y", pw};
    // Appends one case's arguments to the shared bind options without changing them.
    auto with = [&](std::vector<std::string> extra) {
        std::vector<std::string> args = modify;
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    };
    run_table({
        {"without -a a record needs its changetype", with({file("add.ldif", add)}), 2,
         "vexdir: line 5: changetype: add, modify or delete expected (or give -a to take records without one as "
         "adds)"},
        {"with -a it is an add", with({"-a", file("add.ldif", add)}), 0, ""},
    });
    ProcessResult seen = ldapsearch({"-b", dn, "-s", "base", "jpegPhoto"});
    // Checks that the bytes came from the file, through the base64 text ldapsearch prints for
    // jpegPhoto.
    EXPECT_NE(seen.output.find("jpegPhoto:: iVBORw0KGgoAYmluYXJ5"), std::string::npos) << seen.output;

    // Search, delete, and feed the search's own output back with -a.
    std::string carol = "uid=carol,ou=People,dc=example,dc=com,o=internet";
    // Round trip: carol's entry as vexdir prints it is saved, the entry is deleted, and the saved
    // output is fed back with -a.
    ProcessResult before = vexdir({"search", "-H", hosts(), "-b", carol, "-s", "base"});
    ASSERT_EQ(before.exit_code, 0) << before.errors;
    std::string saved = file("carol.ldif", before.output);
    run_table({
        {"delete", with({file("del.ldif", "dn: " + carol + "\nchangetype: delete\n")}), 0, ""},
        {"search output taken back", with({"-a", "-f", saved}), 0, ""},
    });
    // After the re-add, the entry must print exactly as it did before the delete.
    EXPECT_EQ(vexdir({"search", "-H", hosts(), "-b", carol, "-s", "base"}).output, before.output);
}

TEST_F(VexdirAdmin, DomainsListsTheSampleDirectorysThreeDomainsInOneCommand)
{
    // Output must hold the three domains in this order and nothing else; standard error must stay
    // empty.
    ProcessResult r = vexdir({"domains", "-H", hosts(), "--schema", "all"});
    EXPECT_EQ(r.exit_code, 0) << r.errors;
    EXPECT_EQ(r.output, "example.com\nexample.org\nexample.net\n");
    EXPECT_EQ(r.errors, "");
}

// --- a server of the test's own, stopped by its pid ---------------------

TEST(VexdirAdminOwnServer, TheServersOwnSizeLimitEndsASearchAfterItsEntries)
{
    vextest::SlapdOptions o;
    // TLS off, since this server only needs its plain port.
    o.tls = false;
    // 520 entries, more than the 500 that slapd lets an anonymous search return.
    for (int i = 0; i < 520; ++i)
        o.extra_ldif += "dn: uid=bulk" + std::to_string(i) +
                        ",ou=People,dc=example,dc=com,o=internet\nobjectClass: inetOrgPerson\nuid: bulk" +
                        std::to_string(i) + "\ncn: Bulk\nsn: Bulk\n\n";
    std::string why;
    auto dir = vextest::Slapd::start(o, &why);
    ASSERT_NE(dir, nullptr) << why;
    // slapd's default limit for an anonymous search is 500 entries.
    ProcessResult r = vexdir({"search", "-H", dir->url(), "-b", "o=internet", "(uid=bulk*)", "1.1"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.errors, "vexdir: search ended: size limit exceeded (4)\n");
    // Exactly 500 entries are printed before the error, and the status is 1.
    EXPECT_EQ(entries(r.output), 500u);
}

// tmux: a real terminal, driven by a server of its own and a session name
// of this process, torn down with the test.
class Terminal {
public:
    // The tmux server's socket name includes this process's id, so test processes running in
    // parallel do not share a server.
    Terminal() : socket_("vexdirtest-" + std::to_string(getpid())) {}
    // Killing the server also ends the session and whatever still runs in it.
    ~Terminal() { tmux({"kill-server"}); }
    Terminal(const Terminal &) = delete;

    // Runs a shell command line; its status is printed after it as "[exit N]"
    // and the pane stays for reading.
    bool start(const std::string &command)
    {
        // The command sits inside single quotes, so it must not contain one. The two variables are
        // removed so that neither a password nor an option file from the environment reaches
        // vexdir. exec cat keeps the pane open after the status line.
        std::string line = "env -u VEXDIR_PASSWORD -u VEXDIR_CONFIG sh -c '" + command +
                           "'; echo \"[exit $?]\"; exec cat";
        // A 200-by-50 pane in a session named "t", which the other calls target.
        return tmux({"new-session", "-d", "-s", "t", "-x", "200", "-y", "50", line}).exit_code == 0;
    }
    void type(const std::string &keys) { tmux({"send-keys", "-t", "t", keys, "Enter"}); }
    // -J joins wrapped lines, and -S -100 adds up to 100 lines of history, so long messages can be
    // searched as whole lines.
    std::string screen() { return tmux({"capture-pane", "-p", "-J", "-t", "t", "-S", "-100"}).output; }
    // Waits, boundedly, until the screen shows `text`; the screen.
    std::string wait_for(const std::string &text, int seconds = 60)
    {
        // Polls every 100 ms. On timeout it still returns the last screen, so callers check it
        // with find and print it.
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        std::string s = screen();
        while (s.find(text) == std::string::npos && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            s = screen();
        }
        return s;
    }

private:
    ProcessResult tmux(std::vector<std::string> args)
    {
        // -L selects this test's own server, and -f /dev/null keeps any tmux configuration out of
        // the run.
        args.insert(args.begin(), {"/usr/bin/tmux", "-L", socket_, "-f", "/dev/null"});
        return vextest::run_process(args, ProcessOptions{});
    }
    std::string socket_;
};

std::string program()
{
    // Joins own_directory() and the VEXDIR_PROGRAM name to get the path of the program run in the
    // terminal.
    return vextest::own_directory() + "/" + VEXDIR_PROGRAM;
}

TEST_F(VexdirAdmin, ThePasswordPromptReadsTheTerminalWhenInputIsAFile)
{
    std::string dn = "uid=prompted,ou=People,dc=example,dc=com,o=internet";
    std::string changes = file("changes.ldif", "dn: " + dn +
                                                   "\nchangetype: add\nobjectClass: inetOrgPerson\nuid: prompted\n"
                                                   "cn: P\nsn: P\n");
    Terminal t;
    // Standard input is the LDIF file, so the password prompt can only be answered through the
    // terminal.
    ASSERT_TRUE(t.start(program() + " modify -H " + hosts() + " -D " + admin + " < " + changes));
    std::string s = t.wait_for("Password for " + admin + ": ");
    ASSERT_NE(s.find("Password for " + admin + ": "), std::string::npos) << s;
    t.type(SampleDirectory::root_password);
    s = t.wait_for("[exit ");
    EXPECT_NE(s.find("added '" + dn + "'"), std::string::npos) << s;
    EXPECT_NE(s.find("[exit 0]"), std::string::npos) << s;
    // The typed password must not be echoed anywhere on the screen.
    EXPECT_EQ(s.find(SampleDirectory::root_password), std::string::npos) << "echoed: " << s;
}

TEST_F(VexdirAdmin, TheRunningCountOfDomainsEndsItsOwnLine)
{
    std::string names = file("names", "");
    Terminal t;
    // Standard output goes to a file, so the terminal shows only the running count; "  3 domains"
    // directly before "[exit 0]" shows the count ended its own line.
    ASSERT_TRUE(t.start(program() + " domains -H " + hosts() + " --schema all > " + names));
    std::string s = t.wait_for("[exit ");
    EXPECT_NE(s.find("  3 domains\n[exit 0]"), std::string::npos) << s;
    ProcessResult listed = vextest::run_process({"/bin/cat", names}, ProcessOptions{});
    EXPECT_EQ(listed.output, "example.com\nexample.org\nexample.net\n");
}

TEST(VexdirAdminOwnServer, ABenchWhoseServerGoesAwayEndsAndCountsItsFailuresApart)
{
    vextest::SlapdOptions o;
    o.tls = false;
    std::string why;
    auto dir = vextest::Slapd::start(o, &why);
    ASSERT_NE(dir, nullptr) << why;
    Terminal t;
    // 120 seconds is longer than the test's waits, so the run ends because the server stops, not
    // on its own.
    ASSERT_TRUE(t.start(program() + " bench -H " + dir->url() + " -b " + bob + " -s base --seconds 120"));
    // The header comes after the warm-up: the pool is searching.
    std::string s = t.wait_for("bench: base search");
    ASSERT_NE(s.find("bench: base search"), std::string::npos) << s;
    // SIGTERM, then SIGKILL after two seconds, while the bench is still searching.
    vextest::stop_process(dir->pid());
    // Allows up to 90 s for the pool to give up and print its summary.
    s = t.wait_for("[exit ", 90);
    EXPECT_NE(s.find("\npool "), std::string::npos) << s;
    EXPECT_NE(s.find("vexdir: pool: "), std::string::npos) << s;
    EXPECT_NE(s.find(" searches failed (not counted above, "), std::string::npos) << s;
    EXPECT_NE(s.find(" into the run, with "), std::string::npos) << s;
    // Status 1 after failed searches, with those failures counted apart from the rest.
    EXPECT_NE(s.find("[exit 1]"), std::string::npos) << s;
}

}  // namespace
