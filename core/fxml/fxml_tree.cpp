// The tree context: its name table, its node array and its buffers.
#include <algorithm>
#include <bit>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "fxml_internal.h"
#include "vex_memory.h"

namespace fxml {

namespace {

// The names every tree knows under fixed ids, in id order.
constexpr const char *kFixedNames[] = {"xml", "version", "encoding", "standalone", "xmlns", "SYSTEM", "PUBLIC"};

// Must stay a power of two: place masks a hash with capacity minus one, and make_room only ever
// doubles the size, so every later size is a power of two as well.
constexpr int32_t kFirstSlots = 64;  // a power of two

Slot *slots_of(const fxml_tree *tree) { return static_cast<Slot *>(tree->buckets); }

// Linear probing in which id 0 marks an empty slot, which is why name ids start at 1. With
// capacity 64 and hash 130, the start is 130 & 63 = 2, then 3, 4, and so on, wrapping from 63 to
// 0. The loop ends only if some slot is free, which make_room is there to keep.
void place(Slot *slots, int32_t capacity, const Slot &s)
{
    uint32_t mask = static_cast<uint32_t>(capacity) - 1;
    uint32_t i = s.hash & mask;
    while (slots[i].id)
        i = (i + 1) & mask;
    slots[i] = s;
}

// Doubles the index once it is half full. Failing to grow is no failure
// while a free slot is left: lookups only get slower.
bool make_room(fxml_tree *tree)
{
    // Grows once the new name would fill more than half the slots. With 64 slots, adding the 32nd
    // name gives 32 * 2 = 64, which still fits; the 33rd gives 66 and doubles the index to 128.
    // The 64-bit sum cannot overflow.
    if ((static_cast<int64_t>(tree->namecount) + 1) * 2 <= tree->hashsize)
        return true;
    // After this add, at least one slot must still be empty for place to stop.
    bool room_left = tree->namecount + 1 < tree->hashsize;
    // Doubling past this would overflow the 32-bit size.
    if (tree->hashsize > INT32_MAX / 2)
        return room_left;
    int32_t capacity = tree->hashsize * 2;
    auto *slots = static_cast<Slot *>(vex_alloc(nullptr, sizeof(Slot) * static_cast<size_t>(capacity)));
    if (!slots)
        return room_left;
    // Zero ids mark every new slot as empty before rehashing.
    std::memset(slots, 0, sizeof(Slot) * static_cast<size_t>(capacity));
    Slot *old = slots_of(tree);
    // Each occupied slot is placed again under the new mask, because its position depends on the
    // size.
    for (int32_t i = 0; i < tree->hashsize; ++i) {
        if (old[i].id)
            place(slots, capacity, old[i]);
    }
    vex_free(nullptr, old);
    tree->buckets = slots;
    tree->hashsize = capacity;
    return true;
}

// Only a key short enough to be packed carries its bytes into the slot; any other key leaves the
// words zero.
void index_name(fxml_tree *tree, int32_t id, const NameKey &key)
{
    Slot s{key.hash, id, {0, 0, 0}};
    if (key.packed)
        std::memcpy(s.words, key.words, sizeof s.words);
    place(slots_of(tree), tree->hashsize, s);
}

}  // namespace

// A short name is packed little-endian, byte i going to word i / 8 at bit 8 * (i % 8), so "ab"
// gives words[0] = 0x6261. A longer name is hashed eight bytes at a time, and the length also goes
// into the seed.
NameKey name_key(const char *text, size_t length)
{
    NameKey k;
    if (length <= kPackedName) {
        for (size_t i = 0; i < length; ++i)
            k.words[i / 8] |= static_cast<uint64_t>(static_cast<unsigned char>(text[i])) << (8 * (i % 8));
        hash_packed(k, length);
        return k;
    }
    uint64_t h = 0x9E3779B97F4A7C15ull * (length + 1);
    for (size_t i = 0; i < length; i += 8) {
        uint64_t w = 0;
        // The last chunk copies only the bytes that remain, so nothing is read past the name and
        // the missing high bytes stay zero.
        std::memcpy(&w, text + i, length - i < 8 ? length - i : 8);
        h = mix((h ^ w) * 0xFF51AFD7ED558CCDull);
    }
    k.hash = static_cast<uint32_t>(mix(h));
    return k;
}

// Stores the caller's text pointer, not a copy, so the text must outlive the entry. Ids are the
// index plus one, so 0 never names anything. On any failure namecount is left unchanged and -1 is
// returned.
int32_t name_add(fxml_tree *tree, const char *text, int32_t length, const NameKey &key)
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
    if (!make_room(tree))
        return -1;
    int32_t index = tree->namecount++;
    fxml_name &n = tree->names[index];
    n.id = index + 1;
    n.length = length;
    n.text = text;
    n.next = -1;
    index_name(tree, n.id, key);
    return n.id;
}

