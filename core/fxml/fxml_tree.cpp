// The tree context: its name table, its node array and its buffers.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "fxml_internal.h"
#include "vex_memory.h"

namespace fxml {

namespace {

// The names every tree knows under fixed ids, in id order.
constexpr const char *kFixedNames[] = {"xml", "version", "encoding", "standalone", "xmlns", "SYSTEM", "PUBLIC"};

inline int32_t bucket_of(uint32_t hash, int32_t size)
{
    return static_cast<int32_t>((static_cast<uint64_t>(hash) * static_cast<uint32_t>(size)) >> 32);
}

void link_entry(fxml_tree *tree, int32_t index, uint32_t hash)
{
    int32_t b = bucket_of(hash, tree->hashsize);
    tree->names[index].next = tree->buckets[b];
    tree->buckets[b] = index;
}

void relink_all(fxml_tree *tree)
{
    for (int32_t b = 0; b < tree->hashsize; ++b)
        tree->buckets[b] = -1;
    for (int32_t i = 0; i < tree->namecount; ++i) {
        const fxml_name &n = tree->names[i];
        link_entry(tree, i, name_hash(n.text, static_cast<size_t>(n.length)));
    }
}

// A fixed number of chains would make every lookup walk a long chain once a
// document brings many thousands of distinct names, so the chains are
// spread over more buckets as the table fills. Failing to grow is harmless:
// the old buckets stay and lookups are only slower.
void maybe_spread(fxml_tree *tree)
{
    if (tree->namecount <= tree->hashsize || tree->hashsize > (INT32_MAX - 1) / 2)
        return;
    int32_t size = tree->hashsize * 2 + 1;
    auto *buckets = static_cast<int32_t *>(vex_alloc(nullptr, sizeof(int32_t) * static_cast<size_t>(size)));
    if (!buckets)
        return;
    vex_free(nullptr, tree->buckets);
    tree->buckets = buckets;
    tree->hashsize = size;
    relink_all(tree);
}

}  // namespace

uint32_t name_hash(const char *text, size_t length)
{
    uint32_t h = 0;
    for (size_t i = 0; i < length; ++i)
        h = h * 31 + static_cast<unsigned char>(text[i]);
    // Mix, so that the bucket (taken from the high bits) depends on every byte.
    h ^= h >> 16;
    h *= 0x85EBCA6Bu;
    h ^= h >> 13;
    h *= 0xC2B2AE35u;
    h ^= h >> 16;
    return h;
}

int32_t name_find(const fxml_tree *tree, const char *text, int32_t length, uint32_t hash)
{
    for (int32_t i = tree->buckets[bucket_of(hash, tree->hashsize)]; i >= 0; i = tree->names[i].next) {
        const fxml_name &n = tree->names[i];
        if (n.length == length && std::memcmp(n.text, text, static_cast<size_t>(length)) == 0)
            return n.id;
    }
    return 0;
}

int32_t name_add(fxml_tree *tree, const char *text, int32_t length, uint32_t hash)
{
    if (tree->namecount == tree->namecapacity) {
        if (tree->namecapacity > INT32_MAX - kNameStep)
            return -1;
        int32_t capacity = tree->namecapacity + kNameStep;
        void *grown = vex_realloc(nullptr, tree->names, sizeof(fxml_name) * static_cast<size_t>(capacity));
        if (!grown)
            return -1;
        tree->names = static_cast<fxml_name *>(grown);
        tree->namecapacity = capacity;
    }
    int32_t index = tree->namecount++;
    fxml_name &n = tree->names[index];
    n.id = index + 1;
    n.length = length;
    n.text = text;
    link_entry(tree, index, hash);
    maybe_spread(tree);
    return n.id;
}

void name_truncate(fxml_tree *tree, int32_t count)
{
    if (count >= tree->namecount)
        return;
    tree->namecount = count;
    relink_all(tree);
}

bool nodes_reserve(fxml_tree *tree)
{
    if (tree->nodecount < tree->nodecapacity)
        return true;
    if (tree->nodecapacity > INT32_MAX / 2)
        return false;
    int32_t capacity = tree->nodecapacity ? tree->nodecapacity * 2 : kFirstNodes;
    void *grown = vex_realloc(nullptr, tree->nodes, sizeof(fxml_node) * static_cast<size_t>(capacity));
    if (!grown)
        return false;
    tree->nodes = static_cast<fxml_node *>(grown);
    tree->nodecapacity = capacity;
    return true;
}

void set_message(fxml_error *error, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    std::vsnprintf(error->message, sizeof error->message, format, args);
    va_end(args);
}

}  // namespace fxml

using namespace fxml;

extern "C" int fxml_init(fxml_tree *tree, int version, int flags)
{
    std::memset(tree, 0, sizeof *tree);
    if (version != 0)
        return -1;
    tree->flags = flags;
    tree->hashsize = kFirstHashSize;
    tree->buckets = static_cast<int32_t *>(vex_alloc(nullptr, sizeof(int32_t) * kFirstHashSize));
    tree->names = static_cast<fxml_name *>(vex_alloc(nullptr, sizeof(fxml_name) * kNameStep));
    if (!tree->buckets || !tree->names) {
        fxml_cleanup(tree);
        return -1;
    }
    tree->namecapacity = kNameStep;
    for (int32_t b = 0; b < kFirstHashSize; ++b)
        tree->buckets[b] = -1;
    for (const char *fixed : kFixedNames) {
        size_t n = std::strlen(fixed);
        name_add(tree, fixed, static_cast<int32_t>(n), name_hash(fixed, n));
    }
    return 0;
}

extern "C" void fxml_cleanup(fxml_tree *tree)
{
    vex_free(nullptr, tree->nodes);
    vex_free(nullptr, tree->names);
    vex_free(nullptr, tree->buckets);
    vex_free(nullptr, tree->buffer);
    for (fxml_retained *r = tree->retained; r;) {
        fxml_retained *next = r->next;
        vex_free(nullptr, r->buffer);
        vex_free(nullptr, r);
        r = next;
    }
    tree->nodes = nullptr;
    tree->names = nullptr;
    tree->buckets = nullptr;
    tree->buffer = nullptr;
    tree->retained = nullptr;
    tree->nodecount = tree->nodecapacity = 0;
    tree->namecount = tree->namecapacity = 0;
    tree->hashsize = 0;
}

extern "C" int fxml_str2id(fxml_tree *tree, const char *name, int length)
{
    if (!name || length == 0 || !tree->buckets)
        return -1;
    size_t n = length < 0 ? std::strlen(name) : static_cast<size_t>(length);
    if (n == 0 || n > INT32_MAX)
        return -1;
    int32_t id = name_find(tree, name, static_cast<int32_t>(n), name_hash(name, n));
    return id ? id : -1;
}

extern "C" int fxml_fileerror(fxml_tree *tree, fxml_error *error)
{
    *error = tree->error;
    return tree->error.message[0] ? -1 : 0;
}
