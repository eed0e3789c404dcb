// Internal interface of the XML family: the name table shared by the parser
// and the replacement, the node array's growth, and error records.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "vexcore/fxml.h"

namespace fxml {

constexpr int32_t kNameStep = 128;
constexpr int32_t kFirstNodes = 128;

// A name as the index compares it: names of up to kPackedName bytes are
// held zero-padded in the index itself (names never contain a 0 byte), so
// most lookups read one slot and no text.
constexpr size_t kPackedName = 24;
struct NameKey {
    uint64_t words[kPackedName / 8] = {0, 0, 0};
    uint32_t hash = 0;
    bool packed = false;
};

// One slot of the open-addressed name index (tree->buckets): the name's
// hash and id, and the name itself when packed (else zeros, and the entry's
// text is compared). An id of 0 marks an empty slot.
struct Slot {
    uint32_t hash;
    int32_t id;
    uint64_t words[kPackedName / 8];
};

inline uint64_t mix(uint64_t h)
{
    h ^= h >> 32;
    h *= 0xD6E8FEB86659FD93ull;
    h ^= h >> 32;
    return h;
}

inline void hash_packed(NameKey &k, size_t length)
{
    uint64_t h = (k.words[0] * 0xFF51AFD7ED558CCDull) ^ (k.words[1] * 0xC4CEB9FE1A85EC53ull) ^
                 (k.words[2] * 0x9FB21C651E98DF25ull) ^ length;
    k.packed = true;
    k.hash = static_cast<uint32_t>(mix(h));
}

NameKey name_key(const char *text, size_t length);

// Whether a name of `length` bytes with `readable` bytes from its start can
// be packed by whole-word loads.
inline bool packs_in_place(size_t length, size_t readable)
{
    return std::endian::native == std::endian::little && length <= kPackedName && readable >= kPackedName;
}

// The name's bytes zero-padded to kPackedName. REQUIRES: packs_in_place().
inline void pack_in_place(uint64_t (&words)[kPackedName / 8], const char *text, size_t length)
{
    std::memcpy(words, text, kPackedName);
    // Keep the name's bytes: the low ones of each little-endian word.
    auto keep = [](size_t n) { return n >= 8 ? ~0ull : (1ull << (8 * n)) - 1; };
    words[0] &= keep(length);
    words[1] &= length > 8 ? keep(length - 8) : 0;
    words[2] &= length > 16 ? keep(length - 16) : 0;
}

// The same key, for a name with at least kPackedName readable bytes from its
// start: whole-word loads instead of a copy of the name.
inline NameKey name_key_in(const char *text, size_t length, size_t readable)
{
    if (!packs_in_place(length, readable))
        return name_key(text, length);
    NameKey k;
    pack_in_place(k.words, text, length);
    hash_packed(k, length);
    return k;
}

// Id of the name, or 0 when the table does not hold it.
inline int32_t name_find(const fxml_tree *tree, const char *text, int32_t length, const NameKey &key)
{
    const Slot *slots = static_cast<const Slot *>(tree->buckets);
    uint32_t mask = static_cast<uint32_t>(tree->hashsize) - 1;
    for (uint32_t i = key.hash & mask; slots[i].id; i = (i + 1) & mask) {
        const Slot &s = slots[i];
        if (s.hash != key.hash)
            continue;
        if (key.packed) {
            if (s.words[0] == key.words[0] && s.words[1] == key.words[1] && s.words[2] == key.words[2])
                return s.id;
        } else if (s.words[0] == 0) {
            const fxml_name &n = tree->names[s.id - 1];
            if (n.length == length && std::memcmp(n.text, text, static_cast<size_t>(length)) == 0)
                return s.id;
        }
    }
    return 0;
}

// Adds a name the table does not hold yet, its entry pointing at `text`,
// which must stay valid as long as the tree. Returns the new id, or -1 when
// the table cannot grow.
int32_t name_add(fxml_tree *tree, const char *text, int32_t length, const NameKey &key);

// Drops the entries after the first `count`, as when a replacement that
// added names fails.
void name_truncate(fxml_tree *tree, int32_t count);

// Makes room for one more node, growing the array towards `expected` nodes
// when the caller can tell how many will come. false when it cannot grow.
bool nodes_reserve(fxml_tree *tree, int64_t expected = 0);

// Formats a message into an error record; longer messages are cut to fit.
void set_message(fxml_error *error, const char *format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;

inline bool is_type(const fxml_node &node, int type) { return (node.type & FXML_TYPE_MASK) == static_cast<uint32_t>(type); }

}  // namespace fxml

namespace fxml {

// Parses `length` bytes at `text` into the tree, rewriting them.
int parse_in_place(fxml_tree *tree, char *text, size_t length);

// Puts standard input into binary mode where the platform has a text mode.
void stdin_binary();

}  // namespace fxml
