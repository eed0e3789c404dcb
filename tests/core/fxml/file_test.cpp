#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "fxml_test_util.h"

using fxmltest::Tree;

namespace {

std::string temp_file(const char *name, const std::string &content)
{
    std::filesystem::path p = std::filesystem::temp_directory_path() / name;
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
}

// Bigger than the first read buffer, with bytes a text-mode read would change.
std::string big_document()
{
    std::string doc = "<?xml version='1.0'?>\r\n<log>\r\n";
    for (int i = 0; i < 2000; ++i)
        doc += "  <m id='" + std::to_string(i) + "' from='a\x1a" "b'>line\r\n" + std::to_string(i) + "</m>\r\n";
    return doc + "</log>\r\n";
}

TEST(FxmlFile, ReadsTheWholeFileAsItsBytes)
{
    const std::string doc = big_document();
    std::string path = temp_file("fxml_file_test.xml", doc);
    Tree from_file;
    ASSERT_EQ(fxml_parsefile(&from_file.t, path.c_str()), 0) << from_file.message();
    ASSERT_NE(from_file.t.buffer, nullptr);
    Tree from_memory;
    ASSERT_EQ(from_memory.parse(doc), 0);
    EXPECT_EQ(fxmltest::dump(from_file.t), fxmltest::dump(from_memory.t));
    EXPECT_NE(fxmltest::dump(from_file.t).find("A from \"a\\x1Ab\""), std::string::npos);
    // The tree owns its buffer now: a second file is refused.
    EXPECT_EQ(fxml_parsefile(&from_file.t, path.c_str()), -1);
    EXPECT_STRNE(from_file.t.error.message, "");
    std::filesystem::remove(path);
}

TEST(FxmlFile, StandardInput)
{
    std::string path = temp_file("fxml_stdin_test.xml", "<a>x\x1ay\r\n</a>");
    ASSERT_NE(std::freopen(path.c_str(), "rb", stdin), nullptr);
    Tree tree;
    ASSERT_EQ(fxml_parsefile(&tree.t, nullptr), 0) << tree.message();
    EXPECT_EQ(fxmltest::dump(tree.t), "0 E a \"x\\x1Ay\\n\" @1:2 ^- >- v-\n");
    std::fclose(stdin);  // Windows keeps an open file from being removed
    std::filesystem::remove(path);
}

TEST(FxmlFile, MissingFileGivesTheSystemError)
{
    std::string path = (std::filesystem::temp_directory_path() / "fxml-no-such-file.xml").string();
    Tree tree;
    EXPECT_EQ(fxml_parsefile(&tree.t, path.c_str()), -1);
    fxml_error e;
    EXPECT_EQ(fxml_fileerror(&tree.t, &e), -1);
    EXPECT_EQ(e.code, 2);
    EXPECT_EQ(e.kind, 2);
    std::string m = e.message;
    std::string head = "error reading '" + path + "': ";
    EXPECT_EQ(m.substr(0, head.size()), head);
    EXPECT_EQ(m.substr(m.size() - 4), " (2)");
    EXPECT_EQ(tree.t.buffer, nullptr);
}

TEST(FxmlFile, EmptyFileParsesToNoNodes)
{
    std::string path = temp_file("fxml_empty_test.xml", "");
    Tree tree;
    EXPECT_EQ(fxml_parsefile(&tree.t, path.c_str()), 0);
    EXPECT_EQ(tree.t.nodecount, 0);
    std::filesystem::remove(path);
}

}  // namespace
