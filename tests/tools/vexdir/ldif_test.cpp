// The LDIF writer's rules, the ones OpenLDAP's tools follow: which values go
// in base64 and where long lines fold. The end-to-end suite holds the whole
// output to ldapsearch's.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ldif.h"

namespace {

// One row of the table: `name` becomes the test's suffix through the naming lambda below, so each
// must be a distinct identifier; `expected` is the whole output, folds and final line end
// included.
struct LineCase {
    const char *name;
    std::string value;
    std::string expected;
};

// Every row goes through the same attribute name, so line widths below are counted from the
// 13-character prefix "description: " (14 with the base64 form's second colon).
class LdifLine : public ::testing::TestWithParam<LineCase> {};

TEST_P(LdifLine, WritesAsOpenLdapDoes)
{
    const LineCase &c = GetParam();
    // The whole returned text is compared, so a change in folding or in the choice of base64 shows
    // here as a mismatch of the full string.
    EXPECT_EQ(vexdir::ldif_line("description", c.value), c.expected);
}

// Rows fall into three groups: values written as they are, values forced into base64 by a
// character at the start, at the end or anywhere inside, and plain values at and past the fold
// width.
INSTANTIATE_TEST_SUITE_P(
    Values, LdifLine,
    ::testing::Values(LineCase{"plain", "hello world", "description: hello world\n"},
                      LineCase{"empty", "", "description:\n"},
                      LineCase{"colon_and_angle_inside", "a: b <c", "description: a: b <c\n"},
                      LineCase{"leading_space", " x", "description:: IHg=\n"},
                      LineCase{"trailing_space", "x ", "description:: eCA=\n"},
                      LineCase{"leading_tab", "\tx", "description:: CXg=\n"},
                      LineCase{"trailing_tab", "x\t", "description:: eAk=\n"},
                      LineCase{"tab_inside", "a\tb", "description:: YQli\n"},
                      LineCase{"control_inside", "a\x01" "b", "description:: YQFi\n"},
                      LineCase{"delete_char", "x\x7f", "description:: eH8=\n"},
                      LineCase{"leading_colon", ":x", "description:: Ong=\n"},
                      LineCase{"leading_angle", "<x", "description:: PHg=\n"},
                      LineCase{"line_end_inside", "a\nb", "description:: YQpi\n"},
                      LineCase{"carriage_return", "a\rb", "description:: YQ1i\n"},
                      LineCase{"nul_inside", std::string("a\0b", 3), "description:: YQBi\n"},
                      LineCase{"utf8", "\xc3\xa9t\xc3\xa9", "description:: w6l0w6k=\n"},
                      // 13 + 65 = 78 characters: the widest line that does not fold.
                      LineCase{"exactly_wide", std::string(65, 'x'), "description: " + std::string(65, 'x') + "\n"},
                      LineCase{"folds_once", std::string(66, 'x'),
                               "description: " + std::string(65, 'x') + "\n x\n"},
                      LineCase{"folds_twice", std::string(65 + 77 + 3, 'y'),
                               "description: " + std::string(65, 'y') + "\n " + std::string(77, 'y') + "\n yyy\n"}),
    [](const ::testing::TestParamInfo<LineCase> &i) { return std::string(i.param.name); });

// Only leading and trailing spaces turn a value to base64, while a colon or angle bracket inside
// does not; a byte of 0x80 or above anywhere makes it unsafe as well.
TEST(LdifSafe, FirstAndLastCharactersMatterOnlyThere)
{
    EXPECT_TRUE(vexdir::ldif_safe("x:y<z"));
    EXPECT_TRUE(vexdir::ldif_safe("a b"));
    EXPECT_FALSE(vexdir::ldif_safe(" a"));
    EXPECT_FALSE(vexdir::ldif_safe("a "));
    EXPECT_FALSE(vexdir::ldif_safe("\x80"));
}

// Folding counts the characters of the line as written, so base64 text folds at the same 78
// columns as plain text.
TEST(LdifLine, Base64TextFoldsLikeAnyOther)
{
    // 60 bytes of 0xff: 80 base64 characters after "description:: " (14).
    std::string line = vexdir::ldif_line("description", std::string(60, '\xff'));
    // Each 6-bit group of an all-0xff input is 63, which base64 writes as '/', so the expected
    // text is 80 of those.
    std::string b64(80, '/');
    // 14 + 64 = 78 on the first line; the remaining 16 characters follow on a continuation line
    // that starts with one space.
    EXPECT_EQ(line, "description:: " + b64.substr(0, 64) + "\n " + b64.substr(64) + "\n");
}

}  // namespace

