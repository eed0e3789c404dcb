#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "fxml_test_util.h"
#include "guard_page.h"

using fxmltest::Tree;

namespace {

// Documents whose every prefix is parsed: each cut lands somewhere in the
// middle of a construct, where the parser must stop at the end of its input.
const char *const kSamples[] = {
    "<?xml version='1.0' encoding=\"UTF-8\"?>\r\n<!DOCTYPE r PUBLIC 'p' SYSTEM \"s\">\n"
    "<r xmlns:p='urn:x' a=\"&lt;&#65;&#x42;&#99999;\">text &amp; more<!-- c - c -->"
    "<p:b k='v'/>tail<![CDATA[ ]] ]]>\r<?pi d?d ?>\r\n</r  >\n<z/>",
    "<a><b><c/></b><![CDATA[x]]>&quot;&apos;&gt;</a>",
    "<!-- x --><?target?><a:b:c/>",
    "<a x = 'y' z=\"&#55296;\"/>",
    "<a x='1'y='2'p:z='3'>t</a>",
};

// Every prefix, in place, from a block of exactly its size: AddressSanitizer
// sees a read past the block.
TEST(FxmlBounds, EveryPrefixFromAnExactBlock)
{
    for (const char *sample : kSamples) {
        std::string text = sample;
        for (size_t n = 1; n <= text.size(); ++n) {
            std::unique_ptr<char[]> block(new char[n]);
            std::memcpy(block.get(), text.data(), n);
            Tree tree;
            int rc = fxml_parsedata(&tree.t, block.get(), n, 0);
            EXPECT_TRUE(rc == 0 || rc == -1);
            EXPECT_EQ(fxmltest::check(tree.t), "") << "prefix " << n << " of " << sample;
            if (rc == -1) {
                EXPECT_STRNE(tree.t.error.message, "") << "prefix " << n << " of " << sample;
            }
        }
    }
}

// The same against an unreadable page, which needs no sanitizer.
TEST(FxmlBounds, EveryPrefixAgainstAnUnreadablePage)
{
    fxmltest::GuardedBlock guard(4096);
    ASSERT_TRUE(guard.ok());
    int failures = 0;
    for (const char *sample : kSamples) {
        std::string text = sample;
        for (size_t n = 1; n <= text.size(); ++n) {
            Tree tree;
            failures += fxml_parsedata(&tree.t, guard.place(text.data(), n), n, 0) != 0;
        }
    }
    EXPECT_GT(failures, 0);
}

std::string nested(int depth, bool closed)
{
    std::string doc;
    doc.reserve(static_cast<size_t>(depth) * 7);
    for (int i = 0; i < depth; ++i)
        doc += "<a>";
    if (closed)
        for (int i = 0; i < depth; ++i)
            doc += "</a>";
    return doc;
}

// Nesting depth is the input's to choose: it must cost nodes, not stack.
TEST(FxmlBounds, AMillionLevelsDeep)
{
    const int depth = 1000000;
    Tree tree;
    ASSERT_EQ(tree.parse(nested(depth, true)), 0) << tree.message();
    ASSERT_EQ(tree.t.nodecount, depth);
    EXPECT_EQ(tree.t.nodes[depth - 1].parent, depth - 2);

    fxml_scan scan;
    ASSERT_EQ(fxml_beginscan(&scan, 0, 0, &tree.t), 0);
    int steps = 0, level = 0;
    while (fxml_inorder(&scan, nullptr, nullptr, nullptr, nullptr, nullptr, &level) == 0)
        ++steps;
    EXPECT_EQ(steps, depth - 1);
    EXPECT_EQ(level, depth - 1);
    fxml_endscan(&scan, nullptr);

    Tree open;
    EXPECT_EQ(open.parse(nested(depth, false)), -1);
    EXPECT_EQ(open.message(), "Tag <a> on line 1 col 2999999 is not closed in file\n");
}

}  // namespace
