// Directory access of a mapping: through the pool when the parameters name
// one (synchronously, or with the request resuming on the dispatcher), else
// through the host's LDAP client. Through the pool, entries, DNs and values
// live inside the held result; through the client, DN texts and value
// lists are the client's and go back to it as soon as they have been read.
#include <cstring>

#include "certmap_internal.h"
#include "vexcore/lpool.h"

namespace {

ldap_client *client(certmap_request *req) { return req->params.ldap_pool; }
const ldap_client_ops *ops(certmap_request *req) { return req->params.ldap_pool->ops; }
lpool_result *pool_result(certmap_request *req) { return static_cast<lpool_result *>(req->result); }

// The pool's completion: the next step may start another operation, so it
// is scheduled on the dispatcher rather than run inside this one.
void on_pool_done(void *arg)
{
    auto *req = static_cast<certmap_request *>(arg);
    if (req->params.glue->schedule(req->params.disp, certmap_resume, req) != 0)
        certmap_resume(req);
}

// The client's values of attr: with their lengths where the client gives
// them, else as its terminated texts. Nothing is held on failure.
int read_client_values(certmap_request *req, void *entry, const char *attr, certmap_values *out)
{
    auto *message = static_cast<ldap_client_message *>(entry);
    const ldap_client_ops *o = ops(req);
    int code = o->get_values_len && o->free_values_len
                   ? o->get_values_len(message, attr, &out->client_values)
                   : o->get_values(message, attr, &out->client_texts);
    if (code != 0)
        certmap_dir_free_values(req, out);
    return code;
}

// Value i of a list read through the client; false past its end.
bool client_value(const certmap_values *list, int i, const char **data, size_t *len)
{
    if (list->client_values) {
        if (!list->client_values[i])
            return false;
        *data = list->client_values[i]->data;
        *len = list->client_values[i]->len;
        return true;
    }
    if (!list->client_texts || !list->client_texts[i])
        return false;
    *data = list->client_texts[i];
    *len = std::strlen(*data);
    return true;
}

}  // namespace

bool certmap_dir_search(certmap_request *req, const char *base, int scope, const char *filter)
{
    req->search_base = base;
    req->search_filter = filter;
    req->result = nullptr;
    req->code = 0;
    if (req->params.lpool) {
        auto **cell = reinterpret_cast<lpool_result **>(&req->result);
        if (req->async) {
            // The pool calls back also when the search cannot start (with no
            // result, which reads as 90): the request always resumes.
            lpool_search(req->params.lpool, cell, nullptr, base, scope, filter, req->attrs, nullptr,
                         req->params.memcx, req->params.disp, on_pool_done, req);
            return false;
        }
        lpool_search(req->params.lpool, cell, nullptr, base, scope, filter, req->attrs, nullptr, req->params.memcx,
                     nullptr, nullptr, nullptr);
        return true;
    }
    ldap_client_message *result = nullptr;
    req->code = ops(req)->search_s(client(req), base, scope, filter, const_cast<char **>(req->attrs), 0, &result);
    req->result = result;
    return true;
}

certmap_search certmap_dir_read(certmap_request *req)
{
    certmap_search s{};
    if (req->params.lpool) {
        lpool_entry *first = nullptr;
        s.code = lpool_result_info(pool_result(req), &s.text, &first, &s.count, nullptr, nullptr);
        s.first = first;
        if (!s.text)
            s.text = lpool_errstr(nullptr, s.code);
        return s;
    }
    s.code = req->code;
    s.text = ops(req)->err2string ? ops(req)->err2string(s.code) : nullptr;
    if (!s.text)
        s.text = "";
    auto *result = static_cast<ldap_client_message *>(req->result);
    if (result) {
        if (ops(req)->count_entries(result, &s.count) != 0 || s.count < 0)
            s.count = 0;
        ldap_client_message *first = nullptr;
        if (s.count > 0 && ops(req)->first_entry(result, &first) == 0)
            s.first = first;
    }
    return s;
}

