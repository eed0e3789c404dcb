// The certificate-map file: what each line makes of the maps, every error
// with its line and level, and the ways a file cannot be read. Runs natively
// and under Wine.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "alloc_torture.h"
#include "certmap_files.h"
#include "identity/certmap_internal.h"
#include "log_capture.h"
#include "vexcore/certmap.h"

namespace {

using certmaptest::TempDir;
namespace fs = std::filesystem;
using vextest::CapturedLog;

// Writes the text to certmap.conf and loads it with the given parameters, whose log is replaced by
// the captured one; the destructor releases the mapper if loading succeeded.
struct Loaded {
    CapturedLog log;
    certmapper *me = nullptr;

    Loaded(const TempDir &dir, const std::string &text, certmap_params params = {})
    {
        params.log = log.cx();
        me = certmap_new(dir.write("certmap.conf", text).c_str(), &params);
    }
    ~Loaded()
    {
        if (me)
            certmap_release(me);
    }
    // Walks the chain from the first slot and stops at a null link or an unnamed slot, so a mapper
    // without maps yields an empty list.
    std::vector<const certmap_map *> maps() const
    {
        std::vector<const certmap_map *> all;
        for (const certmap_map *m = &me->maps; m && m->name; m = m->next)
            all.push_back(m);
        return all;
    }
};

// Comments, blank and white-space-only lines are skipped; the keyword and map names match in any
// case; the DN loses its trailing blanks; dncomps and filtercomps are upper-cased while
// cmapldapattr keeps its case; "ON" sets verifycert and "yes" leaves it 0.
TEST(CertmapFile, MapsAndTheirOptions)
{
    TempDir dir;
    Loaded l(dir,
             "# a comment\n"
             "\n"
             "   \t\n"
             "  \t# an indented comment\n"
             "certmap one CN=Test CA One, O=Example  \t\n"
             "\tone:DNcomps cn, o\n"
             "ONE:filtercomps e=mail cn\n"
             "one:cmapldapattr Description\n"
             "one:verifycert ON\n"
             "CERTMAP Default\tCN=Other CA\n"
             "default:verifycert yes\n"
             "default:dncomps\n");
    ASSERT_NE(l.me, nullptr) << l.log.text();
    EXPECT_TRUE(l.log.lines.empty()) << l.log.text();
    auto maps = l.maps();
    ASSERT_EQ(maps.size(), 2u);
    EXPECT_STREQ(maps[0]->name, "one");
    EXPECT_STREQ(maps[0]->issuer_dn, "CN=Test CA One, O=Example");
    EXPECT_STREQ(maps[0]->dncomps, "CN, O");
    EXPECT_STREQ(maps[0]->filtercomps, "E=MAIL CN");
    EXPECT_STREQ(maps[0]->cmapldapattr, "Description");
    EXPECT_EQ(maps[0]->verifycert, 1);
    // complen sums the value lengths: "CN, O" 5, "E=MAIL CN" 9, "Description" 11, so 25.
    EXPECT_EQ(maps[0]->complen, 5 + 9 + 11);
    EXPECT_STREQ(maps[1]->name, "Default");
    EXPECT_STREQ(maps[1]->issuer_dn, "CN=Other CA");
    EXPECT_EQ(maps[1]->verifycert, 0);
    // An empty value is a value: it makes the mapping skip the DN search.
    ASSERT_NE(maps[1]->dncomps, nullptr);
    EXPECT_STREQ(maps[1]->dncomps, "");
    EXPECT_EQ(maps[1]->filtercomps, nullptr);
    EXPECT_EQ(maps[1]->cmapldapattr, nullptr);
}

TEST(CertmapFile, ARepeatedKeyReplacesItsValueAndKeepsBothLengths)
{
    TempDir dir;
    // dncomps first "cn" (2), then "uid, o" (6); verifycert on, then off.
    Loaded l(dir, "certmap m CN=CA\nm:dncomps cn\nm:dncomps uid, o\nm:verifycert on\nm:verifycert off\n");
    ASSERT_NE(l.me, nullptr) << l.log.text();
    EXPECT_STREQ(l.me->maps.dncomps, "UID, O");
    // The last value wins, yet complen counts both: 2 + 6 = 8.
    EXPECT_EQ(l.me->maps.complen, 2 + 6);
    EXPECT_EQ(l.me->maps.verifycert, 0);
}

TEST(CertmapFile, AnyWhiteSpaceEndsAMapName)
{
    // A vertical tab after the name once became the name's terminator and
    // left the map with an empty DN.
    TempDir dir;
    // A vertical tab after a, and a form feed between blanks after b.
    Loaded l(dir, "certmap a\vCN=A\ncertmap b \f CN=B\n");
    ASSERT_NE(l.me, nullptr) << l.log.text();
    auto maps = l.maps();
    ASSERT_EQ(maps.size(), 2u);
    EXPECT_STREQ(maps[0]->name, "a");
    EXPECT_STREQ(maps[0]->issuer_dn, "CN=A");
    EXPECT_STREQ(maps[1]->issuer_dn, "CN=B");
}

TEST(CertmapFile, OnlyCommentsAndBlankLinesMakeAMapperWithoutMaps)
{
    TempDir dir;
    // An empty file, two newlines, and CR LF comments with a white-space-only line.
    for (const char *text : {"", "\n\n", "# nothing\r\n  # here\r\n\t\r\n"}) {
        Loaded l(dir, text);
        ASSERT_NE(l.me, nullptr);
        EXPECT_TRUE(l.maps().empty());
        EXPECT_EQ(l.me->refcount, 1);
        // The empty first slot stands for every issuer.
        EXPECT_EQ(certmap_find_map(l.me, "CN=Anyone"), &l.me->maps);
    }
}

TEST(CertmapFile, AnUnknownOptionIsAWarningAndTheFileStillLoads)
{
    TempDir dir;
    Loaded l(dir, "certmap m CN=CA\nm:foo bar\nm:dncomps cn\n");
    ASSERT_NE(l.me, nullptr);
    ASSERT_EQ(l.log.lines.size(), 1u);
    EXPECT_EQ(l.log.lines[0].first, LOGCX_WARNING);
    EXPECT_EQ(l.log.lines[0].second, "Certmap line 2: unknown option 'foo'\n");
    EXPECT_STREQ(l.me->maps.dncomps, "CN");
}

// what names the case and becomes its test name, text is the file, message the exact single error
// line expected.
struct BadFile {
    const char *what;
    std::string text;
    std::string message;
};

const BadFile kBadFiles[] = {
    {"name without DN", "certmap map1\n", "Certmap line 1 requires 2 parameters\n"},
    {"name and blanks without DN", "# first\ncertmap map1 \t \n", "Certmap line 2 requires 2 parameters\n"},
    {"keyword alone", "certmap\n", "Certmap line 1 requires 2 parameters\n"},
    {"duplicate name in other case", "certmap map1 CN=A\n\ncertmap MAP1 CN=B\n",
     "Duplicate certmap name 'MAP1' line 3\n"},
    {"no colon", "certmap m CN=A\nm-dncomps cn\n",
     "Syntax error on certmap line 2: expected 'certmap <name> <dn>' or '<name>:<key> <val>'\n"},
    {"option before its map", "map1:dncomps cn, o\ncertmap map1 CN=A\n",
     "Certmap line 1: unknown map name 'map1'\n"},
    {"option of another map", "certmap a CN=A\nb:dncomps cn\n", "Certmap line 2: unknown map name 'b'\n"},
    {"empty map name", "certmap a CN=A\n:dncomps cn\n", "Certmap line 2: unknown map name ''\n"},
    {"first error ends the parse", "certmap a\ncertmap a\n", "Certmap line 1 requires 2 parameters\n"},
    // Line ends: LF, CR LF and a lone CR each end one line.
    {"CR LF", "certmap a CN=A\r\n\r\n# c\r\ncertmap b\r\n", "Certmap line 4 requires 2 parameters\n"},
    {"lone CR", "certmap a CN=A\r\r# c\rcertmap b\r", "Certmap line 4 requires 2 parameters\n"},
    {"LF CR is two ends", "certmap a CN=A\n\rcertmap b\n", "Certmap line 3 requires 2 parameters\n"},
    {"no end at all", "certmap a CN=A\ncertmap b", "Certmap line 2 requires 2 parameters\n"},
};

class CertmapBadFile : public ::testing::TestWithParam<BadFile> {};

TEST_P(CertmapBadFile, FailsWithOneErrorNamingItsLine)
{
    TempDir dir;
    Loaded l(dir, GetParam().text);
    EXPECT_EQ(l.me, nullptr);
    ASSERT_EQ(l.log.lines.size(), 1u) << l.log.text();
    EXPECT_EQ(l.log.lines[0].first, LOGCX_ERR);
    EXPECT_EQ(l.log.lines[0].second, GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(Lines, CertmapBadFile, ::testing::ValuesIn(kBadFiles),
                         [](const ::testing::TestParamInfo<BadFile> &info) {
                             // The description turned into a valid test name.
                             return certmaptest::case_name(info.param.what);
                         });

// A path to a file that is not there, and a null path, both give null without logging anything.
TEST(CertmapFile, AMissingFileIsSilent)
{
    TempDir dir;
    CapturedLog log;
    certmap_params params{};
    params.log = log.cx();
    EXPECT_EQ(certmap_new(dir.path("absent.conf").c_str(), &params), nullptr);
    EXPECT_EQ(certmap_new(nullptr, &params), nullptr);
    EXPECT_TRUE(log.lines.empty()) << log.text();
}

TEST(CertmapFile, AFolderIsAnErrorWithItsPath)
{
    TempDir dir;
    CapturedLog log;
    certmap_params params{};
    params.log = log.cx();
    // An empty name gives the folder's own path.
    const std::string path = dir.path("");
    EXPECT_EQ(certmap_new(path.c_str(), &params), nullptr);
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0].first, LOGCX_ERR);
#ifdef _WIN32
    // Windows refuses to open a folder; POSIX opens it and refuses the read.
    EXPECT_EQ(log.lines[0].second.rfind("Error accessing certmap file '" + path + "': ", 0), 0u) << log.text();
#else
    // On POSIX the message carries the system's text and errno number.
    EXPECT_EQ(log.lines[0].second, "Error reading certmap file '" + path + "': Is a directory (21)\n");
#endif
}

#ifndef _WIN32
// A path through a regular file cannot be opened; the message carries "Not a directory" and its
// number 20.
TEST(CertmapFile, APathThroughAFileIsAnAccessError)
{
    TempDir dir;
    CapturedLog log;
    certmap_params params{};
    params.log = log.cx();
    const std::string path = dir.write("plain", "x") + "/certmap.conf";
    EXPECT_EQ(certmap_new(path.c_str(), &params), nullptr);
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0].first, LOGCX_ERR);
    EXPECT_EQ(log.lines[0].second, "Error accessing certmap file '" + path + "': Not a directory (20)\n");
}

