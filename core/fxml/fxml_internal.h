// Internal interface of the XML family: the name table shared by the parser
// and the replacement, the node array's growth, and error records.
#pragma once

#include <cstddef>
#include <cstdint>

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
NameKey name_key(const char *text, size_t length);

// Id of the name, or 0 when the table does not hold it.
int32_t name_find(const fxml_tree *tree, const char *text, int32_t length, const NameKey &key);

// Adds a name the table does not hold yet, its entry pointing at `text`,
// which must stay valid as long as the tree. Returns the new id, or -1 when
// the table cannot grow.
int32_t name_add(fxml_tree *tree, const char *text, int32_t length, const NameKey &key);

// Drops the entries after the first `count`, as when a replacement that
// added names fails.
void name_truncate(fxml_tree *tree, int32_t count);

// Makes room for one more node. false when the array cannot grow.
bool nodes_reserve(fxml_tree *tree);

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
