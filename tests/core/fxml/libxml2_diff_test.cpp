// The parser against libxml2 over a corpus: where both accept a document they
// must see the same elements, attributes, text, comments and instructions;
// where they are known to differ, the difference is checked, so that an
// entry fails (and must go) once the two agree.
#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fxml_test_util.h"

using namespace std::string_literals;

namespace {

// Both sides flatten a document into the same event text:
//   <name attr=value ...>  text:...  comment:...  pi:target data  </>
class Events {
public:
    // Text is held back, so adjacent pieces from several nodes, such as text, CDATA and
    // references, come out as one text line on both sides.
    void text(const std::string &t) { pending_ += t; }
    void event(const std::string &e)
    {
        // Pending text goes out first, so it stays in order ahead of the markup event.
        flush();
        out_ += e + "\n";
    }
    std::string result()
    {
        flush();
        return out_;
    }

private:
    void flush()
    {
        // Escaping keeps line ends and control bytes on one line and visible in a failure message.
        if (!pending_.empty())
            out_ += "text:" + fxmltest::escaped(pending_.data(), static_cast<int>(pending_.size())) + "\n";
        pending_.clear();
    }
    std::string out_, pending_;
};

// Attributes are taken by copy and sorted, so their order in the document or in libxml2's lists
// does not affect the comparison.
std::string start_tag(const std::string &name, std::vector<std::string> attrs)
{
    std::sort(attrs.begin(), attrs.end());
    std::string s = "<" + name;
    for (const auto &a : attrs)
        s += " " + fxmltest::escaped(a.data(), static_cast<int>(a.size()));
    return s + ">";
}

// --- ours ---

std::string qname(const fxml_tree &t, const fxml_node &n)
{
    std::string s = n.prefix ? fxmltest::name_of(t, n.prefix) + ":" : "";
    return s + fxmltest::name_of(t, n.name);
}

// An element gives its start tag, then its own value as text, then its children by child and next
// links, then "</>"; its attributes are the nattrs nodes right after it.
void ours_node(const fxml_tree &t, int32_t i, Events &ev)
{
    const fxml_node &n = t.nodes[i];
    // A missing value has a negative length and counts as empty text.
    std::string value = n.length > 0 ? std::string(n.value, static_cast<size_t>(n.length)) : "";
    switch (n.type & FXML_TYPE_MASK) {
    case FXML_ELEMENT: {
        std::vector<std::string> attrs;
        // Attribute values are taken at their full length, so any tabs and line ends they keep
        // reach the comparison unchanged.
        for (int32_t a = i + 1; a <= i + n.nattrs; ++a)
            attrs.push_back(qname(t, t.nodes[a]) + "=" + std::string(t.nodes[a].value, static_cast<size_t>(t.nodes[a].length)));
        ev.event(start_tag(qname(t, n), attrs));
        ev.text(value);
        for (int32_t c = n.child; c >= 0; c = t.nodes[c].next)
            ours_node(t, c, ev);
        ev.event("</>");
        break;
    }
    case FXML_CHARDATA:
        ev.text(value);
        break;
    case FXML_COMMENT:
        ev.event("comment:" + value);
        break;
    case FXML_PI:
        // The instruction named FXML_ID_XML is the XML declaration; libxml2 keeps that out of its
        // node list, so it is skipped here.
        if (n.name != FXML_ID_XML)
            ev.event("pi:" + fxmltest::name_of(t, n.name) + " " + value);
        break;
    default:  // document type declarations: libxml2 keeps them apart
        break;
    }
}

// 0 and the events, or -1.
// With the UTF-8 check, which libxml2 always makes.
int ours(const std::string &doc, std::string &events)
{
    fxmltest::Tree tree(FXML_CHECK_UTF8);
    // Any parse failure, including a failed UTF-8 check, is reported as -1 with no events.
    if (tree.parse(doc) != 0)
        return -1;
    Events ev;
    // Top-level nodes are node 0 and its next links; an empty tree starts at -1 and gives no
    // events.
    for (int32_t i = tree.t.nodecount ? 0 : -1; i >= 0; i = tree.t.nodes[i].next)
        ours_node(tree.t, i, ev);
    // events is written only on success.
    events = ev.result();
    return 0;
}

// --- libxml2 ---

std::string text_of(const xmlChar *s) { return s ? reinterpret_cast<const char *>(s) : ""; }

std::string their_qname(const xmlChar *name, const xmlNs *ns)
{
    // libxml2 keeps the prefix on the namespace, not on the name.
    return (ns && ns->prefix ? text_of(ns->prefix) + ":" : "") + text_of(name);
}

void their_node(xmlNode *n, Events &ev)
{
    switch (n->type) {
    case XML_ELEMENT_NODE: {
        std::vector<std::string> attrs;
        // libxml2 keeps namespace declarations apart from the attributes, while ours keeps them as
        // attributes, so they are rebuilt here as xmlns or xmlns:prefix attributes.
        for (xmlNs *ns = n->nsDef; ns; ns = ns->next)
            attrs.push_back((ns->prefix ? "xmlns:" + text_of(ns->prefix) : std::string("xmlns")) + "=" + text_of(ns->href));
        for (xmlAttr *a = n->properties; a; a = a->next) {
            // xmlNodeGetContent returns the attribute's value with references replaced, in memory
            // the caller frees with xmlFree.
            xmlChar *v = xmlNodeGetContent(reinterpret_cast<xmlNode *>(a));
            attrs.push_back(their_qname(a->name, a->ns) + "=" + text_of(v));
            xmlFree(v);
        }
        ev.event(start_tag(their_qname(n->name, n->ns), attrs));
        for (xmlNode *c = n->children; c; c = c->next)
            their_node(c, ev);
        ev.event("</>");
        break;
    }
    // Text and CDATA nodes both become text, since ours marks CDATA only by a flag and Events
    // merges adjacent pieces.
    case XML_TEXT_NODE:
    case XML_CDATA_SECTION_NODE:
        ev.text(text_of(n->content));
        break;
    case XML_COMMENT_NODE:
        ev.event("comment:" + text_of(n->content));
        break;
    case XML_PI_NODE:
        ev.event("pi:" + text_of(n->name) + " " + text_of(n->content));
        break;
    default:
        break;
    }
}

// Swallows libxml2's generic error output.
void quiet(void *, const char *, ...) {}

int theirs(const std::string &doc, std::string &events)
{
    // Set on every call, since the handler is global to libxml2.
    xmlSetGenericErrorFunc(nullptr, quiet);
    // NONET keeps libxml2 from fetching external resources such as the system literals in the
    // corpus, and NOERROR and NOWARNING stop its reports; a null document means a refusal.
    xmlDoc *d = xmlReadMemory(doc.data(), static_cast<int>(doc.size()), nullptr, nullptr,
                              XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    if (!d)
        return -1;
    Events ev;
    // Walks the document's top-level children; the DOCTYPE node among them falls to the default
    // case.
    for (xmlNode *n = d->children; n; n = n->next)
        their_node(n, ev);
    // The events are already copied strings, so the document can be freed before they are read
    // out.
    xmlFreeDoc(d);
    events = ev.result();
    return 0;
}

// --- the corpus ---

const char *const kBothAccept[] = {
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<config>\n  <server host=\"ldap.example.com\" port='389'/>\n"
    "  <name>vex</name>\n</config>\n",
    "<a b=\"&lt;&gt;&amp;&apos;&quot;\">&#65;&#x42;&#233;&#x20AC;&#65536;&#99999;</a>",
    "<a>x<![CDATA[<y>&amp;]]>z</a>",
    "<a><!-- c --><?pi data  more?>t<b/>u</a>",
    "<a>\n  <b/>\n  <c>t</c>\n</a>",
    "<a>\r\nx\ry\n</a>",
    "<p:a xmlns:p=\"urn:p\" xmlns=\"urn:d\" p:x=\"1\"><p:b/><c/></p:a>",
    "<!DOCTYPE r SYSTEM \"r.dtd\"><r/>",
    "<a  x = '1'\n\ty=\"2\"  ><b z='&#x3C;'/></a\n>",
    "<a>\xC3\xA9\xE2\x82\xAC \xF0\x9F\x98\x80</a>",
    "<!-- head --><?style x?><a/><!-- tail -->\n",
    "<a><b><c><d><e>deep</e></d></c></b></a>",
    "<_x.y-z _a='1'/>",
    "<a>&#10;&#13;&#x9;</a>",
    "<a><![CDATA[]]></a>",
    "<a><![CDATA[a]]b]]></a>",
    "<!DOCTYPE a:b SYSTEM \"x\"><a:b xmlns:a=\"u\"/>",
    "<?xml version='1.0' encoding='ISO-8859-1' standalone='no'?><a/>",
    "<?xml-stylesheet href='s'?><?xmlx y?><a/>",
    "<a b='\xC2\x80\xDF\xBF'>\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBD<!--\xF0\x90\x80\x80-->"
    "<?p \xF4\x8F\xBF\xBF?><![CDATA[\x7F\xC2\x85]]>\t</a>",
};

// std::string, for the texts that hold 0 bytes.
const std::string kBothRefuse[] = {
    "<a></b>", "<a>", "</a>", "<a b='1' b='2'/>", "<a>&foo;</a>", "<a>&#0;</a>", "<!-- a -- b --><a/>",
    "<a x=1/>", "<1a/>", "x<a/>", "<a>&#xD800;</a>", "<a>&#;</a>", "<a>&#X41;</a>", "<a><!DOCTYPE x>",
    "<?xml encoding='UTF-8'?><a/>", "<a/", "<!ELEMENT a><a/>", "<a><?xml version='1.0'?></a>",
    // What XML forbids, and once only libxml2 refused.
    "<a><![CDATA[\0]]></a>"s, "<!--\0--><a/>"s, "<a>\x01</a>", "<a>\x0B</a>", "<!--\x1F--><a/>", "<?p \x08?><a/>",
    "<a>\xEF\xBF\xBE</a>", "<a>\xEF\xBF\xBF</a>", "<a>\xED\xA0\x80</a>", "<a>\xF4\x90\x80\x80</a>",
    "<a>\xC0\xAF</a>", "<a>\x80</a>", "<a b='\xFF'/>",
    "<?xml version='1.0' standalone='YES'?><a/>", "<?xml version='1.0' encoding='1x'?><a/>",
    "<?xml version='1.0' encoding='UTF 8'?><a/>", "<?xml version='1.0' valid='no'?><a/>",
    "<?xml version='1.0a'?><a/>", "<?XML version='1.0'?><a/>", "<?xmL x?><a/>", "<?xmlversion='1.0' ?><a/>",
    "<?pi>x?><a/>", "<!DOCTYPE r SYSTEM 'a'><!DOCTYPE r SYSTEM 'b'><r/>", "<r/><!DOCTYPE r SYSTEM 'a'>",
    "<r><!DOCTYPE r SYSTEM 'a'></r>", "<!DOCTYPE r SYSTEM 'a' SYSTEM 'b'><r/>",
    "<!DOCTYPE r SYSTEM 'a' PUBLIC 'b' 'c'><r/>", "<!DOCTYPE r PUBLIC 'a{b' 'c'><r/>",
};

// A known disagreement; why labels any failure through SCOPED_TRACE.
struct Difference {
    const char *why;
    const char *doc;
    bool ours_accepts;
    bool theirs_accepts;  // when both accept, what they see differs
};

// For example, in "attribute values keep tabs and line ends" both parsers accept, but libxml2
// normalises the tab and line end in the value to spaces, so the event texts differ.
const Difference kDifferences[] = {
    {"several top-level elements", "<a/><b/>", true, false},
    {"empty document", "", true, false},
    {"document of white space only", " \n ", true, false},
    {"declaration after other markup", "<a/><?xml version=\"1.0\"?>", true, false},
    {"declaration after a comment", "<!-- c --><?xml version=\"1.0\"?><a/>", true, false},
    {"declaration attributes in any order", "<?xml version='1.0' standalone='yes' encoding='UTF-8'?><a/>", true, false},
    {"vertical tab and form feed as white space", "<a\v b='1'\f/>", true, false},
    {"non-ASCII names", "<\xC3\xA9/>", false, true},
    {"byte-order mark", "\xEF\xBB\xBF<a/>", false, true},
    {"internal DTD subset", "<!DOCTYPE r [<!ELEMENT r EMPTY>]><r/>", false, true},
    {"PUBLIC with a system literal", "<!DOCTYPE r PUBLIC \"-//X//EN\" \"r.dtd\"><r/>", false, true},
    {"DOCTYPE without external identifier", "<!DOCTYPE r><r/>", false, true},
    {"instruction without white space after its target", "<?pi?><a/>", false, true},
    {"attributes without white space between them", "<a x='1'y='2'/>", true, false},
    {"< inside an attribute value", "<a x='<'/>", true, false},
    {"attribute values keep tabs and line ends", "<a x='1\t2\n3'/>", true, true},
    {"references to characters XML forbids", "<a>&#1;</a>", true, false},
    {"more than five decimal digits", "<a>&#0000065;</a>", false, true},
    {"more than four hexadecimal digits", "<a>&#x10000;</a>", false, true},
    {"]]> in text", "<a>]]></a>", true, false},
    {"PUBLIC with its public literal alone", "<!DOCTYPE r PUBLIC 'p'><r/>", true, false},
    {"empty local name after a prefix", "<a:/>", false, true},
    {"colon-led names", "<a :b='1'/>", false, true},
};

TEST(FxmlAgainstLibxml2, SameTreesWhereBothAccept)
{
    for (const char *doc : kBothAccept) {
        SCOPED_TRACE(doc);
        std::string mine, peer;
        // ASSERT stops the test at the first document either side refuses, and the trace names
        // that document.
        ASSERT_EQ(ours(doc, mine), 0);
        ASSERT_EQ(theirs(doc, peer), 0);
        EXPECT_EQ(mine, peer);
    }
}

TEST(FxmlAgainstLibxml2, BothRefuse)
{
    // Each document stays a std::string, so the 0 bytes inside it reach both parsers through its
    // size, and the trace shows them escaped.
    for (const std::string &doc : kBothRefuse) {
        SCOPED_TRACE(fxmltest::escaped(doc.data(), static_cast<int>(doc.size())));
        std::string events;
        EXPECT_EQ(ours(doc, events), -1);
        EXPECT_EQ(theirs(doc, events), -1);
    }
}

TEST(FxmlAgainstLibxml2, ListedDifferencesStillHold)
{
    for (const Difference &d : kDifferences) {
        SCOPED_TRACE(d.why);
        std::string mine, peer;
        // Each side's acceptance must match the table, and where both accept, the event texts must
        // still differ; once a check fails, the entry no longer describes a difference.
        bool ours_ok = ours(d.doc, mine) == 0;
        bool theirs_ok = theirs(d.doc, peer) == 0;
        EXPECT_EQ(ours_ok, d.ours_accepts) << "our parser changed";
        EXPECT_EQ(theirs_ok, d.theirs_accepts) << "libxml2 changed";
        if (ours_ok && theirs_ok) {
            EXPECT_NE(mine, peer) << "the two agree now: drop this difference";
        }
    }
}

}  // namespace
