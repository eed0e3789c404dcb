/*
 * Tests for the fxml parser. Each table row is parsed through the fxmltest::Tree helper, and the
 * result is compared against an expected node dump, an exact error message and position, or a
 * refusal. Valid documents are also run with FXML_CHECK_UTF8 to confirm the check accepts them.
 * Every tree, failed or not, must pass fxmltest::check. Further tests cover name ids, copy mode,
 * repeated parses into one tree, the sticky error record, and agreement between the sixteen-byte
 * stop scan and its byte table.
 */
#include <gtest/gtest.h>

#include <string>

#include "fxml/fxml_chars.h"
#include "fxml_test_util.h"

using fxmltest::Tree;
using namespace std::string_literals;

namespace {

// One valid document and its expected dump; name is passed to SCOPED_TRACE so a failing row can be
// told apart inside the single looping test.
struct DocCase {
    const char *name;
    std::string text;
    // One line per node in creation order: index, kind letter, name, quoted value or '-' (a
    // self-closed element has '-', while an element with an end tag has ""), @line:column,
    // ^parent, >next sibling, v first child, and '-' for a missing link. In these rows 'r' appears
    // where a reference was decoded and 'c' where CDATA contributed.
    const char *nodes;
};

// Attributes follow their element with ^ set to it, but stay out of its v and > chains: in
// every_kind_of_content, r's first child is 6, not 4. Text before the first child is the element's
// own value; later text becomes a T node named after the parent. Columns count bytes: in the UTF-8
// row, the comment comes after 6+4+2+12 bytes, so it sits at column 25.
const DocCase kDocs[] = {
    {"reference_in_text", "<a>x&lt;y</a>", "0 E a \"x<y\" @1:2 ^- >- v- r\n"},
    {"hex_reference_two_bytes", "<a>&#xE9;</a>", "0 E a \"\\xC3\\xA9\" @1:2 ^- >- v- r\n"},
    {"decimal_reference_two_bytes", "<a>&#233;</a>", "0 E a \"\\xC3\\xA9\" @1:2 ^- >- v- r\n"},
    {"decimal_references_past_16_bits", "<a>&#65536;&#99999;</a>",
     "0 E a \"\\xF0\\x90\\x80\\x80\\xF0\\x98\\x9A\\x9F\" @1:2 ^- >- v- r\n"},
    {"every_named_reference", "<a b='&lt;&gt;&amp;&apos;&quot;'/>",
     "0 E a - @1:2 ^- >- v-\n"
     "1 A b \"<>&'\"\" @1:4 ^0 >- v- r\n"},
    {"prefixed_element", "<ns:a></ns:a>", "0 E ns:a \"\" @1:2 ^- >- v-\n"},
    {"crlf_is_one_line_feed", "<a>\r\nb</a>", "0 E a \"\\nb\" @1:2 ^- >- v-\n"},
    {"lone_cr_ends_a_line", "<a>\r<b/></a>",
     "0 E a \"\\n\" @1:2 ^- >- v1\n"
     "1 E b - @2:2 ^0 >- v-\n"},
    {"space_between_children_is_character_data", "<a><b/>  <c/></a>",
     "0 E a \"\" @1:2 ^- >- v1\n"
     "1 E b - @1:5 ^0 >2 v-\n"
     "2 T a \"  \" @1:8 ^0 >3 v-\n"
     "3 E c - @1:11 ^0 >- v-\n"},
    {"only_white_space", " \t\r\n\v\f ", ""},
    {"doctype_with_system_id", "<!DOCTYPE r SYSTEM 'r.dtd'><r/>",
     "0 D r - @1:11 ^- >2 v1\n"
     "1 X SYSTEM \"r.dtd\" @1:13 ^0 >- v-\n"
     "2 E r - @1:29 ^- >- v-\n"},
    {"doctype_literals_keep_ampersands", "<!DOCTYPE r PUBLIC \"a\" SYSTEM 'c&d'><r/>",
     "0 D r - @1:11 ^- >3 v1\n"
     "1 X PUBLIC \"a\" @1:13 ^0 >2 v-\n"
     "2 X SYSTEM \"c&d\" @1:24 ^0 >- v-\n"
     "3 E r - @1:38 ^- >- v-\n"},
    {"every_kind_of_content",
     "<?xml version=\"1.0\" encoding='UTF-8'?>\n<r a=\"1\" p:b='2'>t<!--c-->u<?pi data?><![CDATA[<x>]]></r>",
     "0 P xml - @1:3 ^- >3 v-\n"
     "1 A version \"1.0\" @1:7 ^0 >2 v-\n"
     "2 A encoding \"UTF-8\" @1:21 ^0 >- v-\n"
     "3 E r \"t\" @2:2 ^- >- v6\n"
     "4 A a \"1\" @2:4 ^3 >5 v-\n"
     "5 A p:b \"2\" @2:10 ^3 >- v-\n"
     "6 C  \"c\" @2:19 ^3 >7 v-\n"
     "7 T r \"u\" @2:27 ^3 >8 v-\n"
     "8 P pi \"data\" @2:30 ^3 >9 v-\n"
     "9 T r \"<x>\" @2:39 ^3 >- v- c\n"},
    {"attribute_value_keeps_line_ends_and_quotes", "<a v='x\r\n\"y\"&#10;'/>",
     "0 E a - @1:2 ^- >- v-\n"
     "1 A v \"x\\n\"y\"\\n\" @1:4 ^0 >- v- r\n"},
    {"reference_after_child", "<a><b/>&amp;</a>",
     "0 E a \"\" @1:2 ^- >- v1\n"
     "1 E b - @1:5 ^0 >2 v-\n"
     "2 T a \"&\" @1:8 ^0 >- v- r\n"},
    {"cdata_continues_the_leading_text", "<a>x<![CDATA[y&amp;]]>z</a>", "0 E a \"xy&amp;z\" @1:2 ^- >- v- c\n"},
    {"empty_cdata_after_child", "<a><b/><![CDATA[]]></a>",
     "0 E a \"\" @1:2 ^- >- v1\n"
     "1 E b - @1:5 ^0 >2 v-\n"
     "2 T a \"\" @1:8 ^0 >- v- c\n"},
    {"several_top_level_elements", "<a/>\n<b/>",
     "0 E a - @1:2 ^- >1 v-\n"
     "1 E b - @2:2 ^- >- v-\n"},
    {"late_declaration", "<a/><?xml version='1.0'?>",
     "0 E a - @1:2 ^- >1 v-\n"
     "1 P xml - @1:7 ^- >- v-\n"
     "2 A version \"1.0\" @1:11 ^1 >- v-\n"},
    {"attributes_over_lines", "<a\n  b = \"1\"\n/>",
     "0 E a - @1:2 ^- >- v-\n"
     "1 A b \"1\" @2:3 ^0 >- v-\n"},
    {"vertical_tab_is_white_space", "<a\v b='1'/>",
     "0 E a - @1:2 ^- >- v-\n"
     "1 A b \"1\" @1:5 ^0 >- v-\n"},
    {"comment_with_single_dashes", "<!-- a-b -->", "0 C  \" a-b \" @1:1 ^- >- v-\n"},
    {"instruction_text_with_question_mark", "<?pi a?b ?>", "0 P pi \"a?b \" @1:3 ^- >- v-\n"},
    {"same_local_name_other_prefix_is_no_duplicate", "<a x:b='1' y:b='2' b='3'/>",
     "0 E a - @1:2 ^- >- v-\n"
     "1 A x:b \"1\" @1:4 ^0 >2 v-\n"
     "2 A y:b \"2\" @1:12 ^0 >3 v-\n"
     "3 A b \"3\" @1:20 ^0 >- v-\n"},
    {"names_with_digits_dots_and_dashes", "<_a.b-1 c-2.d='x'>v</_a.b-1>",
     "0 E _a.b-1 \"v\" @1:2 ^- >- v-\n"
     "1 A c-2.d \"x\" @1:9 ^0 >- v-\n"},
    {"end_tag_with_space", "<a>t</a \n>", "0 E a \"t\" @1:2 ^- >- v-\n"},
    {"nested_and_attributes_before_content", "<a x='1'><b y='2'>t</b></a>",
     "0 E a \"\" @1:2 ^- >- v2\n"
     "1 A x \"1\" @1:4 ^0 >- v-\n"
     "2 E b \"t\" @1:11 ^0 >- v-\n"
     "3 A y \"2\" @1:13 ^2 >- v-\n"},
    {"new_names_right_after_quotes", "<a x='1'y='&lt;'z:w='3'/>",
     "0 E a - @1:2 ^- >- v-\n"
     "1 A x \"1\" @1:4 ^0 >2 v-\n"
     "2 A y \"<\" @1:9 ^0 >3 v- r\n"
     "3 A z:w \"3\" @1:17 ^0 >- v-\n"},
    {"every_declaration_value_form", "<?xml version='1.10' encoding=\"Shift_JIS-2004.x\" standalone='no'?><a/>",
     "0 P xml - @1:3 ^- >4 v-\n"
     "1 A version \"1.10\" @1:7 ^0 >2 v-\n"
     "2 A encoding \"Shift_JIS-2004.x\" @1:22 ^0 >3 v-\n"
     "3 A standalone \"no\" @1:50 ^0 >- v-\n"
     "4 E a - @1:68 ^- >- v-\n"},
    {"targets_that_only_begin_with_xml", "<?xml-stylesheet href='s'?><?xmlx y?><a/>",
     "0 P xml-stylesheet \"href='s'\" @1:3 ^- >1 v-\n"
     "1 P xmlx \"y\" @1:30 ^- >2 v-\n"
     "2 E a - @1:39 ^- >- v-\n"},
    {"prefixed_doctype_name", "<!DOCTYPE a:b SYSTEM \"x\"><a:b xmlns:a=\"u\"/>",
     "0 D a:b - @1:11 ^- >2 v1\n"
     "1 X SYSTEM \"x\" @1:15 ^0 >- v-\n"
     "2 E a:b - @1:27 ^- >- v-\n"
     "3 A xmlns:a \"u\" @1:31 ^2 >- v-\n"},
    {"public_identifier_of_every_allowed_character",
     "<!DOCTYPE r PUBLIC \"-'()+,./:=?;!*#@$_% aZ09\r\n\"><r/>",
     "0 D r - @1:11 ^- >2 v1\n"
     "1 X PUBLIC \"-'()+,./:=?;!*#@$_% aZ09\\n\" @1:13 ^0 >- v-\n"
     "2 E r - @2:4 ^- >- v-\n"},
    {"utf8_of_every_length_and_the_edges_xml_allows",
     "<a b='\xC2\x80\xDF\xBF'>\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBD<!--\xF0\x90\x80\x80-->"
     "<?p \xF4\x8F\xBF\xBF?><![CDATA[\x7F\xC2\x85]]>\t</a>",
     "0 E a \"\\xE0\\xA0\\x80\\xED\\x9F\\xBF\\xEE\\x80\\x80\\xEF\\xBF\\xBD\" @1:2 ^- >- v2\n"
     "1 A b \"\\xC2\\x80\\xDF\\xBF\" @1:4 ^0 >- v-\n"
     "2 C  \"\\xF0\\x90\\x80\\x80\" @1:25 ^0 >3 v-\n"
     "3 P p \"\\xF4\\x8F\\xBF\\xBF\" @1:38 ^0 >4 v-\n"
     "4 T a \"\\x7F\\xC2\\x85\\x09\" @1:46 ^0 >- v- c\n"},
};

// Each document must parse, dump exactly as given, pass the consistency check, and leave no error
// recorded.
TEST(FxmlParse, DocumentsGiveTheirNodes)
{
    for (const DocCase &c : kDocs) {
        SCOPED_TRACE(c.name);
        Tree tree;
        // ASSERT leaves the whole test at the first document that fails to parse, so later rows do
        // not run. The parser's message is printed with the failure.
        ASSERT_EQ(tree.parse(c.text), 0) << tree.message();
        EXPECT_EQ(fxmltest::dump(tree.t), c.nodes);
        EXPECT_EQ(fxmltest::check(tree.t), "");
        fxml_error e;
        // fxml_fileerror returns 0 when no error is recorded, so a successful parse must not leave
        // a stale record behind.
        EXPECT_EQ(fxml_fileerror(&tree.t, &e), 0);
    }
}

// message is the exact recorded text. line and column are the record's own position, which can
// differ from the position quoted inside the message.
struct ErrorCase {
    const char *text;
    const char *message;
    int line, column;
};

// For an unclosed tag, the message names where the tag opened, while line and column point just
// past the last input byte: "<a>" gives 1,4 and "<x:a y='1'>\n" gives 2,1. In other rows the
// position is the offending token: in "<a></b>", column 6 is the name after "</".
const ErrorCase kErrors[] = {
    {"<a b='1' b='2'/>", "Duplicate attribute line 1, col 10\n", 1, 10},
    {"<a></b>", "Tag </b> can't close <a>, line 1, col 6\n", 1, 6},
    {"<p:a></q:a>", "Tag </q:a> can't close <p:a>, line 1, col 8\n", 1, 8},
    {"<p:a></a>", "Tag </a> can't close <p:a>, line 1, col 8\n", 1, 8},
    {"<a>\n\n  <b></c></a>", "Tag </c> can't close <b>, line 3, col 8\n", 3, 8},
    {"<a>", "Tag <a> on line 1 col 2 is not closed in file\n", 1, 4},
    {"<x:a y='1'>\n", "Tag <x:a> on line 1 col 2 is not closed in file\n", 2, 1},
    {"<a><b/>text", "Tag <a> on line 1 col 2 is not closed in file\n", 1, 12},
    {"<a><![CDATA[x", "Tag <a> on line 1 col 2 is not closed in file\n", 1, 14},
    {"<a x='1", "Tag <a> on line 1 col 2 is not closed in file\n", 1, 8},
    {"<?xml encoding='x' version='1.0'?>", "XML prolog requires version attribute first line 1, col 7\n", 1, 7},
    {"<?xml p:version='1.0'?>", "XML prolog requires version attribute first line 1, col 7\n", 1, 7},
    {"<?xml ?>", "XML prolog requires version attribute line 1, col 7\n", 1, 7},
    {"<a>&#55296;</a>", "Unknown character literal line 1, col 4\n", 1, 4},
    {"<a>&#xD800;</a>", "Unknown character literal line 1, col 4\n", 1, 4},
    {"<a>&#xDFFF;</a>", "Unknown character literal line 1, col 4\n", 1, 4},
    {"<a>&#;</a>", "Unknown character literal line 1, col 4\n", 1, 4},
    {"<a>&#x;</a>", "Unknown character literal line 1, col 4\n", 1, 4},
    {"<a>&#0;</a>", "Unknown character literal line 1, col 4\n", 1, 4},
    {"<a>&#x0;</a>", "Unknown character literal line 1, col 4\n", 1, 4},
    {"<a>&#123456;</a>", "Unknown character literal line 1, col 4\n", 1, 4},
    {"<a>&#x10000;</a>", "Unknown character literal line 1, col 4\n", 1, 4},
    {"<a>&#X41;</a>", "Unknown character literal line 1, col 4\n", 1, 4},
    {"<a>&foo;</a>", "Unknown character literal line 1, col 4\n", 1, 4},
    {"<a>&lt</a>", "Unknown character literal line 1, col 4\n", 1, 4},
    {"<a b='&'/>", "Unknown character literal line 1, col 7\n", 1, 7},
    {"x", "Unexpected character data at line 1, col 1\n", 1, 1},
    {"<a/>\n x", "Unexpected character data at line 2, col 2\n", 2, 2},
    {"<![CDATA[x]]>", "Unexpected CDATA at line 1, col 1\n", 1, 1},
    {"<a><?xml version='1'?></a>", "Prolog declaration not permitted in content line 1, col 6\n", 1, 6},
    {"<!-- a -- b -->", "Comments must not contain -- or end in - line 1, col 8\n", 1, 8},
    {"<!-- a --->", "Comments must not contain -- or end in - line 1, col 8\n", 1, 8},
    {"<!DOCTYPE r FOO 'x'><r/>", "Unsupported external ID in DOCTYPE line 1, col 13\n", 1, 13},
    {"<!DOCTYPE r ['x']><r/>", "Unsupported external ID in DOCTYPE line 1, col 13\n", 1, 13},
    {"<!DOCTYPE r SYSTEM x><r/>", "Expected external id argument line 1, col 20\n", 1, 20},
    {"<!DOCTYPE r><r/>", "DOCTYPE requires an external ID line 1, col 12\n", 1, 12},
    {"<!ELEMENT x>", "Unexpected directive line 1, col 1\n", 1, 1},
    {"<!-", "Unexpected directive line 1, col 1\n", 1, 1},
    {"<a></a x>", "Expected tag delimiter '>' at line 1, col 8\n", 1, 8},
    {"<a/ >", "Expected tag delimiter '>' at line 1, col 4\n", 1, 4},
    {"</a>", "Close tag invalid, no open tags, line 1, col 3\n", 1, 3},
    {"<a/><", "Unexpected end of tag line 1, col 5\n", 1, 5},
    {"<a/><b", "Unexpected end of tag line 1, col 5\n", 1, 5},
    {"<a x='1' y>", "Expected '=' delimiter instead of '>' at line 1, col 11\n", 1, 11},
    {"<a x=1>", "Expected attribute value at line 1, col 6\n", 1, 6},
    {"<!-- x", "Unexpected end of file at line 1 col 7\n", 1, 7},
    {"<?pi x", "Unexpected end of file at line 1 col 7\n", 1, 7},
    {"<!DOCTYPE r SYSTEM 'x'", "Unexpected end of file at line 1 col 23\n", 1, 23},
    {"<!DOCTYPE ", "Unexpected end of file at line 1 col 11\n", 1, 11},
    {"<1a/>", "invalid XML name character '1', line 1, col 2\n", 1, 2},
    {"<a 1='x'/>", "invalid XML name character '1', line 1, col 4\n", 1, 4},
    {"<a:/>", "empty tag name after namespace, line 1, col 4\n", 1, 4},
    {"<a:1/>", "invalid XML name character '1', line 1, col 4\n", 1, 4},
    {"<a?>", "invalid delimiter '?' after name token, line 1, col 3\n", 1, 3},
    {"<a:b:c/>", "invalid delimiter ':' after name token, line 1, col 5\n", 1, 5},
    {"<?pi?>", "invalid delimiter '?' after name token, line 1, col 5\n", 1, 5},
    {"<!DOCTYPE r[]>", "invalid delimiter '[' after name token, line 1, col 12\n", 1, 12},
};

// Every row must fail with -1 and copy out a matching error with code and kind zero. The tree must
// stay consistent even though parsing stopped partway.
TEST(FxmlParse, ErrorsNameTheirPlace)
{
    for (const ErrorCase &c : kErrors) {
        SCOPED_TRACE(c.text);
        Tree tree;
        EXPECT_EQ(tree.parse(c.text), -1);
        fxml_error e;
        EXPECT_EQ(fxml_fileerror(&tree.t, &e), -1);
        EXPECT_STREQ(e.message, c.message);
        EXPECT_EQ(e.line, c.line);
        EXPECT_EQ(e.column, c.column);
        EXPECT_EQ(e.code, 0);
        EXPECT_EQ(e.kind, 0);
        EXPECT_EQ(fxmltest::check(tree.t), "");
    }
}

// What XML forbids and the parser once let through. The texts are
// std::string literals: some hold 0 bytes.
struct ForbiddenCase {
    // Because 0 bytes are reported at their own column (col 5 in "<a>x\0y</a>"), the whole string
    // length, not a terminating 0, has to reach the parser.
    std::string text;
    const char *message;
    int line, column;
};

const ForbiddenCase kForbidden[] = {
    // A 0 byte would cut a value short of its length.
    {"<a>x\0y</a>"s, "Invalid character (byte 0x00) line 1, col 5\n", 1, 5},
    {"<a><![CDATA[x\0]]></a>"s, "Invalid character (byte 0x00) line 1, col 14\n", 1, 14},
    {"<!--\0-->"s, "Invalid character (byte 0x00) line 1, col 5\n", 1, 5},
    {"<a b='\0'/>"s, "Invalid character (byte 0x00) line 1, col 7\n", 1, 7},
    {"<?p \0?>"s, "Invalid character (byte 0x00) line 1, col 5\n", 1, 5},
    {"<!DOCTYPE r SYSTEM '\0'><r/>"s, "Invalid character (byte 0x00) line 1, col 21\n", 1, 21},
    // Control characters other than tab and line ends.
    {"<a>\x01</a>"s, "Invalid character (byte 0x01) line 1, col 4\n", 1, 4},
    {"<a>\n\v</a>"s, "Invalid character (byte 0x0B) line 2, col 1\n", 2, 1},
    {"<a><b/>\x1F</a>"s, "Invalid character (byte 0x1F) line 1, col 8\n", 1, 8},
    {"<!--\f-->"s, "Invalid character (byte 0x0C) line 1, col 5\n", 1, 5},
    {"<?p x\x08?>"s, "Invalid character (byte 0x08) line 1, col 6\n", 1, 6},
    {"<a b=\"\x1B\"/>"s, "Invalid character (byte 0x1B) line 1, col 7\n", 1, 7},
    // The declaration's values and pseudo-attributes.
    {"<?xml version='1.0' standalone='YES'?><a/>"s, "Invalid XML prolog value line 1, col 33\n", 1, 33},
    {"<?xml version='1.0' standalone=''?><a/>"s, "Invalid XML prolog value line 1, col 33\n", 1, 33},
    {"<?xml version='1.0' encoding='1x'?><a/>"s, "Invalid XML prolog value line 1, col 31\n", 1, 31},
    {"<?xml version='1.0' encoding=''?><a/>"s, "Invalid XML prolog value line 1, col 31\n", 1, 31},
    {"<?xml version='1.0' encoding='UTF 8'?><a/>"s, "Invalid XML prolog value line 1, col 31\n", 1, 31},
    {"<?xml version='1.0' encoding='a&amp;'?><a/>"s, "Invalid XML prolog value line 1, col 31\n", 1, 31},
    {"<?xml version='1'?><a/>"s, "Invalid XML prolog value line 1, col 16\n", 1, 16},
    {"<?xml version='2.0'?><a/>"s, "Invalid XML prolog value line 1, col 16\n", 1, 16},
    {"<?xml version='1.'?><a/>"s, "Invalid XML prolog value line 1, col 16\n", 1, 16},
    {"<?xml version='1.0a'?><a/>"s, "Invalid XML prolog value line 1, col 16\n", 1, 16},
    {"<?xml version=' 1.0'?><a/>"s, "Invalid XML prolog value line 1, col 16\n", 1, 16},
    {"<?xml version='1.0' valid='no'?><a/>"s, "Unsupported XML prolog attribute line 1, col 21\n", 1, 21},
    {"<?xml version='1.0' x:encoding='u'?><a/>"s, "Unsupported XML prolog attribute line 1, col 21\n", 1, 21},
    {"<?xml version='1.0' xmlns='u'?><a/>"s, "Unsupported XML prolog attribute line 1, col 21\n", 1, 21},
    // "xml" in any other case is a reserved target.
    {"<?XML version='1.0'?><a/>"s, "Reserved processing instruction target line 1, col 3\n", 1, 3},
    {"<?xmL x?><a/>"s, "Reserved processing instruction target line 1, col 3\n", 1, 3},
    {"<a><?Xml x?></a>"s, "Reserved processing instruction target line 1, col 6\n", 1, 6},
    // White space must follow a target.
    {"<?xmlversion='1.0' ?><a/>"s, "invalid delimiter '=' after name token, line 1, col 13\n", 1, 13},
    {"<?pi>x?><a/>"s, "invalid delimiter '>' after name token, line 1, col 5\n", 1, 5},
    {"<?pi/x?><a/>"s, "invalid delimiter '/' after name token, line 1, col 5\n", 1, 5},
    {"<?xml>"s, "invalid delimiter '>' after name token, line 1, col 6\n", 1, 6},
    // One DOCTYPE, before the first element; one external identifier of
    // either kind, or PUBLIC then SYSTEM; a public identifier's characters.
    {"<!DOCTYPE r SYSTEM 'a'><!DOCTYPE r SYSTEM 'b'><r/>"s, "DOCTYPE not permitted here line 1, col 24\n", 1, 24},
    {"<r/><!DOCTYPE r SYSTEM 'a'>"s, "DOCTYPE not permitted here line 1, col 5\n", 1, 5},
    {"<r><!DOCTYPE r SYSTEM 'a'></r>"s, "DOCTYPE not permitted here line 1, col 4\n", 1, 4},
    {"<!DOCTYPE r SYSTEM 'a' SYSTEM 'b'><r/>"s, "Unsupported external ID in DOCTYPE line 1, col 24\n", 1, 24},
    {"<!DOCTYPE r SYSTEM 'a' PUBLIC 'b'><r/>"s, "Unsupported external ID in DOCTYPE line 1, col 24\n", 1, 24},
    {"<!DOCTYPE r PUBLIC 'a' PUBLIC 'b'><r/>"s, "Unsupported external ID in DOCTYPE line 1, col 24\n", 1, 24},
    {"<!DOCTYPE r PUBLIC 'a' SYSTEM 'b' SYSTEM 'c'><r/>"s, "Unsupported external ID in DOCTYPE line 1, col 35\n", 1, 35},
    {"<!DOCTYPE r PUBLIC 'a{b'><r/>"s, "Invalid character in public identifier line 1, col 22\n", 1, 22},
    {"<!DOCTYPE r PUBLIC \"a\tb\"><r/>"s, "Invalid character in public identifier line 1, col 22\n", 1, 22},
    {"<!DOCTYPE r PUBLIC \"a\r\nb\n<\"><r/>"s, "Invalid character in public identifier line 3, col 1\n", 3, 1},
    {"<!DOCTYPE r PUBLIC \"\xC3\xA9\"><r/>"s, "Invalid character in public identifier line 1, col 21\n", 1, 21},
};

// Reads line and column straight from tree.t.error, not through fxml_fileerror, so both ways of
// reaching the record are exercised across the tests.
void expect_refused(const ForbiddenCase &c, int flags)
{
    Tree tree(flags);
    EXPECT_EQ(tree.parse(c.text), -1);
    EXPECT_EQ(tree.message(), c.message);
    EXPECT_EQ(tree.t.error.line, c.line);
    EXPECT_EQ(tree.t.error.column, c.column);
    EXPECT_EQ(fxmltest::check(tree.t), "");
}

// Each forbidden text is run with no flags and with FXML_CHECK_UTF8, so these refusals must not
// depend on the UTF-8 check.
TEST(FxmlParse, RefusesWhatXmlForbids)
{
    for (const ForbiddenCase &c : kForbidden) {
        // The texts hold control and 0 bytes, so the trace shows an escaped form. The size is
        // passed explicitly so an embedded 0 does not cut the trace short.
        SCOPED_TRACE(fxmltest::escaped(c.text.data(), static_cast<int>(c.text.size())));
        expect_refused(c, 0);
        expect_refused(c, FXML_CHECK_UTF8);
    }
}

// U+FFFE, U+FFFF, surrogates, beyond U+10FFFF, and UTF-8 that is no UTF-8:
// refused with FXML_CHECK_UTF8, copied as they are without it.
const ForbiddenCase kBadUtf8[] = {
    {"<a>\xEF\xBF\xBE</a>"s, "Invalid character (byte 0xEF) line 1, col 4\n", 1, 4},
    {"<a>x\xEF\xBF\xBF</a>"s, "Invalid character (byte 0xEF) line 1, col 5\n", 1, 5},
    {"<a>\xED\xA0\x80</a>"s, "Invalid character (byte 0xED) line 1, col 4\n", 1, 4},
    {"<a>\xED\xBF\xBF</a>"s, "Invalid character (byte 0xED) line 1, col 4\n", 1, 4},
    {"<a>\xF4\x90\x80\x80</a>"s, "Invalid character (byte 0xF4) line 1, col 4\n", 1, 4},
    {"<a>\xF5\x80\x80\x80</a>"s, "Invalid character (byte 0xF5) line 1, col 4\n", 1, 4},
    {"<a>\xC0\xAF</a>"s, "Invalid character (byte 0xC0) line 1, col 4\n", 1, 4},
    {"<a>\xE0\x80\xAF</a>"s, "Invalid character (byte 0xE0) line 1, col 4\n", 1, 4},
    {"<a>\xF0\x8F\xBF\xBF</a>"s, "Invalid character (byte 0xF0) line 1, col 4\n", 1, 4},
    {"<a>\xC3\xA9\x80</a>"s, "Invalid character (byte 0x80) line 1, col 6\n", 1, 6},
    {"<a>\xC3</a>"s, "Invalid character (byte 0xC3) line 1, col 4\n", 1, 4},
    {"<a>\xE2\x82</a>"s, "Invalid character (byte 0xE2) line 1, col 4\n", 1, 4},
    {"<a b='\xFF'/>"s, "Invalid character (byte 0xFF) line 1, col 7\n", 1, 7},
    {"<!--\xFE-->"s, "Invalid character (byte 0xFE) line 1, col 5\n", 1, 5},
    {"<a>\xE2\x82"s, "Invalid character (byte 0xE2) line 1, col 4\n", 1, 4},
};

// With the flag, the bad sequence is reported at its first byte; a stray continuation after a
// valid "\xC3\xA9" is reported at col 6. Without the flag, the same bytes are copied through and
// the parse succeeds.
TEST(FxmlParse, CheckUtf8FlagRefusesWhatIsNoUtf8OrForbidden)
{
    for (const ForbiddenCase &c : kBadUtf8) {
        SCOPED_TRACE(fxmltest::escaped(c.text.data(), static_cast<int>(c.text.size())));
        expect_refused(c, FXML_CHECK_UTF8);
        Tree unchecked;
        // Only the last row lacks a closing tag. Without the check it still fails, as an unclosed
        // <a>; every row ending in '>' must parse.
        bool cut_short = c.text.back() != '>';
        EXPECT_EQ(unchecked.parse(c.text), cut_short ? -1 : 0) << unchecked.message();
    }
    // What XML allows passes the check, up to U+10FFFF.
    for (const DocCase &c : kDocs) {
        SCOPED_TRACE(c.name);
        // The valid documents from the first test, which reach sequences up to F4 8F BF BF, must
        // pass the check and give the identical dump.
        Tree checked(FXML_CHECK_UTF8);
        ASSERT_EQ(checked.parse(c.text), 0) << checked.message();
        EXPECT_EQ(fxmltest::dump(checked.t), c.nodes);
    }
}

// The nodes built before the failure remain. Only a and c, whose end tags never came, carry 'o'.
// b's next sibling is 3 because attribute 2 is skipped.
TEST(FxmlParse, FailedParseKeepsTheNodesMadeSoFar)
{
    Tree tree;
    ASSERT_EQ(tree.parse("<a><b x='1'/><c>"), -1);
    EXPECT_EQ(fxmltest::dump(tree.t),
              "0 E a \"\" @1:2 ^- >- v1 o\n"
              "1 E b - @1:5 ^0 >3 v-\n"
              "2 A x \"1\" @1:7 ^1 >- v-\n"
              "3 E c - @1:15 ^0 >- v- o\n");
}

// A 400-byte name quoted in the message overflows the fixed record. The message must be cut to
// sizeof minus 1 characters, leaving room for the terminating 0, and still begin with the normal
// text.
TEST(FxmlParse, LongMessagesAreCutToTheRecord)
{
    std::string name(400, 'n');
    Tree tree;
    EXPECT_EQ(tree.parse("<" + name + "></x>"), -1);
    EXPECT_EQ(std::string(tree.t.error.message).size(), sizeof tree.t.error.message - 1);
    EXPECT_EQ(std::string(tree.t.error.message).rfind("Tag </x> can't close <nnn", 0), 0u);
}

TEST(FxmlParse, NamesGetFixedThenFirstAppearanceIds)
{
    Tree tree;
    const char *fixed[] = {"xml", "version", "encoding", "standalone", "xmlns", "SYSTEM", "PUBLIC"};
    // The seven fixed names have ids 1 to 7 in this order before anything is parsed.
    for (int i = 0; i < 7; ++i)
        EXPECT_EQ(fxml_str2id(&tree.t, fixed[i], -1), i + 1) << fixed[i];
    // New names get ids in first-appearance order: r is 8, p is 9 as the local name of xmlns:p,
    // and item is 10 from p:item. version is already fixed, and the second item reuses 10.
    ASSERT_EQ(tree.parse("<r xmlns:p='u'><p:item version='2'/><item/></r>"), 0);
    EXPECT_EQ(fxml_str2id(&tree.t, "r", -1), 8);
    EXPECT_EQ(fxml_str2id(&tree.t, "p", -1), 9);
    EXPECT_EQ(fxml_str2id(&tree.t, "item", -1), 10);
    // A length of 4 reads only "item" from "items", giving 10. A length of -1 reads up to the 0
    // byte. A length of 0, an unknown name, or a name differing only in case gives -1.
    EXPECT_EQ(fxml_str2id(&tree.t, "items", 4), 10);
    EXPECT_EQ(fxml_str2id(&tree.t, "items", -1), -1);
    EXPECT_EQ(fxml_str2id(&tree.t, "item", 0), -1);
    EXPECT_EQ(fxml_str2id(&tree.t, "Item", -1), -1);
    EXPECT_EQ(tree.t.namecount, 10);
    // xmlns:p is the fixed name xmlns as prefix, p as local name.
    EXPECT_EQ(tree.t.nodes[1].prefix, FXML_ID_XMLNS);
}

TEST(FxmlParse, ManyDistinctNamesKeepTheirIds)
{
    std::string doc = "<r>";
    for (int i = 0; i < 5000; ++i)
        doc += "<n" + std::to_string(i) + "/>";
    doc += "</r>";
    Tree tree;
    ASSERT_EQ(tree.parse(doc), 0);
    // 7 fixed names, plus r, plus 5000 distinct names, makes 5008.
    EXPECT_EQ(tree.t.namecount, 7 + 1 + 5000);
    for (int i = 0; i < 5000; i += 499)
        EXPECT_EQ(fxml_str2id(&tree.t, ("n" + std::to_string(i)).c_str(), -1), 9 + i);
    EXPECT_EQ(fxmltest::check(tree.t), "");
}

TEST(FxmlParse, CopyModeLeavesTheCallersTextAndGivesTheSameTree)
{
    const std::string doc = "<?xml version='1.0'?><a x='&lt;1'>t&amp;<b/>\r\n</a>";
    std::string text = doc;
    Tree copied;
    // A fourth argument of 1 selects copy mode: the caller's writable text must come back
    // unchanged, and the tree must hold its own buffer.
    ASSERT_EQ(fxml_parsedata(&copied.t, text.data(), text.size(), 1), 0);
    EXPECT_EQ(text, doc);
    ASSERT_NE(copied.t.buffer, nullptr);
    Tree in_place;
    ASSERT_EQ(in_place.parse(doc), 0);
    // The &lt; and &amp; references and the CRLF are decoded the same way in copy mode as in a
    // normal parse, so the two dumps must match line for line.
    EXPECT_EQ(fxmltest::dump(copied.t), fxmltest::dump(in_place.t));
    // A second copy would need a second own buffer.
    EXPECT_EQ(fxml_parsedata(&copied.t, text.data(), text.size(), 1), -1);
    // The refused second copy records a message rather than failing silently.
    EXPECT_STRNE(copied.t.error.message, "");
}

TEST(FxmlParse, SecondParseAppendsTopLevelNodes)
{
    Tree tree;
    ASSERT_EQ(tree.parse("<a/><b/>"), 0);
    ASSERT_EQ(tree.parse("<c>t</c>"), 0);
    // c is linked as b's next sibling, so a second parse extends the top-level chain. Its position
    // restarts at 1:2 because lines and columns are counted per parse.
    EXPECT_EQ(fxmltest::dump(tree.t),
              "0 E a - @1:2 ^- >1 v-\n"
              "1 E b - @1:6 ^- >2 v-\n"
              "2 E c \"t\" @1:2 ^- >- v-\n");
}

TEST(FxmlParse, SourceLengthCountsWhatDecodingRemoved)
{
    Tree tree;
    ASSERT_EQ(tree.parse("<a>&lt;&#65536;x</a>"), 0);
    const fxml_node &a = tree.t.nodes[0];
    // The decoded value is "<" (1 byte), U+10000 (4 UTF-8 bytes), and "x" (1 byte), giving 6.
    EXPECT_EQ(a.length, 1 + 4 + 1);
    // The source spans "&lt;" (4 bytes), "&#65536;" (8 bytes), and "x" (1 byte), giving 13, so
    // srclength measures the text before decoding.
    EXPECT_EQ(a.srclength, 4 + 8 + 1);
}

TEST(FxmlParse, TrivialInputs)
{
    Tree tree;
    char c = '<';
    // Null data with a nonzero length is refused, yet the check at the end finds no error
    // recorded, so this refusal leaves the error record untouched.
    EXPECT_EQ(fxml_parsedata(&tree.t, nullptr, 3, 0), -1);
    // Zero-length input succeeds in both modes without creating nodes, and copy mode allocates no
    // buffer for it.
    EXPECT_EQ(fxml_parsedata(&tree.t, &c, 0, 0), 0);
    EXPECT_EQ(fxml_parsedata(&tree.t, &c, 0, 1), 0);
    EXPECT_EQ(tree.t.nodecount, 0);
    EXPECT_EQ(tree.t.buffer, nullptr);
    fxml_error e;
    EXPECT_EQ(fxml_fileerror(&tree.t, &e), 0);

    fxml_tree other;
    // fxml_init refuses 1 as its second argument. The cleanup that follows must still be harmless
    // on the struct left by the failed init.
    EXPECT_EQ(fxml_init(&other, 1, 0), -1);
    fxml_cleanup(&other);
    ASSERT_EQ(fxml_init(&other, 0, 42), 0);
    // The third argument of fxml_init is stored unchanged as the tree's flags.
    EXPECT_EQ(other.flags, 42);
    fxml_cleanup(&other);
    fxml_cleanup(&other);  // a second cleanup does nothing
    EXPECT_EQ(other.nodes, nullptr);
}

// The error record is sticky: a later successful parse into the same tree leaves the first failure
// readable.
TEST(FxmlParse, ErrorsAreNotClearedByALaterParse)
{
    Tree tree;
    ASSERT_EQ(tree.parse("<a></b>"), -1);
    ASSERT_EQ(tree.parse("<c/>"), 0);
    fxml_error e;
    EXPECT_EQ(fxml_fileerror(&tree.t, &e), -1);
    EXPECT_STREQ(e.message, "Tag </b> can't close <a>, line 1, col 6\n");
}

TEST(FxmlParse, ElementWithManyAttributesFindsALateDuplicate)
{
    std::string doc = "<a";
    for (int i = 0; i < 3000; ++i)
        doc += " a" + std::to_string(i) + "='" + std::to_string(i) + "'";
    Tree ok;
    // p:a5 shares its local name with a5 but has a different prefix, so it is accepted, making
    // 3001 attributes.
    ASSERT_EQ(ok.parse(doc + " p:a5='x'/>"), 0) << ok.message();
    EXPECT_EQ(ok.t.nodes[0].nattrs, 3001);
    Tree dup;
    // a2999 repeats the last of 3000 earlier names. Only the start of the message is checked,
    // because the column depends on the built text's length.
    EXPECT_EQ(dup.parse(doc + " a2999='x'/>"), -1);
    EXPECT_EQ(dup.message().rfind("Duplicate attribute line 1, col ", 0), 0u) << dup.message();
    // A second element with many attributes starts its own set.
    Tree two;
    // Both elements carry the same 3000 names. The second must not be reported as a duplicate of
    // the first's attributes.
    EXPECT_EQ(two.parse("<r>" + doc + "/>" + doc + "/></r>"), 0) << two.message();
}

}  // namespace

