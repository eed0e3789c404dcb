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

// Bigger than the first read buffer, with line ends a text-mode read would
// change; `tail` goes before the end tag of the root.
std::string big_document(const std::string &tail = "")
{
    std::string doc = "<?xml version='1.0'?>\r\n<log>\r\n";
    for (int i = 0; i < 2000; ++i)
        doc += "  <m id='" + std::to_string(i) + "' from='a\r\nb'>line\r\n" + std::to_string(i) + "</m>\r\n";
    return doc + tail + "</log>\r\n";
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
    EXPECT_NE(fxmltest::dump(from_file.t).find("A from \"a\\nb\""), std::string::npos);
    // The tree owns its buffer now: a second file is refused.
    EXPECT_EQ(fxml_parsefile(&from_file.t, path.c_str()), -1);
    EXPECT_STRNE(from_file.t.error.message, "");
    std::filesystem::remove(path);

    // A text-mode read would end at the control character Z and report the
    // root as not closed; read as bytes, the parser sees it and refuses it.
    path = temp_file("fxml_file_test.xml", big_document("<m>\x1a</m>"));
    Tree refused;
    EXPECT_EQ(fxml_parsefile(&refused.t, path.c_str()), -1);
    EXPECT_EQ(refused.message(), "Invalid character (byte 0x1A) line 6003, col 4\n");
    std::filesystem::remove(path);
}

TEST(FxmlFile, StandardInput)
{
    std::string path = temp_file("fxml_stdin_test.xml", "<a>x\r\ny\x1a</a>");
    ASSERT_NE(std::freopen(path.c_str(), "rb", stdin), nullptr);
    Tree tree;
    EXPECT_EQ(fxml_parsefile(&tree.t, nullptr), -1);
    EXPECT_EQ(tree.message(), "Invalid character (byte 0x1A) line 2, col 2\n");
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
