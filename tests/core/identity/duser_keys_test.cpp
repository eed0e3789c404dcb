// The keys administrators are recorded under: canonical DNs, identifiers
// with or without their domain, and the texts refused rather than cut.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "identity/duser_internal.h"

namespace {

// One row of a key table: the text, a domain that only identifier rows use, and the expected key,
// where a null key means the text must be refused.
struct KeyCase {
    const char *what;
    std::string text;
    const char *domain;  // identifiers only; null: used as given
    const char *key;     // null: refused
};

// Builds the key in a stack buffer of DMAP_TEXT_ROOM and maps a negative length to "<refused>", so
// a refusal and a real key compare as plain strings.
std::string dn_key(const std::string &dn)
{
    char key[DMAP_TEXT_ROOM];
    int len = duser_dn_key(dn.data(), dn.size(), key);
    return len < 0 ? "<refused>" : std::string(key, size_t(len));
}

std::string id_key(const std::string &id, const char *domain)
{
    char key[DMAP_TEXT_ROOM];
    // A null domain is passed with length 0, so the identifier is keyed exactly as given.
    int len = duser_id_key(id.data(), id.size(), domain, domain ? int(std::strlen(domain)) : 0, key);
    return len < 0 ? "<refused>" : std::string(key, size_t(len));
}

TEST(DuserKeys, DnKeysHoldTheCanonicalDn)
{
    const std::string prefix = "DUSER_ADMIN_DN|";
    // The prefix is 15 characters, so this DN of 1009 x's makes a key of exactly 1024 characters,
    // and one more character at 1025 is refused.
    const std::string room(1024 - prefix.size(), 'x');  // a DN whose key just fits
    // A blank-padded DN over 1024 characters is refused even though trimming would shorten it, and
    // a DN of exactly 1024 is refused because the prefix pushes its key past the room.
    const KeyCase cases[] = {
        {"plain", "uid=ann,o=abc.def", nullptr, "DUSER_ADMIN_DN|uid=ann,o=abc.def"},
        {"spaces and brackets", " <uid = Ann ,  o=abc.def> ", nullptr, "DUSER_ADMIN_DN|uid=Ann,o=abc.def"},
        {"empty", "", nullptr, "DUSER_ADMIN_DN|"},
        {"a NUL inside", std::string("uid=ann\0,o=x", 12), nullptr, nullptr},
        {"over 1024 characters, even if blanks", "uid=ann" + std::string(1020, ' '), nullptr, nullptr},
        {"1024 characters whose key is longer", std::string(1024, 'a'), nullptr, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(dn_key(c.text), c.key ? c.key : "<refused>");
    }
    EXPECT_EQ(dn_key(room), prefix + room);
    EXPECT_EQ(dn_key(room + "y"), "<refused>");
}

TEST(DuserKeys, IdKeysTakeTheDomainWhenGivenOne)
{
    const std::string prefix = "DUSER_ADMIN_ID|";
    const KeyCase cases[] = {
        {"with its domain", "ann", "abc.def", "DUSER_ADMIN_ID|ann@abc.def"},
        {"as given", "ann@xyz.def", nullptr, "DUSER_ADMIN_ID|ann@xyz.def"},
        {"a NUL inside", std::string("ann\0@x", 6), nullptr, nullptr},
        {"a NUL at the end", std::string("ann\0", 4), "abc.def", nullptr},
        {"too long with its domain", std::string(1010, 'a'), "abc.def", nullptr},
        {"over 1024 characters", std::string(1025, 'a'), nullptr, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(id_key(c.text, c.domain), c.key ? c.key : "<refused>");
    }
    // 15 prefix characters plus 8 for "@abc.def" leave 1001 for the identifier, so the key is
    // exactly 1024 characters and one more 'a' is refused.
    const std::string room(1024 - prefix.size() - 8, 'a');
    EXPECT_EQ(id_key(room, "abc.def"), prefix + room + "@abc.def");
    EXPECT_EQ(id_key(room + "a", "abc.def"), "<refused>");
}

}  // namespace
