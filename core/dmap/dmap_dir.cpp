// Directory access of the map: through the pool when the map has one,
// otherwise through the host's LDAP client. Through the pool, entries and
// values live inside the held results and are never freed one by one;
// through the client, texts it hands out (DNs, single values) are copied into
// the map's bounded buffers and freed at once, and value lists stay the
// client's until the entry that caches them goes.
#include <algorithm>
#include <cstring>

#include "dmap_internal.h"
#include "vexcore/lpool.h"

namespace {

const ldap_client_ops *ops(dmap *map) { return map->client->ops; }

lpool_result *pool_result(void *result) { return static_cast<lpool_result *>(result); }

}  // namespace

lpool_actconf dmap_search_conf(dmap *map)
{
    lpool_config config{};
    lpool_getconfig(map->pool, &config, LPOOL_CONFIG_VERSION);
    // The map is the cache: its searches must see the directory as it is.
    config.sconf.cache = 0;
    return config.sconf;
}

int dmap_dir_search(dmap *map, const char *base, int scope, const char *filter, char **attrs, void **result)
{
    if (map->pool) {
        lpool_actconf conf = dmap_search_conf(map);
        lpool_result *res = nullptr;
        lpool_search(map->pool, &res, nullptr, base, scope, filter, attrs, &conf, nullptr, nullptr, nullptr,
                     nullptr);
        *result = res;
        return lpool_result_info(res, nullptr, nullptr, nullptr, nullptr, nullptr);
    }
    ldap_client_message *res = nullptr;
    int code = ops(map)->search_st(map->client, base, scope, filter, attrs, 0, &map->timeout, &res);
    *result = res;
    return code;
}

const char *dmap_dir_errtext(dmap *map, int code)
{
    if (map && !map->pool && map->client && ops(map)->err2string) {
        const char *text = ops(map)->err2string(code);
        if (text)
            return text;
    }
    return lpool_errstr(nullptr, code);
}

void dmap_dir_print_returned(dmap *map, void *print_arg, int threshold, int code)
{
    // The client's own word on each search; the pool logs its operations itself.
    if (!map->pool)
        DMAP_PRINT(map, print_arg, threshold, "  Search returned '%s' (%d)\n", dmap_dir_errtext(map, code), code);
}

int dmap_dir_count(dmap *map, void *result)
{
    int count = 0;
    if (map->pool) {
        int code = lpool_result_info(pool_result(result), nullptr, nullptr, &count, nullptr, nullptr);
        return code == 0 || code == 32 ? count : -1;
    }
    if (ops(map)->count_entries(static_cast<ldap_client_message *>(result), &count) != 0 || count < 0)
        return -1;
    return count;
}

void *dmap_dir_first(dmap *map, void *result)
{
    if (map->pool)
        return lpool_first_entry(pool_result(result));
    ldap_client_message *entry = nullptr;
    if (!result || ops(map)->first_entry(static_cast<ldap_client_message *>(result), &entry) != 0)
        return nullptr;
    return entry;
}

void *dmap_dir_next(dmap *map, void *entry)
{
    if (map->pool)
        return entry ? lpool_next_entry(static_cast<lpool_entry *>(entry)) : nullptr;
    ldap_client_message *next = nullptr;
    if (!entry || ops(map)->next_entry(static_cast<ldap_client_message *>(entry), &next) != 0)
        return nullptr;
    return next;
}

int dmap_dir_dn(dmap *map, void *entry, char *out)
{
    if (!entry)
        return -1;
    if (map->pool) {
        const char *dn = nullptr;
        int len = 0;
        if (lpool_entry_info(entry, &dn, &len, nullptr, nullptr, nullptr) != 0 || !dn || len > DMAP_MAXTEXT)
            return -1;
        std::memcpy(out, dn, size_t(len));
        out[len] = '\0';
        return len;
    }
    char *dn = nullptr;
    ops(map)->get_dn(static_cast<ldap_client_message *>(entry), &dn);
    if (!dn)
        return -1;
    size_t n = std::strlen(dn);
    int len = -1;
    if (n <= DMAP_MAXTEXT) {
        std::memcpy(out, dn, n + 1);
        len = static_cast<int>(n);
    }
    ops(map)->free_text(dn);
    return len;
}

char **dmap_dir_values(dmap *map, void *entry, const char *attr)
{
    if (!entry)
        return nullptr;
    if (map->pool) {
        const char *const *values = nullptr;
        if (lpool_find_attr(entry, attr, &values, nullptr) != 0 || !values || !values[0])
            return nullptr;
        return const_cast<char **>(values);
    }
    char **values = nullptr;
    if (ops(map)->get_values(static_cast<ldap_client_message *>(entry), attr, &values) != 0 && values) {
        ops(map)->free_values(values);
        return nullptr;
    }
    return values;
}

void dmap_dir_free_values(dmap *map, char **values)
{
    if (values && !map->pool)
        ops(map)->free_values(values);
}

int dmap_dir_single_value(dmap *map, void *entry, const char *attr, char *out)
{
    out[0] = '\0';
    if (map->pool) {
        // Index 0: the only value; a value that does not fit (95) is refused.
        int len = 0;
        if (!entry || lpool_copy_value(entry, attr, 0, out, DMAP_TEXT_ROOM, &len) != 0) {
            out[0] = '\0';
            return -1;
        }
        return len;
    }
    return std::max(dmap_dir_first_value(map, entry, attr, out), -1);
}

int dmap_dir_first_value(dmap *map, void *entry, const char *attr, char *out)
{
    out[0] = '\0';
    char **values = dmap_dir_values(map, entry, attr);
    int len = -1;
    if (values && values[0]) {
        size_t n = std::strlen(values[0]);
        len = DMAP_VALUE_TOO_LONG;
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
    if (!result)
        return;
    if (map->pool)
        lpool_result_release(map->pool, pool_result(result));
    else
        ops(map)->free_result(static_cast<ldap_client_message *>(result));
}
