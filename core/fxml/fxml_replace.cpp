// Replacing the node a scan stands on, with all it holds, by another tree.
//
// Everything the replacement needs (the new node array, the record that
// keeps the other tree's buffers, the map of name ids) is allocated and the
// names are entered before anything is changed, so a failure leaves both
// trees as they were.
#include <cstring>

#include "fxml_internal.h"
#include "vex_memory.h"

namespace {

using fxml::is_type;

int refuse(fxml_scan *scan, const char *message)
{
    fxml::set_message(&scan->error, "%s", message);
    return -1;
}

// Where each node of the old array goes: before the replaced range
// [first, stop) unchanged, a link into the range to the first inserted node,
// after it behind the `inserted` nodes.
struct OldIndex {
    int32_t first, stop, inserted;
    int32_t operator()(int32_t i) const
    {
        if (i < first)
            return i;
        if (i < stop)
            return first;
        return i - (stop - first) + inserted;
    }
};

void relink(fxml_node &n, const OldIndex &map)
{
    if (n.next >= 0)
        n.next = map(n.next);
    if (n.child >= 0)
        n.child = map(n.child);
    if (n.parent >= 0)
        n.parent = map(n.parent);
}

// The id in `tree` of name `id` of `other`, entered on first use; ids[]
// caches the answers. 0 for no name, -1 when the table cannot grow.
int32_t carry_name(fxml_tree *tree, const fxml_tree *other, int32_t id, int32_t *ids)
{
    if (id <= 0)
        return 0;
    if (ids[id])
        return ids[id];
    const fxml_name &n = other->names[id - 1];
    fxml::NameKey key = fxml::name_key(n.text, static_cast<size_t>(n.length));
    int32_t mine = fxml::name_find(tree, n.text, n.length, key);
    if (!mine)
        mine = fxml::name_add(tree, n.text, n.length, key);
    if (mine > 0)
        ids[id] = mine;
    return mine;
}

}  // namespace

extern "C" int fxml_replace(fxml_scan *scan, fxml_tree *other)
{
    fxml_tree *t = scan->tree;
    if (!t || !t->nodes || scan->node < 0 || scan->node >= t->nodecount)
        return refuse(scan, "No node to replace\n");
    if (other == t)
        return refuse(scan, "Cannot replace a tree by itself\n");
    if (!other || !other->nodes || other->nodecount == 0)
        return refuse(scan, "Replacement tree is empty\n");
    const int32_t first = scan->node;
    const fxml_node target = t->nodes[first];
    if (is_type(target, FXML_ATTRIBUTE))
        return refuse(scan, "Cannot replace an attribute\n");
    int32_t stop;
    if (target.next >= 0)
        stop = target.next;
    else if (target.child < 0)
        stop = first + 1 + target.nattrs;
    else
        return refuse(scan, "Not allowed to replace trailing node with subnodes\n");

    const int32_t inserted = other->nodecount;
    int64_t count = static_cast<int64_t>(t->nodecount) - (stop - first) + inserted;
    if (count > INT32_MAX)
        return refuse(scan, "Out of memory\n");
    auto *nodes = static_cast<fxml_node *>(vex_alloc(nullptr, sizeof(fxml_node) * static_cast<size_t>(count)));
    auto *keep = static_cast<fxml_retained *>(vex_alloc(nullptr, sizeof(fxml_retained)));
    auto *ids = static_cast<int32_t *>(vex_alloc(nullptr, sizeof(int32_t) * (static_cast<size_t>(other->namecount) + 1)));
    if (!nodes || !keep || !ids) {
        vex_free(nullptr, nodes);
        vex_free(nullptr, keep);
        vex_free(nullptr, ids);
        return refuse(scan, "Out of memory\n");
    }
    std::memset(ids, 0, sizeof(int32_t) * (static_cast<size_t>(other->namecount) + 1));

    const OldIndex map{first, stop, inserted};
    std::memcpy(nodes, t->nodes, sizeof(fxml_node) * static_cast<size_t>(first));
    for (int32_t i = 0; i < first; ++i)
        relink(nodes[i], map);

    const int32_t names_before = t->namecount;
    for (int32_t j = 0; j < inserted; ++j) {
        fxml_node n = other->nodes[j];
        int32_t name = carry_name(t, other, n.name, ids);
        int32_t prefix = name < 0 ? 0 : carry_name(t, other, n.prefix, ids);
        if (name < 0 || prefix < 0) {
            int32_t missing = name < 0 ? n.name : n.prefix;
            fxml::set_message(&scan->error, "Memory error copying key '%s'\n", other->names[missing - 1].text);
            fxml::name_truncate(t, names_before);
            vex_free(nullptr, nodes);
            vex_free(nullptr, keep);
            vex_free(nullptr, ids);
            return -1;
        }
        n.name = name;
        n.prefix = prefix;
        bool top = n.parent < 0;
        n.next = n.next >= 0 ? first + n.next : (top && target.next >= 0 ? map(target.next) : -1);
        n.child = n.child >= 0 ? first + n.child : -1;
        n.parent = top ? target.parent : first + n.parent;
        nodes[first + j] = n;
    }

    const int32_t after = t->nodecount - stop;
    std::memcpy(nodes + first + inserted, t->nodes + stop, sizeof(fxml_node) * static_cast<size_t>(after));
    for (int32_t i = first + inserted; i < first + inserted + after; ++i)
        relink(nodes[i], map);

    vex_free(nullptr, ids);
    vex_free(nullptr, t->nodes);
    t->nodes = nodes;
    t->nodecount = t->nodecapacity = static_cast<int32_t>(count);

    // The inserted values and names live in the other tree's buffers.
    keep->next = other->retained;
    keep->buffer = other->buffer;
    fxml_retained **tail = &t->retained;
    while (*tail)
        tail = &(*tail)->next;
    *tail = keep;
    other->retained = nullptr;
    other->buffer = nullptr;
    fxml_cleanup(other);
    return 0;
}