TEST(CertmapFile, AFileShorterThanItsSizeIsAShortRead)
{
    // sysfs reports a page for a file that reads a line.
    const char *path = "/sys/kernel/mm/transparent_hugepage/enabled";
    if (!fs::exists(path))
        GTEST_SKIP() << path << " is not there";
    CapturedLog log;
    certmap_params params{};
    params.log = log.cx();
    // The file reports 4096 bytes but reads fewer, so loading fails with a short-read error naming
    // the expected size.
    EXPECT_EQ(certmap_new(path, &params), nullptr);
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0].first, LOGCX_ERR);
    EXPECT_EQ(log.lines[0].second.rfind(std::string("Short read of config file '") + path + "', ", 0), 0u)
        << log.text();
    EXPECT_NE(log.lines[0].second.find(" of 4096 expected.\n"), std::string::npos) << log.text();
}
#endif

// ---- the mapper and its parameters ----

TEST(CertmapParams, TheMapperKeepsItsOwnCopyOfTheTexts)
{
    // The caller's basedn text is changed after loading, yet the mapper still reports the
    // original; certmap_initparams fills got and returns the mapper, leaving unset texts null and
    // handing back cb_arg as given.
    TempDir dir;
    std::string basedn = "o=internet", uidattr = "mailUid";
    certmap_params given{};
    given.basedn = basedn.c_str();
    given.uidattr = uidattr.c_str();
    given.cb_arg = &given;
    certmapper *me = certmap_new(dir.write("c", "").c_str(), &given);
    ASSERT_NE(me, nullptr);
    basedn = "changed";
    certmap_params got{};
    EXPECT_EQ(certmap_initparams(me, &got), me);
    EXPECT_STREQ(got.basedn, "o=internet");
    EXPECT_STREQ(got.uidattr, "mailUid");
    EXPECT_EQ(got.default_domain, nullptr);
    EXPECT_EQ(got.cb_arg, &given);
    // The context actually used, never null.
    EXPECT_NE(got.memcx, nullptr);
    certmap_release(me);

    // With no mapper it returns null and clears got, even the basedn set just before.
    got.basedn = "x";
    EXPECT_EQ(certmap_initparams(nullptr, &got), nullptr);
    EXPECT_EQ(got.basedn, nullptr);
    EXPECT_EQ(got.memcx, nullptr);
}

