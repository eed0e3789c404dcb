// The keys under which administrators are recorded in a domain entry's
// table. A text that would not fit is refused whole: a cut DN may name its
// parent, a cut identifier another user.
#include <cstring>
#include <string_view>

#include "duser_internal.h"

namespace {

constexpr std::string_view kDnPrefix = "DUSER_ADMIN_DN|";
constexpr std::string_view kIdPrefix = "DUSER_ADMIN_ID|";

bool has_nul(const char *text, size_t len) { return std::memchr(text, '\0', len) != nullptr; }

// Builds a key from pieces; -1 when they would not fit DUSER_MAXKEY.
class key_builder {
public:
    explicit key_builder(char *out) : out_(out) {}
    key_builder &put(std::string_view piece)
    {
        if (len_ < 0 || piece.size() > size_t(DUSER_MAXKEY - len_)) {
            len_ = -1;
            return *this;
        }
        std::memcpy(out_ + len_, piece.data(), piece.size());
        len_ += static_cast<int>(piece.size());
        return *this;
    }
    int finish()
    {
        if (len_ >= 0)
            out_[len_] = '\0';
        return len_;
    }

private:
    char *out_;
    int len_ = 0;
};

}  // namespace

int duser_dn_key(const char *dn, size_t dnlen, char *key)
{
    if (!dn || dnlen > size_t(DMAP_MAXTEXT) || has_nul(dn, dnlen))
        return -1;
    char canonical[DMAP_TEXT_ROOM];
    int len = dmap_canonicalize_dn(dn, static_cast<int>(dnlen), canonical);
    return key_builder(key).put(kDnPrefix).put({canonical, size_t(len)}).finish();
}

int duser_id_key(const char *id, size_t idlen, const char *domain, int domain_len, char *key)
{
    if (!id || idlen > size_t(DUSER_MAXKEY) || has_nul(id, idlen))
        return -1;
    key_builder b(key);
    b.put(kIdPrefix).put({id, idlen});
    if (domain)
        b.put("@").put({domain, size_t(domain_len)});
    return b.finish();
}

bool duser_record(dmap_entry *entry, const char *key, int len, void *print_arg)
{
    void *none = nullptr;
    int rc = dmap_access_user_info(entry, key, len, DMAP_ADD, &none, print_arg);
    return rc == DMAP_TABLE_DONE || rc == DMAP_TABLE_EXISTS;
}