namespace {

// The sixteen-byte scan and the byte table must stop at the same place, for
// every byte, at every place in a block and after it, UTF-8 checked or not.
template <uint8_t Mask>
void scan_agrees_with_table(const uint8_t *table)
{
    // Every byte value is placed at each of 40 positions in a run of 'a', which spans two full
    // sixteen-byte blocks and a shorter tail.
    for (int b = 0; b < 256; ++b) {
        for (size_t at = 0; at < 40; ++at) {
            std::string text(40, 'a');
            text[at] = static_cast<char>(b);
            char *p = text.data(), *end = p + text.size();
            // The reference answer walks the table one byte at a time up to the first byte with a
            // Mask bit set, or to end.
            char *want = p;
            while (want < end && !(table[static_cast<unsigned char>(*want)] & Mask))
                ++want;
            // ASSERT stops at the first disagreement and reports the byte and position that caused
            // it.
            ASSERT_EQ(fxml::find_stop<Mask>(table, p, end), want) << "byte " << b << " at " << at;
        }
    }
}

template <uint8_t Mask>
void both_tables()
{
    // The same mask is checked against both tables, so each must agree with find_stop.
    scan_agrees_with_table<Mask>(fxml::kStop.v);
    scan_agrees_with_table<Mask>(fxml::kStopAscii.v);
}

TEST(FxmlChars, BlockScanStopsWhereTheTableDoes)
{
    // One run per stop class, each with its own mask bit.
    both_tables<fxml::STOPS_TEXT>();
    both_tables<fxml::STOPS_DQUOTED>();
    both_tables<fxml::STOPS_SQUOTED>();
    both_tables<fxml::STOPS_COMMENT>();
    both_tables<fxml::STOPS_PI>();
    both_tables<fxml::STOPS_CDATA>();
}

}  // namespace