TEST(CertmapParams, TheDefaultMapperGoesWithItsLastReference)
{
    // With null params the file still loads.
    TempDir dir;
    certmapper *me = certmap_new(dir.write("c", "").c_str(), nullptr);
    ASSERT_NE(me, nullptr);
    // Made default, then given a second reference: refcount 2.
    EXPECT_EQ(certmap_setdefault(me), me);
    certmap_addref(me);
    EXPECT_EQ(me->refcount, 2);
    // A null mapper stands for the default: one reference goes, refcount 1.
    EXPECT_EQ(certmap_release(nullptr), 0);  // the default's
    EXPECT_EQ(me->refcount, 1);
    certmap_release(me);
    // Released to nothing, it is no longer the default.
    EXPECT_EQ(certmap_take_default(), nullptr);
    EXPECT_EQ(certmap_setdefault(nullptr), nullptr);
}

// With no default, releasing the null mapper ends the process with this assertion; the DeathTest
// suffix makes gtest run the suite before the others.
TEST(CertmapParamsDeathTest, ReleasingNothingWithoutADefaultStops)
{
    certmap_setdefault(nullptr);
    EXPECT_DEATH(certmap_release(nullptr), "Assertion failed: me != \\(certmapper \\*\\)0, file certmapper, line 188");
}

