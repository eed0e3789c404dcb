/*
 * Runs fxml parsing, file reading, replacement and chunked scan setup under vextest::torture,
 * whose runs may see an injected allocation failure, as run.injected() reports. Each run must
 * either produce the same result as an untroubled run or fail with a recorded error, and the trees
 * it leaves must pass fxmltest::check. growing_document gives input large enough to reach the
 * growth paths of the tree's stores.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "alloc_torture.h"
#include "fxml_test_util.h"

namespace {

// Enough of everything that each store grows: over 128 nodes, over 128 and
// over 537 names, and one element with enough attributes for the duplicate set.
std::string growing_document()
{
    // Each of the 40 attributes has a distinct name and a value that begins with an entity
    // reference, which must be decoded.
    std::string doc = "<?xml version='1.0'?><r";
    for (int i = 0; i < 40; ++i)
        doc += " a" + std::to_string(i) + "='&lt;" + std::to_string(i) + "'";
    doc += ">";
    // Each element adds two nodes, itself and its attribute k; its text is kept as the element's
    // value.
    for (int i = 0; i < 600; ++i)
        doc += "<e" + std::to_string(i) + " k='v'>t</e" + std::to_string(i) + ">";
    return doc + "<!--c--></r>";
}

TEST(FxmlTorture, ParseFailsCleanlyAtEveryAllocation)
{
    const std::string doc = growing_document();
    std::string expected;
    {
        // The reference dump is made before the torture starts, so no failure is injected into it.
        fxmltest::Tree reference;
        ASSERT_EQ(reference.parse(doc), 0);
        expected = fxmltest::dump(reference.t);
    }
    // copy 0 parses the text in place and 1 copies it, as the trace label says.
    for (int copy = 0; copy <= 1; ++copy) {
        SCOPED_TRACE(copy ? "copy" : "in place");
        auto runs = vextest::torture([&](vextest::TortureRun &run) {
            fxml_tree t;
            if (fxml_init(&t, 0, 0) != 0)
                return run.injected() && t.names == nullptr && t.buckets == nullptr;
            // A fresh copy per run, so no run parses a buffer an earlier run parsed in place.
            std::string text = doc;
            int rc = fxml_parsedata(&t, text.data(), text.size(), copy);
            // A successful parse must match the reference dump; a failed one must come from an
            // injection and have set an error message.
            bool ok = fxmltest::check(t).empty();
            if (rc == 0)
                ok = ok && fxmltest::dump(t) == expected;
            else
                ok = ok && run.injected() && t.error.message[0] != '\0';
            fxml_cleanup(&t);
            return ok;
        });
        // More than five runs must have failed, so failures reached well into the parse.
        EXPECT_GT(runs.failures, 5);
        EXPECT_EQ(runs.bad, 0);
        EXPECT_EQ(runs.leaked, 0);
    }
}

TEST(FxmlTorture, FileReadFailsCleanlyAtEveryAllocation)
{
    const std::string doc = growing_document();
    std::filesystem::path path = std::filesystem::temp_directory_path() / "fxml_torture_test.xml";
    // The temporary stream closes at the end of the statement, so the whole document is on disk
    // before the first run.
    std::ofstream(path, std::ios::binary) << doc;
    auto runs = vextest::torture([&](vextest::TortureRun &run) {
        fxml_tree t;
        if (fxml_init(&t, 0, 0) != 0)
            return run.injected();
        int rc = fxml_parsefile(&t, path.string().c_str());
        bool ok = rc == 0 || (run.injected() && t.error.message[0] != '\0');
        if (rc != 0 && t.error.kind == 2)
            ok = ok && t.error.code == 12 && std::strstr(t.error.message, "(12)") != nullptr;
        fxml_cleanup(&t);
        return ok;
    });
    EXPECT_GT(runs.failures, 5);
    EXPECT_EQ(runs.bad, 0);
    std::filesystem::remove(path);
}

// The replacement brings names the target does not know, into a name table
// that is full, so entering them needs the table to grow.
TEST(FxmlTorture, ReplaceLeavesBothTreesAsTheyWereOnFailure)
{
    std::string target = "<r>";
    for (int i = 0; i < 120; ++i)  // 7 fixed + r + 120 = 128 names: full
        target += "<t" + std::to_string(i) + "/>";
    target += "</r>";
    const std::string other = "<n x:y='1'><m>v</m></n>";

    auto runs = vextest::torture([&](vextest::TortureRun &run) {
        fxmltest::Tree a, b;
        if (a.parse(target) != 0 || b.parse(other) != 0)
            return run.injected();
        // The test relies on a name table that is exactly full; any other state makes the run
        // report false.
        if (a.t.namecount != a.t.namecapacity)
            return false;
        const std::string before_a = fxmltest::dump(a.t), before_b = fxmltest::dump(b.t);
        const int32_t names_before = a.t.namecount;
        fxml_scan scan;
        if (fxml_beginscan(&scan, 0, 0, &a.t) != 0)
            return run.injected();
        // Moves onto t0, the node to be replaced; the move's result is not checked.
        fxml_go(&scan, FXML_GO_CHILD, nullptr, nullptr, nullptr, nullptr, nullptr);
        int rc = fxml_replace(&scan, &b.t);
        fxml_endscan(&scan, nullptr);
        if (rc == 0)
            return fxmltest::check(a.t).empty() && a.t.nodes[1].name == fxml_str2id(&a.t, "n", -1) &&
                   b.t.nodes == nullptr;
        // The message is read after endscan, which leaves it in the scan struct.
        std::string m = scan.error.message;
        bool ok = run.injected() && (m == "Out of memory\n" || m.rfind("Memory error copying key '", 0) == 0);
        // On failure both trees must dump as before, and no name from the other tree may stay: the
        // count is unchanged and m is unknown.
        ok = ok && fxmltest::dump(a.t) == before_a && fxmltest::dump(b.t) == before_b;
        ok = ok && a.t.namecount == names_before && fxml_str2id(&a.t, "m", -1) == -1;
        ok = ok && fxmltest::check(a.t).empty();
        return ok;
    });
    EXPECT_GT(runs.failures, 5);
    EXPECT_EQ(runs.bad, 0);
    EXPECT_EQ(runs.leaked, 0);
}

TEST(FxmlTorture, ScanChunkAllocation)
{
    fxmltest::Tree tree;
    ASSERT_EQ(tree.parse("<a/>"), 0);
    auto runs = vextest::torture([&](vextest::TortureRun &run) {
        fxml_scan s;
        if (fxml_beginscan(&s, 0, FXML_SCAN_CHUNKS, &tree.t) != 0)
            return run.injected();
        fxml_endscan(&s, nullptr);
        return true;
    });
    // Beginning and ending a chunk scan must have exactly one point where an injected failure
    // makes it fail.
    EXPECT_EQ(runs.failures, 1);
    EXPECT_EQ(runs.bad, 0);
}

}  // namespace
