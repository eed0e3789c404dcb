// Scans: a cursor over a parsed tree that moves, reports and hands out values.
#include <cstdlib>
#include <cstring>

#include "fxml_chars.h"
#include "fxml_internal.h"
#include "vex_memory.h"

namespace {

using fxml::is_type;

constexpr uint32_t kFirstChunk = 1000;

// Whether the scan stands on a node of a tree that has one; calls on an
// empty or cleaned-up tree fail instead of reading a missing array.
bool on_node(const fxml_scan *scan)
{
    const fxml_tree *t = scan->tree;
    return t && t->nodes && scan->node >= 0 && scan->node < t->nodecount;
}

void report(const fxml_scan *scan, int32_t i, int *type, const char **name, int *namelen, int *nattrs,
            int *haschildren)
{
    const fxml_tree *t = scan->tree;
    const fxml_node &n = t->nodes[i];
    if (type)
        *type = static_cast<int>(n.type & FXML_TYPE_MASK);
    if (name)
        *name = n.name ? t->names[n.name - 1].text : nullptr;
    if (namelen)
        *namelen = n.name ? t->names[n.name - 1].length : 0;
    if (nattrs)
        *nattrs = n.nattrs;
    if (haschildren)
        *haschildren = n.child >= 0;
}

int32_t move(const fxml_tree *t, int32_t i, int how)
{
    const fxml_node &n = t->nodes[i];
    switch (how & 3) {
    case FXML_GO_NEXT:
        return n.next;
    case FXML_GO_CHILD:
        return n.child;
    case FXML_GO_PARENT:
        return n.parent;
    default:
        if (is_type(n, FXML_ATTRIBUTE))
            return n.next;
        return n.nattrs > 0 ? i + 1 : -1;
    }
}

// One step of the walk from i; false when it is over, with i and depth left
// on the last top-level node, where the climb ran out. A walk that starts on
// an attribute goes on as from its element, so it still visits no attributes.
bool walk_step(const fxml_tree *t, int32_t &i, int32_t &depth)
{
    const fxml_node *nodes = t->nodes;
    if (is_type(nodes[i], FXML_ATTRIBUTE))
        i = nodes[i].parent;
    if (nodes[i].child >= 0) {
        ++depth;
        i = nodes[i].child;
        return true;
    }
    while (nodes[i].next < 0) {
        if (nodes[i].parent < 0)
            return false;
        i = nodes[i].parent;
        --depth;
    }
    i = nodes[i].next;
    return true;
}

// First node from i along next-sibling links named `id` and not of type `skip`.
int32_t find_sibling(const fxml_tree *t, int32_t i, int32_t id, int skip)
{
    while (i >= 0 && (t->nodes[i].name != id || is_type(t->nodes[i], skip)))
        i = t->nodes[i].next;
    return i;
}

}  // namespace

extern "C" int fxml_beginscan(fxml_scan *scan, int version, int flags, fxml_tree *tree)
{
    if (version != 0)
        return -1;
    std::memset(scan, 0, sizeof *scan);
    scan->tree = tree;
    scan->flags = flags;
    if (flags & FXML_SCAN_CHUNKS) {
        auto *chunk = static_cast<fxml_chunk *>(vex_alloc(nullptr, sizeof(fxml_chunk) + kFirstChunk));
        if (!chunk)
            return -1;
        chunk->next = nullptr;
        chunk->used = 0;
        chunk->capacity = kFirstChunk;
        scan->chunks = scan->current = chunk;
    }
    return 0;
}