// ---- the map an issuer gets ----

TEST(CertmapIssuer, FirstEqualIssuerThenDefaultThenNone)
{
    // b and b2 have issuers equal but for case: "CN=CA Two" gets b, the first, and "cn=CA ONE"
    // gets a, so the comparison ignores case.
    TempDir dir;
    Loaded l(dir, "certmap a CN=CA One\ncertmap b CN=CA Two\ncertmap b2 cn=ca two\n");
    ASSERT_NE(l.me, nullptr);
    auto maps = l.maps();
    EXPECT_EQ(certmap_find_map(l.me, "CN=CA Two"), maps[1]);
    EXPECT_EQ(certmap_find_map(l.me, "cn=CA ONE"), maps[0]);
    // No normalisation: spacing is part of the text.
    EXPECT_EQ(certmap_find_map(l.me, "CN = CA One"), nullptr);

    // A map named DEFAULT, in any case, catches an issuer that no other map names.
    Loaded d(dir, "certmap a CN=CA One\ncertmap DEFAULT CN=Whatever\n");
    ASSERT_NE(d.me, nullptr);
    EXPECT_EQ(certmap_find_map(d.me, "CN=Someone Else"), d.maps()[1]);
}

// ---- allocation failures ----

TEST(CertmapTorture, LoadingFailsCleanlyWhereverMemoryRunsOut)
{
    TempDir dir;
    std::string path = dir.write("c", "certmap a CN=A\na:dncomps cn\ncertmap b CN=B\ncertmap c CN=C\nc:verifycert on\n");
    // Each run loads the file while allocations fail at a different point; a failed load returns
    // run.injected(), and a loaded mapper must hold all three maps with the third one's verifycert
    // on.
    auto runs = vextest::torture([&](vextest::TortureRun &run) {
        certmap_params params{};
        params.memcx = run.cx();
        params.basedn = "o=internet";
        CapturedLog log;
        params.log = log.cx();
        certmapper *me = certmap_new(path.c_str(), &params);
        if (!me)
            return run.injected();
        // The third map is c, the only one with verifycert on.
        bool whole = me->maps.next && me->maps.next->next && me->maps.next->next->verifycert == 1;
        certmap_release(me);
        return whole;
    });
    runs.print("certmap_new");
    // At least one run must have failed an allocation, and clean() must hold for the runs taken
    // together.
    EXPECT_GT(runs.failures, 0);
    EXPECT_TRUE(runs.clean());
}

}  // namespace
