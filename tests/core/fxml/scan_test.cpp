/*
 * Exercises the fxml scan interface over parsed trees. It covers moves by parent, child, next
 * sibling and attribute, optionally by name, and the in-order walk with depths. It also covers
 * reading trimmed values, splicing another tree in place of the current node, and giving back
 * values taken from scan chunks. Seen gathers a step's outputs into one string so one expectation
 * covers them all. Scan begins a scan in its constructor and ends it in its destructor, so it must
 * not outlive the Tree it was built on. Node indexes and dumps asserted here follow from the parse
 * order of each literal document.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fxml_test_util.h"

using fxmltest::Tree;

namespace {

// What fxml_go and fxml_inorder report, as one comparable text.
struct Seen {
    // Every output starts at -9, so an output the call did not write stays visibly -9 in the text.
    int type = -9;
    const char *name = nullptr;
    int namelen = -9, nattrs = -9, children = -9, depth = -9;
    // Renders type, name, name length, attribute count and children, e.g. "0 a/1 a1 c0" for
    // element a with its one attribute; depth is left out and checked on its own.
    std::string text() const
    {
        return std::to_string(type) + " " + (name ? std::string(name) : "(none)") + "/" + std::to_string(namelen) +
               " a" + std::to_string(nattrs) + " c" + std::to_string(children);
    }
};

struct Scan {
    fxml_scan s;
    // EXPECT rather than ASSERT, so a failing begin is recorded and the object is still fully
    // built.
    explicit Scan(fxml_tree *t, int flags = 0) { EXPECT_EQ(fxml_beginscan(&s, 0, flags, t), 0); }
    // Null means no chunks are handed back to the test.
    ~Scan() { fxml_endscan(&s, nullptr); }
    // name and namelen go by address: after a plain move they are outputs, and for a by-name move
    // they also carry the name sought.
    int go(int how, Seen &seen) { return fxml_go(&s, how, &seen.type, &seen.name, &seen.namelen, &seen.nattrs, &seen.children); }
    int go_named(int how, const char *name, Seen &seen)
    {
        seen.name = name;
        // -1 stands for the whole NUL-terminated name here, unlike the explicit length the "bcd"
        // move passes, which matches only its first byte.
        seen.namelen = -1;
        return go(how, seen);
    }
    int inorder(Seen &seen)
    {
        return fxml_inorder(&s, &seen.type, &seen.name, &seen.namelen, &seen.nattrs, &seen.children, &seen.depth);
    }
    // The walk from where the scan stands, as "name@depth" items.
    std::string walk()
    {
        std::string out;
        Seen seen;
        // Each step reports the node after the current one, so the node the scan stands on when
        // walk starts is never listed; nameless nodes print as "#".
        while (inorder(seen) == 0)
            out += (seen.name ? seen.name : "#") + std::string("@") + std::to_string(seen.depth) + " ";
        return out;
    }
    // A nonzero return gives "(fail)", a negative length "(none)" for a node with no content,
    // anything else the value's bytes, taken by length rather than up to a NUL.
    std::string value(const char *child, const char *attribute)
    {
        const char *v = nullptr;
        int n = -9;
        if (fxml_getvalue(&s, child, attribute, &v, &n) != 0)
            return "(fail)";
        return n < 0 ? "(none)" : std::string(v, static_cast<size_t>(n));
    }
};

TEST(FxmlScan, WalkReportsNodesWithTheirDepth)
{
    Tree tree;
    ASSERT_EQ(tree.parse("<r><a x='1'/><b>t</b></r>"), 0);
    Scan scan(&tree.t);
    Seen seen;
    ASSERT_EQ(scan.inorder(seen), 0);
    EXPECT_EQ(seen.text(), "0 a/1 a1 c0");
    EXPECT_EQ(seen.depth, 1);
    ASSERT_EQ(scan.inorder(seen), 0);
    EXPECT_EQ(seen.text(), "0 b/1 a0 c0");
    EXPECT_EQ(seen.depth, 1);
    // After b the walk would have to climb above r, where it began, so it ends with -1 and depth
    // back at 0.
    EXPECT_EQ(scan.inorder(seen), -1);
    EXPECT_EQ(scan.s.depth, 0);
    ASSERT_EQ(scan.go(-1, seen), 0);
    // The finished walk left the scan on r; a negative code stays put and reports it, with c1
    // although r has two child elements.
    EXPECT_EQ(seen.text(), "0 r/1 a0 c1");
}

// A finished walk stands on the top-level node its climb ended on, whatever
// the depth of the last node it reported.
TEST(FxmlScan, FinishedWalkStandsOnTheLastTopLevelNode)
{
    // In both comment cases the climb ends on the trailing comment, even when SKIP_COMMENTS keeps
    // the walk from reporting it, so the move reports no name.
    struct Case {
        const char *xml;
        int flags;
        const char *last;  // the top-level node fxml_go(-1) reports
    } const cases[] = {
        {"<r><a><b><c/></b></a></r>", 0, "r"},
        {"<r/><s><t/></s>", 0, "s"},
        {"<r><a/></r><!--c-->", 0, nullptr},
        {"<r><a/></r><!--c-->", FXML_SCAN_SKIP_COMMENTS, nullptr},
        {"<r/>", 0, "r"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.xml);
        Tree tree;
        ASSERT_EQ(tree.parse(c.xml), 0);
        Scan scan(&tree.t, c.flags);
        // Only where the walk leaves the scan matters here, not what it printed.
        scan.walk();
        EXPECT_EQ(scan.s.depth, 0);
        Seen seen;
        ASSERT_EQ(scan.go(-1, seen), 0);
        EXPECT_LT(tree.t.nodes[scan.s.node].parent, 0);
        EXPECT_EQ(seen.name ? std::string(seen.name) : "(none)", c.last ? c.last : "(none)");
    }
}

TEST(FxmlScan, WalksCoverEveryTopLevelNodeAndSkipCommentsOnRequest)
{
    Tree tree;
    ASSERT_EQ(tree.parse("<?pi x?><r><!--c--><a><b/></a>t</r><!--d--><z/>"), 0);
    Scan all(&tree.t);
    // The scan starts on the leading instruction, so it is not listed; the comment in r prints as
    // #@1, and the text "t" after </a> as r@1.
    EXPECT_EQ(all.walk(), "r@0 #@1 a@1 b@2 r@1 #@0 z@0 ");
    Scan quiet(&tree.t, FXML_SCAN_SKIP_COMMENTS);
    EXPECT_EQ(quiet.walk(), "r@0 a@1 b@2 r@1 z@0 ");
}

TEST(FxmlScan, WalkFromAnAttributeVisitsNoAttribute)
{
    Tree tree;
    ASSERT_EQ(tree.parse("<r><a x='1' y='2'><b/></a><c z='3'/></r>"), 0);
    Scan scan(&tree.t);
    Seen seen;
    ASSERT_EQ(scan.go(FXML_GO_CHILD, seen), 0);
    ASSERT_EQ(scan.go(FXML_GO_ATTRIBUTE, seen), 0);
    // Depth counts from a's level: b, a's child, is at 1 and c at 0; neither y nor c's attribute z
    // is listed, and the walk ends at c rather than climbing to r.
    EXPECT_EQ(scan.walk(), "b@1 c@0 ");
}

TEST(FxmlScan, MovesAndNamedMoves)
{
    Tree tree;
    // Nodes in order: r 0, a 1, its attributes x 2 and y 3, the comment 4, b 5, the second a 6.
    ASSERT_EQ(tree.parse("<r><a x='1' y='2'/><!--c--><b/><a/></r>"), 0);
    Scan scan(&tree.t);
    Seen seen;
    ASSERT_EQ(scan.go(FXML_GO_CHILD, seen), 0);
    EXPECT_EQ(seen.text(), "0 a/1 a2 c0");
    ASSERT_EQ(scan.go(FXML_GO_ATTRIBUTE, seen), 0);
    // Type 1 is an attribute; a second ATTRIBUTE move from x goes on to y, and a third fails.
    EXPECT_EQ(seen.text(), "1 x/1 a0 c0");
    ASSERT_EQ(scan.go(FXML_GO_ATTRIBUTE, seen), 0);
    EXPECT_EQ(seen.text(), "1 y/1 a0 c0");
    EXPECT_EQ(scan.go(FXML_GO_ATTRIBUTE, seen), -1);
    // PARENT from an attribute returns to the element that owns it.
    ASSERT_EQ(scan.go(FXML_GO_PARENT, seen), 0);
    EXPECT_EQ(seen.text(), "0 a/1 a2 c0");
    ASSERT_EQ(scan.go(FXML_GO_NEXT, seen), 0);
    // The comment is type 3 with no name, and has neither attributes nor children to move into.
    EXPECT_EQ(seen.text(), "3 (none)/0 a0 c0");
    EXPECT_EQ(scan.go(FXML_GO_ATTRIBUTE, seen), -1);
    EXPECT_EQ(scan.go(FXML_GO_CHILD, seen), -1);
    // Named NEXT passes b, whose name differs, and stops on the second a at node 6.
    ASSERT_EQ(scan.go_named(FXML_GO_NEXT | FXML_GO_BYNAME, "a", seen), 0);
    EXPECT_EQ(seen.text(), "0 a/1 a0 c0");
    EXPECT_EQ(scan.s.node, 6);
    EXPECT_EQ(scan.go_named(FXML_GO_NEXT | FXML_GO_BYNAME, "b", seen), -1);  // b lies behind
    EXPECT_EQ(scan.go_named(FXML_GO_PARENT | FXML_GO_BYNAME, "zz", seen), -1);
    // Failed moves leave the scan where it was.
    EXPECT_EQ(scan.s.node, 6);
    // A negative code only stays, whatever else its bits say.
    ASSERT_EQ(scan.go_named(-1, "zz", seen), 0);
    EXPECT_EQ(seen.text(), "0 a/1 a0 c0");
    // By name with an explicit length, from the parent's first child.
    ASSERT_EQ(scan.go(FXML_GO_PARENT, seen), 0);
    seen.name = "bcd";
    seen.namelen = 1;
    // CHILD by name starts at r's first child and passes a and the comment until b matches the one
    // byte.
    ASSERT_EQ(scan.go(FXML_GO_CHILD | FXML_GO_BYNAME, seen), 0);
    EXPECT_EQ(seen.text(), "0 b/1 a0 c0");
    // Null outputs are allowed.
    EXPECT_EQ(fxml_go(&scan.s, FXML_GO_PARENT, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
}

TEST(FxmlScan, SkippingCommentsOnMoves)
{
    Tree tree;
    ASSERT_EQ(tree.parse("<r><!--1--><!--2--><a/><!--3--></r>"), 0);
    Scan scan(&tree.t, FXML_SCAN_SKIP_COMMENTS);
    Seen seen;
    ASSERT_EQ(scan.go(FXML_GO_CHILD, seen), 0);
    EXPECT_EQ(seen.text(), "0 a/1 a0 c0");
    // Only a comment follows a, and skipping it leaves no next sibling.
    EXPECT_EQ(scan.go(FXML_GO_NEXT, seen), -1);
}

TEST(FxmlScan, ValuesOfNodesChildrenAndAttributes)
{
    Tree tree;
    // k's value ' v \t' and b's text " t \n" both show trimming; e is self-closing while f has an
    // empty pair of tags.
    ASSERT_EQ(tree.parse("<r k=' v \t'><a x='1'/><?b pi?><b> t \n</b><e/><f></f>tail</r>"), 0);
    Scan scan(&tree.t);
    EXPECT_EQ(scan.value("b", nullptr), "t");  // trimmed; the instruction b is passed over
    EXPECT_EQ(scan.value("a", "x"), "1");
    EXPECT_EQ(scan.value(nullptr, "k"), "v");
    EXPECT_EQ(scan.value("e", nullptr), "(none)");
    // f's empty content is a zero-length value, whereas self-closing e had none at all.
    EXPECT_EQ(scan.value("f", nullptr), "");
    EXPECT_EQ(scan.value("r", nullptr), "tail");  // character data carries its parent's name
    EXPECT_EQ(scan.value("zz", nullptr), "(fail)");
    // k belongs to r, not to a, so looking it up under a fails.
    EXPECT_EQ(scan.value("a", "k"), "(fail)");
    EXPECT_EQ(scan.value("b", "x"), "(fail)");  // b has no attributes
    EXPECT_EQ(scan.value("x", nullptr), "(fail)");  // attributes are no children
    EXPECT_EQ(scan.value(nullptr, nullptr), "");   // r's own leading text is empty
}

TEST(FxmlScan, CallsOnATreeWithoutNodesFail)
{
    Tree empty;
    // Blank input parses without error into a tree with no nodes, and a scan over it can still
    // begin.
    ASSERT_EQ(empty.parse("  "), 0);
    Scan scan(&empty.t);
    Seen seen;
    EXPECT_EQ(scan.go(-1, seen), -1);
    EXPECT_EQ(scan.inorder(seen), -1);
    EXPECT_EQ(scan.value(nullptr, nullptr), "(fail)");
    Tree other;
    ASSERT_EQ(other.parse("<x/>"), 0);
    // The refused replacement leaves the other tree's single node where it was.
    EXPECT_EQ(fxml_replace(&scan.s, &other.t), -1);
    EXPECT_EQ(other.t.nodecount, 1);
    fxml_scan bad;
    // A second argument of 1 is refused on this tree, while the 0 used everywhere else is
    // accepted.
    EXPECT_EQ(fxml_beginscan(&bad, 1, 0, &empty.t), -1);
}

TEST(FxmlScan, ReplaceSpliceTheOtherTreeIn)
{
    Tree tree;
    ASSERT_EQ(tree.parse("<r><a q='0'><k/></a><b/></r>"), 0);
    Tree other;
    std::string text = "<n p:v='&lt;'><m>mm</m></n>";
    ASSERT_EQ(fxml_parsedata(&other.t, text.data(), text.size(), 1), 0);
    Scan scan(&tree.t);
    Seen seen;
    ASSERT_EQ(scan.go(FXML_GO_CHILD, seen), 0);
    // The scan stands on a, which has an attribute and a child; all three nodes go and n's subtree
    // takes their place.
    ASSERT_EQ(fxml_replace(&scan.s, &other.t), 0);
    // Each line: index, kind, name, value (- for none), line:column of the parse, ^parent, >next
    // sibling, v first child; n keeps the positions from its own text and its value is stored
    // decoded.
    EXPECT_EQ(fxmltest::dump(tree.t),
              "0 E r \"\" @1:2 ^- >- v1\n"
              "1 E n \"\" @1:2 ^0 >4 v3\n"
              "2 A p:v \"<\" @1:4 ^1 >- v- r\n"
              "3 E m \"mm\" @1:16 ^1 >- v-\n"
              "4 E b - @1:22 ^0 >- v-\n");
    EXPECT_EQ(fxmltest::check(tree.t), "");
    // The node array is left exactly as large as the nodes it holds.
    EXPECT_EQ(tree.t.nodecapacity, tree.t.nodecount);
    EXPECT_EQ(other.t.nodes, nullptr);  // cleaned up
    EXPECT_EQ(scan.s.node, 1);
    EXPECT_EQ(fxml_str2id(&tree.t, "m", -1), 16);  // r a q k b (8-12), then n p v m
    EXPECT_EQ(scan.value("m", nullptr), "mm");
    // The attribute p:v is found under its local name v.
    EXPECT_EQ(scan.value(nullptr, "v"), "<");
    // From n the walk goes into m and on to b, then ends at n's level.
    EXPECT_EQ(scan.walk(), "m@1 b@0 ");
    // The other tree starts over after an init.
    ASSERT_EQ(fxml_init(&other.t, 0, 0), 0);
    EXPECT_EQ(other.parse("<y/>"), 0);
}

TEST(FxmlScan, ReplaceTheLastChildAndTopLevelNodes)
{
    Tree tree;
    ASSERT_EQ(tree.parse("<r><a/><b x='1'/></r><s/>"), 0);
    Tree other;
    ASSERT_EQ(other.parse("<n/><o/>"), 0);
    Scan scan(&tree.t);
    Seen seen;
    ASSERT_EQ(scan.go(FXML_GO_CHILD, seen), 0);
    ASSERT_EQ(scan.go(FXML_GO_NEXT, seen), 0);
    // b is r's last child and has an attribute but no child elements, so it may be replaced; both
    // top-level nodes of other become r's children, o last.
    ASSERT_EQ(fxml_replace(&scan.s, &other.t), 0);
    EXPECT_EQ(fxmltest::dump(tree.t),
              "0 E r \"\" @1:2 ^- >4 v1\n"
              "1 E a - @1:5 ^0 >2 v-\n"
              "2 E n - @1:2 ^0 >3 v-\n"
              "3 E o - @1:6 ^0 >- v-\n"
              "4 E s - @1:23 ^- >- v-\n");
    EXPECT_EQ(fxmltest::check(tree.t), "");

    // A top-level node with a next sibling: the inserted nodes stay top-level.
    Tree more;
    ASSERT_EQ(more.parse("<t/>"), 0);
    // A fresh scan stands on r, which has children but also a next sibling s, so replacing it is
    // allowed.
    Scan top(&tree.t);
    ASSERT_EQ(fxml_replace(&top.s, &more.t), 0);
    // The first dump line is 22 characters: t is top-level and its next sibling is now node 1, r's
    // whole subtree having gone.
    EXPECT_EQ(fxmltest::dump(tree.t).substr(0, 22), "0 E t - @1:2 ^- >1 v-\n");
    EXPECT_EQ(fxmltest::check(tree.t), "");
}

TEST(FxmlScan, ReplaceRefusals)
{
    Tree tree;
    ASSERT_EQ(tree.parse("<r><a x='1'/><b><c/></b></r>"), 0);
    const std::string before = fxmltest::dump(tree.t);
    Tree other;
    ASSERT_EQ(other.parse("<n/>"), 0);
    Tree empty;
    Scan scan(&tree.t);
    Seen seen;
    fxml_error e;
    // fxml_scanerror returns -1 while an error is recorded; each refusal must also leave both
    // trees exactly as they were.
    auto refused = [&](const char *message) {
        EXPECT_EQ(fxml_replace(&scan.s, &other.t), -1);
        EXPECT_EQ(fxml_scanerror(&scan.s, &e), -1);
        EXPECT_STREQ(e.message, message);
        EXPECT_EQ(fxmltest::dump(tree.t), before);
        EXPECT_EQ(other.t.nodecount, 1);
    };
    ASSERT_EQ(scan.go(FXML_GO_CHILD, seen), 0);
    ASSERT_EQ(scan.go(FXML_GO_ATTRIBUTE, seen), 0);
    refused("Cannot replace an attribute\n");
    ASSERT_EQ(scan.go(FXML_GO_PARENT, seen), 0);
    ASSERT_EQ(scan.go(FXML_GO_NEXT, seen), 0);  // b: last child, with a child
    refused("Not allowed to replace trailing node with subnodes\n");
    EXPECT_EQ(fxml_replace(&scan.s, &empty.t), -1);
    EXPECT_STREQ(scan.s.error.message, "Replacement tree is empty\n");
    // The scan's own tree is refused as a replacement before anything changes.
    EXPECT_EQ(fxml_replace(&scan.s, &tree.t), -1);
    EXPECT_STREQ(scan.s.error.message, "Cannot replace a tree by itself\n");
    EXPECT_EQ(fxmltest::dump(tree.t), before);
}

TEST(FxmlScan, ChunksAndValueRelease)
{
    Tree tree;
    ASSERT_EQ(tree.parse("<r/>"), 0);
    fxml_scan s;
    ASSERT_EQ(fxml_beginscan(&s, 0, FXML_SCAN_CHUNKS, &tree.t), 0);
    ASSERT_NE(s.chunks, nullptr);
    EXPECT_EQ(s.current, s.chunks);
    // A chunk scan starts with one chunk of capacity 1000 and nothing used; values lie right after
    // the chunk header, at current + 1.
    EXPECT_EQ(s.chunks->capacity, 1000u);
    EXPECT_EQ(s.chunks->used, 0u);
    // A caller that took a value from the chunk gives it back.
    char *data = reinterpret_cast<char *>(s.current + 1);
    s.current->used = 10;
    s.lastvalue = data + 4;
    // Space is taken back only for the most recent value: freeing data+4 resets used from 10 to 4,
    // that value's offset.
    fxml_free(&s, data + 2);  // not the last value: left alone
    EXPECT_EQ(s.current->used, 10u);
    fxml_free(&s, data + 4);
    EXPECT_EQ(s.current->used, 4u);
    fxml_free(&s, nullptr);
    fxml_chunk *kept = nullptr;
    // Passing &kept hands the chunk list to the caller, who frees it with fxml_freecdata; the
    // scan's own list is cleared.
    fxml_endscan(&s, &kept);
    EXPECT_NE(kept, nullptr);
    EXPECT_EQ(s.chunks, nullptr);
    fxml_freecdata(&kept);
    EXPECT_EQ(kept, nullptr);
    fxml_freecdata(nullptr);

    // Malloced values go back with free (LeakSanitizer would see one kept).
    ASSERT_EQ(fxml_beginscan(&s, 0, FXML_SCAN_MALLOCED, &tree.t), 0);
    EXPECT_EQ(s.chunks, nullptr);
    fxml_free(&s, std::malloc(16));
    fxml_endscan(&s, nullptr);

    fxml_error e;
    // Nothing in the malloced scan recorded an error, so fxml_scanerror returns 0.
    EXPECT_EQ(fxml_scanerror(&s, &e), 0);
}

}  // namespace
