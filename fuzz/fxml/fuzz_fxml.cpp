// The XML parser over arbitrary text, then scans and a replacement over what
// it built. Byte 0: bit 0 copy mode, bit 1 split the rest in two documents
// at the place byte 1 gives and replace a node of the first by the second,
// bit 2 check UTF-8 (then every value of a parsed tree must be UTF-8 of
// characters XML allows).
// Each document sits in a block of exactly its size, so any read past its
// end is caught. Every tree must keep its invariants; every failure must
// say why.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fxml_check.h"
#include "vexcore/fxml.h"

namespace {

[[noreturn]] void fail() { std::abort(); }

struct Block {
    char *bytes;
    explicit Block(const uint8_t *data, size_t n) : bytes(static_cast<char *>(std::malloc(n ? n : 1)))
    {
        if (n)
            std::memcpy(bytes, data, n);
    }
    ~Block() { std::free(bytes); }
};

int parse(fxml_tree &t, const Block &b, size_t n, bool copy, int flags)
{
    if (fxml_init(&t, 0, flags) != 0)
        fail();
    int rc = fxml_parsedata(&t, b.bytes, n, copy);
    if (rc != 0 && rc != -1)
        fail();
    if (rc == -1 && t.error.message[0] == '\0')
        fail();
    if (!fxmltest::check(t).empty())
        fail();
    if (rc == 0 && (flags & FXML_CHECK_UTF8) && !fxmltest::values_are_xml_utf8(t))
        fail();
    return rc;
}

// Walks the whole tree, asking every node for its values.
int walk(fxml_tree &t)
{
    fxml_scan s;
    if (fxml_beginscan(&s, 0, FXML_SCAN_SKIP_COMMENTS, &t) != 0)
        fail();
    int steps = 0;
    const char *name = nullptr;
    int type = 0, namelen = 0;
    while (fxml_inorder(&s, &type, &name, &namelen, nullptr, nullptr, nullptr) == 0) {
        if (type < 0 || type > 6 || (name && std::strlen(name) != static_cast<size_t>(namelen)))
            fail();
        const char *v;
        int len;
        if (name && fxml_getvalue(&s, name, nullptr, &v, &len) == 0 && len > 0 && !v)
            fail();
        fxml_getvalue(&s, nullptr, "version", &v, &len);
        if (fxml_go(&s, FXML_GO_ATTRIBUTE, &type, nullptr, nullptr, nullptr, nullptr) == 0)
            fxml_go(&s, FXML_GO_PARENT, &type, nullptr, nullptr, nullptr, nullptr);
        ++steps;
    }
    fxml_endscan(&s, nullptr);
    return steps;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    bool copy = data[0] & 1;
    bool replace = data[0] & 2;
    int flags = data[0] & 4 ? FXML_CHECK_UTF8 : 0;
    const uint8_t *text = data + 2;
    size_t n = size - 2;
    size_t split = replace ? n * data[1] / 256 : n;

    Block first(text, split);
    fxml_tree t;
    int rc = parse(t, first, split, copy, flags);
    if (rc == 0)
        walk(t);
    if (replace) {
        Block second(text + split, n - split);
        fxml_tree other;
        if (parse(other, second, n - split, true, flags) == 0 && t.nodecount > 0) {
            fxml_scan s;
            fxml_beginscan(&s, 0, 0, &t);
            for (int i = data[1] % 5; i > 0; --i)
                fxml_inorder(&s, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
            int32_t before = t.nodecount;
            if (fxml_replace(&s, &other) == 0) {
                if (!fxmltest::check(t).empty() || other.nodes)
                    fail();
                walk(t);
            } else if (t.nodecount != before || s.error.message[0] == '\0') {
                fail();
            }
            fxml_endscan(&s, nullptr);
        }
        fxml_cleanup(&other);
    }
    fxml_cleanup(&t);
    return 0;
}
