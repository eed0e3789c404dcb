/*
 * Tests the dmap text helpers that work on DNs and domain names: canonicalizing and splitting DNs,
 * cleaning domain names, converting between DNs and domain names, expanding and escaping search
 * filters, stripping a DN's first component, and the error texts. Most tests run a table of cases
 * through one call and compare the output, or the negative failure code, with the expected one.
 * Limits are probed at DMAP_MAXTEXT, where longer input is either read only up to it or refused.
 * Conversions depend on the map's root: a default StubMap behaves as rooted at "o=internet", while
 * StubMap("") has no root.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "stub_map.h"
#include "vexcore/dmap.h"

namespace {

using dmaptest::StubMap;

// One byte past the limit, the shortest length the size tests expect to be refused.
const int kTooLong = DMAP_MAXTEXT + 1;

// The output buffer is only the input's length plus one, so these cases rely on the canonical form
// never being longer than its input.
std::string canonical(const std::string &dn)
{
    // Prefilled with '#', so a missing terminator shows up as a failed check rather than passing
    // by accident.
    std::vector<char> out(dn.size() + 1, '#');
    int n = dmap_canonicalize_dn(dn.data(), static_cast<int>(dn.size()), out.data());
    // The returned length must index the written terminator, so n and the string agree.
    EXPECT_EQ(out[static_cast<size_t>(n)], '\0');
    return std::string(out.data(), static_cast<size_t>(n));
}

struct CanonicalCase {
    const char *dn;
    const char *expect;
};

// Whitespace around '=' and separators and at the outer ends is dropped, ';' becomes ',', quotes
// and angle brackets go, escapes are kept, and empty components vanish; for example "cn = John
// Smith , o=x" keeps the double space inside the value.
const CanonicalCase kCanonicalCases[] = {
    {"  dc=Abc , dc=DEF ;o=internet", "dc=Abc,dc=DEF,o=internet"},
    {"cn = John  Smith , o=x", "cn=John  Smith,o=x"},
    {"cn=a + sn=b", "cn=a+sn=b"},
    {"cn=a\\,b,o=x", "cn=a\\,b,o=x"},
    {"cn=\"Quoted\",o=x", "cn=Quoted,o=x"},
    {"<cn=a>", "cn=a"},
    {"cn=a\\", "cn=a"},          // a trailing lone backslash
    {"c\\n=a", "cn=a"},          // a backslash in the type is dropped alone
    {"cn=a\\ ", "cn=a\\ "},      // an escaped space stays
    {"cn=a,,;o=b", "cn=a,o=b"},
    {"cn=<>,o=b", "cn=,o=b"},
    {"<>,o=b", "o=b"},           // an empty component leaves no separator
    {"\tcn=a\t", "cn=a\t"},      // a TAB inside a value is kept
    {"", ""},
    {" , ; ", ""},
};

TEST(DmapNamesTest, CanonicalizeExamples)
{
    for (const auto &c : kCanonicalCases)
        EXPECT_EQ(canonical(c.dn), c.expect) << "input: " << c.dn;
}

// "cn=" plus 1997 bytes is 2000 bytes, yet the result is exactly the first DMAP_MAXTEXT bytes: the
// excess is ignored, not refused.
TEST(DmapNamesTest, CanonicalizeReadsOnlyTheFirst1024Bytes)
{
    std::string dn = "cn=" + std::string(1997, 'x');
    std::vector<char> out(DMAP_MAXTEXT + 1, '#');
    int n = dmap_canonicalize_dn(dn.data(), static_cast<int>(dn.size()), out.data());
    EXPECT_EQ(n, DMAP_MAXTEXT);
    EXPECT_EQ(std::string(out.data()), dn.substr(0, DMAP_MAXTEXT));
}

// Each component is a terminated string in out, and the pointer list ends with null. An escaped
// comma does not split, and '+' keeps a multi-valued component whole; empty input gives 0
// components and a null first pointer.
TEST(DmapNamesTest, SplitGivesTerminatedComponents)
{
    const std::string dn = " dc=abc , dc=def;cn=a\\,b + sn=c ";
    char out[DMAP_MAXTEXT + 1];
    char *components[DMAP_MAXTEXT + 2];
    ASSERT_EQ(dmap_split_dn(dn.data(), static_cast<int>(dn.size()), out, components), 3);
    EXPECT_STREQ(components[0], "dc=abc");
    EXPECT_STREQ(components[1], "dc=def");
    EXPECT_STREQ(components[2], "cn=a\\,b+sn=c");
    EXPECT_EQ(components[3], nullptr);
    EXPECT_EQ(dmap_split_dn("", 0, out, components), 0);
    EXPECT_EQ(components[0], nullptr);
}

struct FixCase {
    std::string name;
    // Failures are negative, so a length of zero or more means success.
    int expect;                  // length, or a DMAP_NAME_ failure
    // Null when only the return value is checked.
    const char *fixed = nullptr;
};

TEST(DmapNamesTest, FixDomainNameCleansOrNamesTheFailure)
{
    const std::string max(DMAP_MAXTEXT, 'a');
    // Whitespace of any kind is removed anywhere, letters, digits, '-', '_' and '.' stay, and any
    // other byte (including NUL and non-ASCII) is ILLEGAL. The length is judged after whitespace
    // is removed, so " " + max + " " still fits. The scan stops at the first problem: "!" + max +
    // "a" is ILLEGAL, while max + "a!" is TOOLONG before the '!' is reached.
    const FixCase cases[] = {
        {" Abc . Def ", 7, "Abc.Def"},
        {"a-b_c.D9", 8, "a-b_c.D9"},
        {"\ta\nb\v\f\r", 2, "ab"},
        {"abc!def", DMAP_NAME_ILLEGAL},
        {"abc\xc3\xa9", DMAP_NAME_ILLEGAL},
        {std::string("a\0b", 3), DMAP_NAME_ILLEGAL},
        {"   ", DMAP_NAME_EMPTY},
        {"", DMAP_NAME_EMPTY},
        {"a..b", DMAP_NAME_ILLEGAL},   // empty labels name no domain
        {"x.", DMAP_NAME_ILLEGAL},
        {".x", DMAP_NAME_ILLEGAL},
        {"a. .b", DMAP_NAME_ILLEGAL},
        {max, DMAP_MAXTEXT, max.c_str()},
        {max + "a", DMAP_NAME_TOOLONG},
        {" " + max + " ", DMAP_MAXTEXT, max.c_str()},
        {"!" + max + "a", DMAP_NAME_ILLEGAL},  // the first offending byte decides
        {max + "a!", DMAP_NAME_TOOLONG},
    };
    for (const auto &c : cases) {
        char out[DMAP_MAXTEXT + 1];
        int n = dmap_fix_domain_name(c.name.data(), static_cast<int>(c.name.size()), out);
        EXPECT_EQ(n, c.expect) << "name: " << c.name.substr(0, 40);
        // On failure out is not compared, since nothing is promised to be written.
        if (c.fixed && n >= 0) {
            EXPECT_STREQ(out, c.fixed);
        }
    }
}

struct DnDomainCase {
    const char *dn;
    // Null means the conversion must fail with -1.
    const char *domain;  // null: no name
};

// RDN values are joined with dots whatever their attribute type. A trailing root is matched
// ignoring case and spacing and is dropped only at the end. Values go through domain-name
// cleaning, so "a b" becomes "ab", and an empty value or one holding a character illegal in a
// domain name fails the whole DN.
TEST(DmapNamesTest, DnToDomainBelowTheRoot)
{
    StubMap stub;
    ASSERT_NE(stub.map, nullptr);
    const DnDomainCase cases[] = {
        {"dc=abc,dc=def,o=internet", "abc.def"},
        {"uid=x,ou=People,dc=abc,o=internet", "x.People.abc"},
        {"DC=Abc , DC=Def , O=INTERNET", "Abc.Def"},
        {"dc=abc,dc=def", "abc.def"},
        {"dc=a b,o=internet", "ab"},
        {"dc=a,o=internet,o=x", "a.internet.x"},  // the root counts only at the end
        {"o=internet", nullptr},
        {"", nullptr},
        {"dc=,o=internet", nullptr},
        {"dc=a!b,o=internet", nullptr},
        {"dc=a\\,b,o=internet", nullptr},
    };
    for (const auto &c : cases) {
        char out[DMAP_MAXTEXT + 1];
        int n = dmap_dn_to_domain(stub.map, c.dn, static_cast<int>(std::strlen(c.dn)), out);
        if (c.domain) {
            EXPECT_EQ(n, static_cast<int>(std::strlen(c.domain))) << c.dn;
            EXPECT_STREQ(out, c.domain) << c.dn;
        } else {
            EXPECT_EQ(n, -1) << c.dn;
        }
    }
}

// With no root, nothing is dropped, so "o=internet" becomes the label "internet": 3 + 1 + 8 = 12
// characters.
TEST(DmapNamesTest, DnToDomainWithoutRootTakesEveryComponent)
{
    StubMap stub("");
    char out[DMAP_MAXTEXT + 1];
    ASSERT_EQ(dmap_dn_to_domain(stub.map, "dc=abc,o=internet", 17, out), 12);
    EXPECT_STREQ(out, "abc.internet");
}

TEST(DmapNamesTest, DnToDomainOfTheLongestDn)
{
    // Only 1024 bytes of a DN are read, so its name always fits.
    StubMap rootless("");
    char out[DMAP_MAXTEXT + 1];
    std::string dn = "dc=" + std::string(1500, 'a');
    // Reading stops at DMAP_MAXTEXT bytes; after the "dc=" prefix that leaves DMAP_MAXTEXT - 3
    // name bytes.
    EXPECT_EQ(dmap_dn_to_domain(rootless.map, dn.data(), static_cast<int>(dn.size()), out), DMAP_MAXTEXT - 3);
}

// Each label becomes a "dc=" component and the root is appended; "dc=Abc,dc=Def,o=internet" is 24
// characters. An empty name or a non-ASCII byte gives -1.
TEST(DmapNamesTest, DomainToDnInTheComponentTree)
{
    StubMap stub;
    StubMap rootless("");
    char out[DMAP_MAXTEXT + 1];
    ASSERT_EQ(dmap_domain_to_dn(stub.map, "Abc.Def", 7, out), 24);
    EXPECT_STREQ(out, "dc=Abc,dc=Def,o=internet");
    ASSERT_EQ(dmap_domain_to_dn(rootless.map, "abc", 3, out), 6);
    EXPECT_STREQ(out, "dc=abc");
    EXPECT_EQ(dmap_domain_to_dn(stub.map, "", 0, out), -1);
    EXPECT_EQ(dmap_domain_to_dn(stub.map, "a\x80", 2, out), -1);
    // "dc=" + name + ",o=internet": 1010 characters of name make exactly 1024.
    std::string name(1010, 'n');
    EXPECT_EQ(dmap_domain_to_dn(stub.map, name.data(), 1010, out), DMAP_MAXTEXT);
    name += 'n';
    EXPECT_EQ(dmap_domain_to_dn(stub.map, name.data(), 1011, out), -1);
}

// start is what out already holds; the expansion is appended to it.
struct ExpandCase {
    const char *start;
    const char *templ;
    std::string value;
    // Null means the expansion must be refused with -1.
    const char *expect;  // null: refused
};

TEST(DmapNamesTest, ExpandFilterTemplates)
{
    // %V inserts the value, %% gives '%', '%' before any other character gives that character, and
    // a trailing lone '%' is dropped. "(a=" + 1020 bytes + ")" makes 1024 and fits; 1021 bytes
    // would make 1025.
    const ExpandCase cases[] = {
        {"", "(associatedDomain=%V)", "abc.def", "(associatedDomain=abc.def)"},
        {"", "%%V", "x", "%V"},
        {"", "%v", "x", "v"},
        {"", "abc%", "x", "abc"},
        {"", "%V|%V", "x", "x|x"},
        {"(&", "(a=%V))", "x", "(&(a=x))"},
        {"", "(a=%V)", std::string(1020, 'v'), "fits"},
        {"", "(a=%V)", std::string(1021, 'v'), nullptr},
    };
    for (const auto &c : cases) {
        char out[DMAP_MAXTEXT + 1];
        std::strcpy(out, c.start);
        int n = dmap_expand_filter(out, c.templ, static_cast<int>(std::strlen(c.templ)), c.value.data(),
                                   static_cast<int>(c.value.size()));
        if (!c.expect) {
            EXPECT_EQ(n, -1) << c.templ;
        } else if (std::string(c.expect) == "fits") {
            EXPECT_EQ(n, DMAP_MAXTEXT);
        } else {
            EXPECT_EQ(n, static_cast<int>(std::strlen(c.expect))) << c.templ;
            EXPECT_STREQ(out, c.expect);
        }
    }
    // A template longer than the limit is refused even with an empty value.
    char out[DMAP_MAXTEXT + 1] = "";
    std::string long_templ(DMAP_MAXTEXT + 1, 't');
    EXPECT_EQ(dmap_expand_filter(out, long_templ.data(), static_cast<int>(long_templ.size()), "", 0), -1);
}

TEST(DmapNamesTest, EscapeFilterValue)
{
    // '(' ')' '*' and '\' become a backslash and two uppercase hex digits; every other byte passes
    // unchanged.
    const std::pair<std::string, std::string> cases[] = {
        {"cn=a(b)*\\c", "cn=a\\28b\\29\\2A\\5Cc"},
        {"o=Paren (Star*),o=internet", "o=Paren \\28Star\\2A\\29,o=internet"},
        {"", ""},
    };
    for (const auto &c : cases) {
        char out[DMAP_MAXTEXT + 1];
        int n = dmap_escape_filter_value(c.first.c_str(), out);
        EXPECT_EQ(n, static_cast<int>(c.second.size()));
        EXPECT_EQ(std::string(out), c.second);
    }
    // The output room is the limit: a value that escapes to 1024 characters
    // fits, one more does not.
    const std::pair<std::string, int> sizes[] = {
        {std::string(DMAP_MAXTEXT, 'a'), DMAP_MAXTEXT},
        {std::string(kTooLong, 'a'), -1},
        {std::string(DMAP_MAXTEXT - 3, 'a') + "(", DMAP_MAXTEXT},
        {std::string(DMAP_MAXTEXT - 2, 'a') + "(", -1},
    };
    for (const auto &c : sizes) {
        char out[DMAP_MAXTEXT + 1];
        EXPECT_EQ(dmap_escape_filter_value(c.first.c_str(), out), c.second) << c.first.size();
    }
}

struct StripCase {
    const char *dn;
    int result;
    const char *after;
};

TEST(DmapNamesTest, StripFirstComponent)
{
    // The first component is removed up to an unescaped ',' or ';', and the DN and its length are
    // updated in place. The result is 1 only when a component remains after the separator, so
    // "a=b," empties the DN yet returns 0. A DN without a separator stays unchanged.
    const StripCase cases[] = {
        {"ou=x\\,y,o=z", 1, "o=z"},
        {"o=z", 0, "o=z"},
        {"a=b,", 0, ""},
        {"a=b;c=d", 1, "c=d"},
        {"a=b\\\\,c=d", 1, "c=d"},  // an escaped backslash escapes nothing further
        {"a=b\\;c,d=e", 1, "d=e"},
        {"", 0, ""},
    };
    for (const auto &c : cases) {
        char dn[64];
        std::strcpy(dn, c.dn);
        int len = static_cast<int>(std::strlen(dn));
        EXPECT_EQ(dmap_strip_first_rdn(dn, &len), c.result) << c.dn;
        EXPECT_STREQ(dn, c.after) << c.dn;
        EXPECT_EQ(len, static_cast<int>(std::strlen(c.after)));
    }
}

// Codes 0 to -4 each have their own text.
TEST(DmapNamesTest, ErrorTexts)
{
    EXPECT_STREQ(dmap_err2string(0), "No error");
    EXPECT_STREQ(dmap_err2string(-1), "No entry");
    EXPECT_STREQ(dmap_err2string(-2), "Identifier too long");
    EXPECT_STREQ(dmap_err2string(-3), "Attribute not listed");
    EXPECT_STREQ(dmap_err2string(-4), "LDAP error");
}

}  // namespace
