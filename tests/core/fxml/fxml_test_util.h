// Parsing helpers shared by the XML tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fxml_check.h"
#include "vexcore/fxml.h"

namespace fxmltest {

// A tree that cleans up after itself.
struct Tree {
    fxml_tree t;
    bool ok;  // false only when an allocation failure run broke the init
    explicit Tree(int flags = 0) : ok(fxml_init(&t, 0, flags) == 0) {}
    ~Tree() { fxml_cleanup(&t); }
    Tree(const Tree &) = delete;
    Tree &operator=(const Tree &) = delete;

    // Parses a copy of `text` in place from a block of exactly its size
    // (no terminator); the block lives as long as the tree.
    int parse(const std::string &text)
    {
        if (!ok)
            return -1;
        blocks.emplace_back(text.begin(), text.end());
        std::vector<char> &b = blocks.back();
        static char none;
        return fxml_parsedata(&t, b.empty() ? &none : b.data(), b.size(), 0);
    }
    std::string message() const { return t.error.message; }
    std::vector<std::vector<char>> blocks;
};

}  // namespace fxmltest
