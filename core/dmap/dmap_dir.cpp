// Directory access of the map through the host's LDAP client. Texts the
// client hands out (DNs, single values) are copied into the map's bounded
// buffers and freed at once; value lists stay the client's until the entry
// that caches them goes.
#include <cstring>

#include "dmap_internal.h"

namespace {

const ldap_client_ops *ops(dmap *map) { return map->client->ops; }

}  // namespace

int dmap_dir_search(dmap *map, const char *base, int scope, const char *filter, char **attrs, void **result)
{
    ldap_client_message *res = nullptr;
    int code = ops(map)->search_st(map->client, base, scope, filter, attrs, 0, &map->timeout, &res);
    *result = res;
    return code;
}

const char *dmap_dir_errtext(dmap *map, int code)
{
    if (map && map->client && ops(map)->err2string) {
        const char *text = ops(map)->err2string(map->client, code);
        if (text)
            return text;
    }
    return "unknown error";
}

int dmap_dir_count(dmap *map, void *result)
{
    int count = 0;
    if (ops(map)->count_entries(map->client, static_cast<ldap_client_message *>(result), &count) != 0 || count < 0)
        return -1;
    return count;
}

void *dmap_dir_first(dmap *map, void *result)
{
    ldap_client_message *entry = nullptr;
    if (!result || ops(map)->first_entry(map->client, static_cast<ldap_client_message *>(result), &entry) != 0)
        return nullptr;
    return entry;
}

void *dmap_dir_next(dmap *map, void *entry)
{
    ldap_client_message *next = nullptr;
    if (!entry || ops(map)->next_entry(map->client, static_cast<ldap_client_message *>(entry), &next) != 0)
        return nullptr;
    return next;
}

int dmap_dir_dn(dmap *map, void *entry, char *out)
{
    char *dn = nullptr;
    if (!entry)
        return -1;
    ops(map)->get_dn(map->client, static_cast<ldap_client_message *>(entry), &dn);
    if (!dn)
        return -1;
    size_t n = std::strlen(dn);
    int len = -1;
    if (n <= DMAP_MAXTEXT) {
        std::memcpy(out, dn, n + 1);
        len = static_cast<int>(n);
    }
    ops(map)->free_text(map->client, dn);
    return len;
}

char **dmap_dir_values(dmap *map, void *entry, const char *attr)
{
    char **values = nullptr;
    if (!entry)
        return nullptr;
    if (ops(map)->get_values(map->client, static_cast<ldap_client_message *>(entry), attr, &values) != 0 && values) {
        ops(map)->free_values(map->client, values);
        return nullptr;
    }
    return values;
}

void dmap_dir_free_values(dmap *map, char **values)
{
    if (values)
        ops(map)->free_values(map->client, values);
}

int dmap_dir_single_value(dmap *map, void *entry, const char *attr, char *out)
{
    out[0] = '\0';
    char **values = dmap_dir_values(map, entry, attr);
    if (!values)
        return -1;
    int len = -1;
    if (values[0]) {
        size_t n = std::strlen(values[0]);
        if (n <= DMAP_MAXTEXT) {
            std::memcpy(out, values[0], n + 1);
            len = static_cast<int>(n);
        }
    }
    dmap_dir_free_values(map, values);
    return len;
}

void dmap_dir_free_result(dmap *map, void *result)
{
    if (result)
        ops(map)->free_result(map->client, static_cast<ldap_client_message *>(result));
}