// Probe chains in a linearly probed table cannot lose single entries, so the whole index is
// cleared and the kept names are inserted again with recomputed keys.
void name_truncate(fxml_tree *tree, int32_t count)
{
    if (count >= tree->namecount)
        return;
    tree->namecount = count;
    std::memset(tree->buckets, 0, sizeof(Slot) * static_cast<size_t>(tree->hashsize));
    for (int32_t i = 0; i < count; ++i) {
        const fxml_name &n = tree->names[i];
        index_name(tree, n.id, name_key(n.text, static_cast<size_t>(n.length)));
    }
}

// Grows only when the array is full. With capacity 1000 and an expected 50000, doubling gives
// 2000, but expected is larger, so the jump is min(50000, 8000, INT32_MAX) = 8000.
bool nodes_reserve(fxml_tree *tree, int64_t expected)
{
    if (tree->nodecount < tree->nodecapacity)
        return true;
    if (tree->nodecapacity > INT32_MAX / 2)
        return false;
    int64_t capacity = tree->nodecapacity ? int64_t{tree->nodecapacity} * 2 : kFirstNodes;
    // Each step copies the whole array: jumping to the expected size saves
    // most of the copies, and bounding the jump bounds a wrong guess.
    if (tree->nodecapacity && expected > capacity)
        capacity = std::min({expected, int64_t{tree->nodecapacity} * 8, int64_t{INT32_MAX}});
    void *grown = vex_realloc(nullptr, tree->nodes, sizeof(fxml_node) * static_cast<size_t>(capacity));
    if (!grown)
        return false;
    tree->nodes = static_cast<fxml_node *>(grown);
    tree->nodecapacity = static_cast<int32_t>(capacity);
    return true;
}

// vsnprintf cuts the text to the buffer and terminates it; a non-empty message is how
// fxml_fileerror tells that an error has been set.
void set_message(fxml_error *error, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    std::vsnprintf(error->message, sizeof error->message, format, args);
    va_end(args);
}

}  // namespace fxml

using namespace fxml;

// Zeroing comes before the version check, so a rejected tree has only null pointers and zero
// counts. The fixed names go into an empty table, so they get ids 1 to 7 in kFixedNames order.
extern "C" int fxml_init(fxml_tree *tree, int version, int flags)
{
    std::memset(tree, 0, sizeof *tree);
    if (version != 0)
        return -1;
    tree->flags = flags;
    tree->buckets = vex_alloc(nullptr, sizeof(Slot) * kFirstSlots);
    tree->names = static_cast<fxml_name *>(vex_alloc(nullptr, sizeof(fxml_name) * kNameStep));
    // On failure, fxml_cleanup releases whatever was allocated and nulls every pointer.
    if (!tree->buckets || !tree->names) {
        fxml_cleanup(tree);
        return -1;
    }
    tree->namecapacity = kNameStep;
    tree->hashsize = kFirstSlots;
    std::memset(tree->buckets, 0, sizeof(Slot) * kFirstSlots);
    for (const char *fixed : kFixedNames) {
        size_t n = std::strlen(fixed);
        name_add(tree, fixed, static_cast<int32_t>(n), name_key(fixed, n));
    }
    return 0;
}

// Besides freeing, this nulls the pointers and zeroes the counts, so later scans fail on_node and
// fxml_str2id returns -1 instead of reading freed arrays.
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

// A negative length means the name is NUL-terminated. An empty name, a tree with no index, or an
// unknown name (name_find giving 0) all yield -1. This only looks a name up and never adds one.
extern "C" int fxml_str2id(fxml_tree *tree, const char *name, int length)
{
    if (!name || length == 0 || !tree->buckets)
        return -1;
    size_t n = length < 0 ? std::strlen(name) : static_cast<size_t>(length);
    if (n == 0 || n > INT32_MAX)
        return -1;
    int32_t id = name_find(tree, name, static_cast<int32_t>(n), name_key(name, n));
    return id ? id : -1;
}

extern "C" int fxml_fileerror(fxml_tree *tree, fxml_error *error)
{
    *error = tree->error;
    return tree->error.message[0] ? -1 : 0;
}