int certmap_dir_dn(certmap_request *req, void *entry, const char **dn, size_t *dn_len)
{
    *dn = nullptr;
    *dn_len = 0;
    if (req->params.lpool) {
        int len = 0;
        if (lpool_entry_info(entry, dn, &len, nullptr, nullptr, nullptr) != 0 || !*dn)
            return 1;
        *dn_len = static_cast<size_t>(len);
        return 0;
    }
    char *text = nullptr;
    int code = entry ? ops(req)->get_dn(static_cast<ldap_client_message *>(entry), &text) : 1;
    if (!text)
        return code ? code : 1;
    *dn = text;
    *dn_len = std::strlen(text);
    return 0;
}

void certmap_dir_free_dn(certmap_request *req, const char *dn)
{
    if (dn && !req->params.lpool)
        ops(req)->free_text(const_cast<char *>(dn));
}

const char *certmap_dir_errtext(certmap_request *req, int code)
{
    if (!req->params.lpool && ops(req)->err2string) {
        if (const char *text = ops(req)->err2string(code))
            return text;
    }
    return lpool_errstr(nullptr, code);
}

int certmap_dir_values(certmap_request *req, void *entry, const char *attr, certmap_values *out)
{
    *out = certmap_values{};
    if (req->params.lpool) {
        const char *const *values = nullptr;
        const uint32_t *lens = nullptr;
        if (lpool_find_attr(entry, attr, &values, &lens) == 0 && values) {
            int n = 0;
            while (values[n])
                ++n;
            out->count = n;
            for (int i = 0; i < n && i < 2; ++i) {
                out->values[i] = values[i];
                out->lens[i] = lens ? lens[i] : std::strlen(values[i]);
            }
        }
        return 0;
    }
    // With their lengths where possible: a value holding a NUL must be seen
    // whole, not as the identifier before it.
    int code = read_client_values(req, entry, attr, out);
    if (code != 0)
        return code;
    const char *data = nullptr;
    size_t len = 0;
    for (; client_value(out, out->count, &data, &len); ++out->count) {
        if (out->count < 2) {
            out->values[out->count] = data;
            out->lens[out->count] = len;
        }
    }
    return 0;
}

void certmap_dir_free_values(certmap_request *req, certmap_values *values)
{
    if (values->client_values)
        ops(req)->free_values_len(values->client_values);
    if (values->client_texts)
        ops(req)->free_values(values->client_texts);
    *values = certmap_values{};
}

bool certmap_dir_has_cert(certmap_request *req, void *entry)
{
    const certmap_cert *cert = req->cert;
    if (!cert || !cert->der)
        return false;
    auto same = [cert](const void *data, size_t len) {
        return data && len == cert->der_len && std::memcmp(data, cert->der, len) == 0;
    };
    const char *attr = req->params.certattr;
    if (req->params.lpool) {
        const char *const *values = nullptr;
        const uint32_t *lens = nullptr;
        if (lpool_find_attr(entry, attr, &values, &lens) != 0 || !values || !lens)
            return false;
        for (int i = 0; values[i]; ++i)
            if (same(values[i], lens[i]))
                return true;
        return false;
    }
    // A client without lengths gives texts cut at the certificate's first
    // NUL, which then simply do not match.
    certmap_values list{};
    read_client_values(req, entry, attr, &list);
    bool found = false;
    const char *data = nullptr;
    size_t len = 0;
    for (int i = 0; !found && client_value(&list, i, &data, &len); ++i)
        found = same(data, len);
    certmap_dir_free_values(req, &list);
    return found;
}

void certmap_dir_release(certmap_request *req)
{
    if (!req->result)
        return;
    if (req->params.lpool)
        lpool_result_release(req->params.lpool, pool_result(req));
    else
        ops(req)->free_result(static_cast<ldap_client_message *>(req->result));
    req->result = nullptr;
}
