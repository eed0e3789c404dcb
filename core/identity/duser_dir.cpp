// The directory reads of administrator recognition: searches for the
// identifier and member attributes through the pool (synchronously, or on a
// dispatcher) or through the host's client, and value lists read with their
// lengths.
#include <cstring>

#include "duser_internal.h"
#include "vexcore/lpool.h"

bool duser_dir_search(dmap *map, const char *base, int scope, const char *filter, const async_glue *glue,
                      GDisp *disp, async_glue_fn done, void *arg, void **result, int *code)
{
    const dmap_params *p = map->params;
    char *attrs[3] = {const_cast<char *>(p->uid_attr), const_cast<char *>(p->member_attr), nullptr};
    if (!glue) {
        *code = dmap_dir_search(map, base, scope, filter, attrs, result);
        return true;
    }
    lpool_actconf conf = dmap_search_conf(map);
    *result = nullptr;
    // The pool calls back also when the search could not start (with no
    // result, which reads as 90), so the request always resumes.
    lpool_search(map->pool, reinterpret_cast<lpool_result **>(result), nullptr, base, scope, filter, attrs, &conf,
                 nullptr, disp, done, arg);
    return false;
}

int duser_dir_code(void *result)
{
    return lpool_result_info(static_cast<lpool_result *>(result), nullptr, nullptr, nullptr, nullptr, nullptr);
}

void duser_dir_print_returned(dmap *map, void *print_arg, void *result, int code)
{
    if (!map->print_fn || map->debug_level.load(std::memory_order_relaxed) <= 1)
        return;
    const char *text = nullptr;
    if (map->pool && code != 0)
        lpool_result_info(static_cast<lpool_result *>(result), &text, nullptr, nullptr, nullptr, nullptr);
    if (!text)
        text = dmap_dir_errtext(map, code);
    map->print_fn(print_arg, "  Search returned '%s' (%d)\n", text, code);
}

bool duser_transient(int code)
{
    // Negative: the client's own failures; 81 and up: the pool's and the
    // client API's local codes; 3, 51, 52: a server out of time or busy.
    return code < 0 || code >= 81 || code == 3 || code == 51 || code == 52;
}

void duser_dir_values(dmap *map, void *dir_entry, const char *attr, duser_values *out)
{
    *out = duser_values{};
    if (!dir_entry || !attr || !attr[0])
        return;
    if (map->pool) {
        const char *const *values = nullptr;
        const uint32_t *lengths = nullptr;
        if (lpool_find_attr(dir_entry, attr, &values, &lengths) == 0) {
            out->pool_values = values;
            out->pool_lengths = lengths;
        }
        return;
    }
    const ldap_client_ops *ops = map->client->ops;
    auto *entry = static_cast<ldap_client_message *>(dir_entry);
    // With lengths where the client gives them, so that a value holding a
    // NUL is refused rather than read as the text before it.
    if (ops->get_values_len) {
        ldap_client_value **values = nullptr;
        if (ops->get_values_len(entry, attr, &values) != 0 && values) {
            ops->free_values_len(values);
            values = nullptr;
        }
        out->client_values = values;
        return;
    }
    char **texts = nullptr;
    if (ops->get_values(entry, attr, &texts) != 0 && texts) {
        ops->free_values(texts);
        texts = nullptr;
    }
    out->client_texts = texts;
}

bool duser_value_at(const duser_values *values, int i, const char **text, size_t *len)
{
    if (values->pool_values) {
        if (!values->pool_values[i])
            return false;
        *text = values->pool_values[i];
        *len = values->pool_lengths ? values->pool_lengths[i] : std::strlen(*text);
        return true;
    }
    if (values->client_values) {
        const ldap_client_value *v = values->client_values[i];
        if (!v)
            return false;
        *text = v->data ? v->data : "";
        *len = v->data ? v->len : 0;
        return true;
    }
    if (values->client_texts && values->client_texts[i]) {
        *text = values->client_texts[i];
        *len = std::strlen(*text);
        return true;
    }
    return false;
}

void duser_dir_free_values(dmap *map, duser_values *values)
{
    if (!map->pool) {
        if (values->client_values)
            map->client->ops->free_values_len(values->client_values);
        if (values->client_texts)
            map->client->ops->free_values(values->client_texts);
    }
    *values = duser_values{};
}