extern "C" int fxml_go(fxml_scan *scan, int how, int *type, const char **name, int *namelen, int *nattrs,
                       int *haschildren)
{
    if (!on_node(scan))
        return -1;
    const fxml_tree *t = scan->tree;
    int32_t i = scan->node;
    if (how >= 0) {
        i = move(t, i, how);
        if (how & FXML_GO_BYNAME) {
            if (!name)
                return -1;
            int id = fxml_str2id(scan->tree, *name, namelen ? *namelen : -1);
            if (id < 0)
                return -1;
            i = find_sibling(t, i, id, -1);
        }
        if (scan->flags & FXML_SCAN_SKIP_COMMENTS) {
            while (i >= 0 && is_type(t->nodes[i], FXML_COMMENT))
                i = t->nodes[i].next;
        }
    }
    if (i < 0)
        return -1;
    scan->node = i;
    report(scan, i, type, name, namelen, nattrs, haschildren);
    return 0;
}

extern "C" int fxml_inorder(fxml_scan *scan, int *type, const char **name, int *namelen, int *nattrs,
                            int *haschildren, int *depth)
{
    if (!on_node(scan))
        return -1;
    const fxml_tree *t = scan->tree;
    int32_t level = scan->depth;
    int32_t i = scan->node;
    do {
        if (!walk_step(t, i, level)) {
            // Callers read where a finished walk stands through fxml_go(-1):
            // the top-level node it climbed back to, not the last node seen.
            scan->node = i;
            scan->depth = level;
            return -1;
        }
    } while ((scan->flags & FXML_SCAN_SKIP_COMMENTS) && is_type(t->nodes[i], FXML_COMMENT));
    scan->node = i;
    scan->depth = level;
    report(scan, i, type, name, namelen, nattrs, haschildren);
    if (depth)
        *depth = level;
    return 0;
}

extern "C" int fxml_getvalue(fxml_scan *scan, const char *child, const char *attribute, const char **value,
                             int *length)
{
    if (!on_node(scan))
        return -1;
    fxml_tree *t = scan->tree;
    int32_t i = scan->node;
    if (child) {
        int id = fxml_str2id(t, child, -1);
        if (id < 0 || (i = find_sibling(t, t->nodes[i].child, id, FXML_PI)) < 0)
            return -1;
    }
    if (attribute) {
        if (t->nodes[i].nattrs == 0)
            return -1;
        int id = fxml_str2id(t, attribute, -1);
        if (id < 0 || (i = find_sibling(t, i + 1, id, -1)) < 0)
            return -1;
    }
    const char *v = t->nodes[i].value;
    int32_t n = t->nodes[i].length;
    if (n > 0) {
        while (n > 0 && fxml::is_space(*v)) {
            ++v;
            --n;
        }
        while (n > 0 && fxml::is_space(v[n - 1]))
            --n;
    }
    if (value)
        *value = v;
    if (length)
        *length = n;
    return 0;
}

extern "C" void fxml_free(fxml_scan *scan, void *value)
{
    if (!value)
        return;
    if (scan->flags & FXML_SCAN_CHUNKS) {
        fxml_chunk *c = scan->current;
        char *data = c ? reinterpret_cast<char *>(c + 1) : nullptr;
        char *v = static_cast<char *>(value);
        if (c && v == scan->lastvalue && v >= data && v <= data + c->used) {
            c->used = static_cast<uint32_t>(v - data);
            scan->lastvalue = nullptr;
        }
        return;
    }
    if (scan->flags & FXML_SCAN_MALLOCED)
        std::free(value);  // the caller's own block, from the run-time allocator
}

extern "C" void fxml_endscan(fxml_scan *scan, fxml_chunk **chunks)
{
    if (chunks)
        *chunks = scan->chunks;
    else if (scan->flags & FXML_SCAN_CHUNKS)
        fxml_freecdata(&scan->chunks);
    scan->chunks = nullptr;
    scan->current = nullptr;
    scan->lastvalue = nullptr;
}

extern "C" void fxml_freecdata(fxml_chunk **chunks)
{
    if (!chunks)
        return;
    for (fxml_chunk *c = *chunks; c;) {
        fxml_chunk *next = c->next;
        vex_free(nullptr, c);
        c = next;
    }
    *chunks = nullptr;
}

extern "C" int fxml_scanerror(fxml_scan *scan, fxml_error *error)
{
    *error = scan->error;
    return scan->error.message[0] ? -1 : 0;
}