// The reader's cases python-ldap cannot judge (the differential test holds
// the rest against it).
TEST(LdifReadChanges, RootDseEmptyDnIsARecord)
{
    // Both "dn:" with nothing after it and "dn::" with empty base64 must yield a record whose DN
    // is empty, not a missing DN.
    std::vector<vexdir::LdifChange> records;
    ASSERT_EQ(vexdir::ldif_read_changes("dn:\nchangetype: modify\nreplace: description\ndescription: root\n-\n\n"
                                        "dn::\nchangetype: delete\n",
                                        false, &records),
              "");
    // Two records: the blank line between them ends the first, so the second "dn::" is not read as
    // part of it.
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].dn, "");
    EXPECT_EQ(records[0].type, "modify");
    EXPECT_EQ(records[1].dn, "");
    EXPECT_EQ(records[1].type, "delete");
}

TEST(LdifReadChanges, ModifyValuesNameTheirAttributeInAnyCase)
{
    std::vector<vexdir::LdifChange> records;
    // The attribute lines inside a replace block match its "replace: cn" without regard to case;
    // the change keeps the name spelled in the replace line.
    ASSERT_EQ(vexdir::ldif_read_changes("dn: cn=a\nchangetype: modify\nreplace: cn\nCN: b\nCn: c\n-\n", false,
                                        &records),
              "");
    ASSERT_EQ(records.size(), 1u);
    ASSERT_EQ(records[0].changes.size(), 1u);
    EXPECT_EQ(records[0].changes[0].attr, "cn");
    EXPECT_EQ(records[0].changes[0].values, (std::vector<std::string>{"b", "c"}));
    EXPECT_EQ(vexdir::ldif_read_changes("dn: cn=a\nchangetype: modify\nreplace: cn\nsn: b\n-\n", false, &records),
              "line 4: a value of 'cn' expected");
}

TEST(LdifReadChanges, ADnAloneOrAnEmptyAddIsNoRecord)
{
    std::vector<vexdir::LdifChange> records;
    for (bool add_default : {false, true}) {
        EXPECT_EQ(vexdir::ldif_read_changes("version: 1\ndn: cn=a\n\ndn: cn=b\nchangetype: delete\n", add_default,
                                            &records),
                  "line 2: a record needs a changetype or attributes after its dn:");
        EXPECT_EQ(vexdir::ldif_read_changes("dn: cn=b\nchangetype: delete\n\ndn: cn=a\n", add_default, &records),
                  "line 4: a record needs a changetype or attributes after its dn:");
    }
    EXPECT_EQ(vexdir::ldif_read_changes("dn: cn=a\nchangetype: add\n\ndn: cn=b\nchangetype: delete\n", false,
                                        &records),
              "line 1: an add record needs attributes");
    // A modify of no changes is one RFC 2849 allows.
    records.clear();
    // Here records was cleared first, so the single record counted comes only from this call.
    EXPECT_EQ(vexdir::ldif_read_changes("dn: cn=a\nchangetype: modify\n", false, &records), "");
    EXPECT_EQ(records.size(), 1u);
}

TEST(LdifReadChanges, NamesAreAttributeDescriptions)
{
    // Accepted forms: plain names with hyphens and digits, names with options after semicolons,
    // and numeric OIDs with or without an option.
    const std::string good[] = {"cn", "x-attr-1", "ou;lang-ja;phonetic", "2.5.4.3", "2.5.4.3;binary"};
    for (const auto &name : good) {
        std::vector<vexdir::LdifChange> records;
        // add_default is true, so a record without a changetype reads as an add, and its attribute
        // is kept exactly as written.
        EXPECT_EQ(vexdir::ldif_read_changes("dn: cn=a\n" + name + ": v\n", true, &records), "") << name;
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].changes.at(0).attr, name);
    }
    // A line end inside a name could not be written back: the first case is
    // what the fuzzer found.
    const std::string bad[] = {"na\rme", "c n", "cn;", "cn;;x", "-cn", "2.5.", "2..5", "1a", "cn_x", ";x", "c\xc3\xa9"};
    for (const auto &name : bad) {
        std::vector<vexdir::LdifChange> records;
        EXPECT_EQ(vexdir::ldif_read_changes("dn: cn=a\n" + name + ": v\n", true, &records),
                  "line 2: '" + name + "' is not an attribute name")
            << name;
    }
}