namespace {

// End tags are matched by packed names up to 24 bytes and through the name
// table beyond, or near the end of the text: both ways must agree.
TEST(FxmlParse, EndTagsMatchAtEveryNameLength)
{
    // Name lengths from 1 to 40 cross the 24-byte boundary named above, with and without a
    // two-byte prefix.
    for (size_t n = 1; n <= 40; ++n) {
        SCOPED_TRACE(n);
        std::string name(n, 'n'), other = name;
        other.back() = 'o';
        for (const std::string &prefix : {std::string(), std::string("p:")}) {
            std::string open = "<" + prefix + name + ">";
            // An empty tail puts the end tag at the very end of the text; 40 spaces put it well
            // before the end.
            for (const std::string &tail : {std::string(), std::string(40, ' ')}) {
                Tree same;
                // A child <m/> sits before the matching end tag, so the name is compared after a
                // completed child.
                EXPECT_EQ(same.parse(open + "<m/></" + prefix + name + ">" + tail), 0) << same.message();
                Tree differ_at_end;
                // other differs only in its last byte, so a comparison stopping one byte short
                // would wrongly accept it. The message must come from the tag-mismatch error.
                EXPECT_EQ(differ_at_end.parse(open + "</" + prefix + other + ">" + tail), -1);
                EXPECT_EQ(differ_at_end.message().rfind("Tag </", 0), 0u) << differ_at_end.message();
                Tree longer;
                // One byte longer than the open name must not match, even though every byte of the
                // open name matches.
                EXPECT_EQ(longer.parse(open + "</" + prefix + name + "x>" + tail), -1);
                Tree other_prefix;
                // The same local name under a different prefix must not close the element.
                EXPECT_EQ(other_prefix.parse(open + "</q:" + name + ">" + tail), -1);
            }
        }
    }
}

}  // namespace
