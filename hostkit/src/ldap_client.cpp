// hostkit's host LDAP client: the positions of ldap_client_ops over
// OpenLDAP's libldap. Only the searches receive the handle, yet libldap wants
// its LDAP* for walking entries and reading DNs and values, so results and
// entries are hostkit's own records that lead back to it. Value records share
// struct berval's layout, so lists pass through uncopied.
#include <ldap.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <sys/time.h>

#include "hostkit/hostkit.h"
#include "memory.h"

static_assert(sizeof(ldap_client_value) == sizeof(struct berval), "value record must match berval");
static_assert(offsetof(ldap_client_value, len) == offsetof(struct berval, bv_len), "value length");
static_assert(offsetof(ldap_client_value, data) == offsetof(struct berval, bv_val), "value data");
static_assert(sizeof(((ldap_client_value *)nullptr)->len) == sizeof(ber_len_t), "length width");

// libldap's synchronous calls on one LDAP* from several threads at once
// read each other's answers (now and then a decoding error, -4): every call
// on the handle, those on its results' messages included, takes its lock.
struct hostkit_ldap {
    ldap_client head;  // first: the library reaches the table through it
    LDAP *ld;
    std::mutex mu;
};

namespace {

struct result_record;

// One entry of a result, made when a walk first reaches it and chained to the
// entry before it, so that a second walk hands out the same records.
struct entry_record {
    result_record *result;
    LDAPMessage *msg;
    entry_record *next;
};

// What a search hands out: libldap's message with the client it came from,
// and the entries walked so far; all of it goes with position 36.
struct result_record {
    LDAP *ld;
    std::mutex *mu;  // the client's
    LDAPMessage *msg;
    entry_record *first;
};

LDAP *ld_of(ldap_client *client)
{
    return client ? reinterpret_cast<hostkit_ldap *>(client)->ld : nullptr;
}

result_record *result_of(ldap_client_message *m)
{
    return reinterpret_cast<result_record *>(m);
}

entry_record *entry_of(ldap_client_message *m)
{
    return reinterpret_cast<entry_record *>(m);
}

ldap_client_message *handed_out(void *record)
{
    return static_cast<ldap_client_message *>(record);
}

int search(ldap_client *client, const char *base, int scope, const char *filter, char **attrs, int attrsonly,
           const ldap_client_timeout *limit, ldap_client_message **result)
{
    if (!result)
        return LDAP_PARAM_ERROR;
    *result = nullptr;
    LDAP *ld = ld_of(client);
    if (!ld || !base || !filter)
        return LDAP_PARAM_ERROR;
    timeval tv{};
    timeval *tvp = nullptr;
    if (limit && (limit->seconds > 0 || limit->microseconds > 0)) {
        if (limit->seconds < 0 || limit->microseconds < 0)
            return LDAP_PARAM_ERROR;
        tv.tv_sec = limit->seconds + limit->microseconds / 1000000;
        tv.tv_usec = limit->microseconds % 1000000;
        tvp = &tv;
    }
    // The record comes first: a search whose answer could not be kept would
    // have been asked for nothing.
    std::mutex *mu = &reinterpret_cast<hostkit_ldap *>(client)->mu;
    auto *record = hostkit::mem_new<result_record>(ld, mu, nullptr, nullptr);
    if (!record)
        return LDAP_NO_MEMORY;
    int rc;
    {
        std::lock_guard<std::mutex> lock(*mu);
        rc = ldap_search_ext_s(ld, base, scope, filter, attrs, attrsonly, nullptr, nullptr, tvp, 0, &record->msg);
    }
    if (!record->msg) {
        hostkit::mem_delete(record);
        return rc != LDAP_SUCCESS ? rc : LDAP_OTHER;
    }
    *result = handed_out(record);
    return rc;
}

int search_st(ldap_client *client, const char *base, int scope, const char *filter, char **attrs, int attrsonly,
              const ldap_client_timeout *limit, ldap_client_message **result)
{
    return search(client, base, scope, filter, attrs, attrsonly, limit, result);
}

int search_s(ldap_client *client, const char *base, int scope, const char *filter, char **attrs, int attrsonly,
             ldap_client_message **result)
{
    return search(client, base, scope, filter, attrs, attrsonly, nullptr, result);
}

// The record of libldap's entry `msg`, kept in *slot: the one made by an
// earlier walk, or a new one.
int reach_entry(result_record *result, entry_record **slot, LDAPMessage *msg, ldap_client_message **entry)
{
    if (!*slot) {
        if (!msg)
            return LDAP_NO_RESULTS_RETURNED;
        *slot = hostkit::mem_new<entry_record>(result, msg, nullptr);
        if (!*slot)
            return LDAP_NO_MEMORY;
    }
    *entry = handed_out(*slot);
    return LDAP_SUCCESS;
}

int first_entry(ldap_client_message *from, ldap_client_message **entry)
{
    if (!entry)
        return LDAP_PARAM_ERROR;
    *entry = nullptr;
    result_record *result = result_of(from);
    if (!result || !result->ld || !result->msg)
        return LDAP_PARAM_ERROR;
    LDAPMessage *msg = nullptr;
    if (!result->first) {
        std::lock_guard<std::mutex> lock(*result->mu);
        msg = ldap_first_entry(result->ld, result->msg);
    }
    return reach_entry(result, &result->first, msg, entry);
}

int next_entry(ldap_client_message *from, ldap_client_message **entry)
{
    if (!entry)
        return LDAP_PARAM_ERROR;
    *entry = nullptr;
    entry_record *e = entry_of(from);
    if (!e || !e->result->ld)
        return LDAP_PARAM_ERROR;
    LDAPMessage *msg = nullptr;
    if (!e->next) {
        std::lock_guard<std::mutex> lock(*e->result->mu);
        msg = ldap_next_entry(e->result->ld, e->msg);
    }
    return reach_entry(e->result, &e->next, msg, entry);
}

int get_dn(ldap_client_message *entry, char **dn)
{
    if (!dn)
        return LDAP_PARAM_ERROR;
    *dn = nullptr;
    entry_record *e = entry_of(entry);
    if (!e || !e->result->ld)
        return LDAP_PARAM_ERROR;
    LDAP *ld = e->result->ld;
    std::lock_guard<std::mutex> lock(*e->result->mu);
    *dn = ldap_get_dn(ld, e->msg);
    if (*dn)
        return LDAP_SUCCESS;
    int rc = LDAP_OTHER;
    ldap_get_option(ld, LDAP_OPT_RESULT_CODE, &rc);
    return rc != LDAP_SUCCESS ? rc : LDAP_OTHER;
}

int count_entries(ldap_client_message *from, int *count)
{
    if (!count)
        return LDAP_PARAM_ERROR;
    *count = 0;
    result_record *result = result_of(from);
    if (!result)
        return LDAP_SUCCESS;
    if (!result->ld || !result->msg)
        return LDAP_PARAM_ERROR;
    int n;
    {
        std::lock_guard<std::mutex> lock(*result->mu);
        n = ldap_count_entries(result->ld, result->msg);
    }
    if (n < 0)
        return LDAP_PARAM_ERROR;
    *count = n;
    return LDAP_SUCCESS;
}

int get_values_len(ldap_client_message *entry, const char *attr, ldap_client_value ***values)
{
    if (!values)
        return LDAP_PARAM_ERROR;
    *values = nullptr;
    entry_record *e = entry_of(entry);
    if (!e || !e->result->ld || !attr)
        return LDAP_PARAM_ERROR;
    berval **v;
    {
        std::lock_guard<std::mutex> lock(*e->result->mu);
        v = ldap_get_values_len(e->result->ld, e->msg, attr);
    }
    if (!v)
        return LDAP_NO_SUCH_ATTRIBUTE;
    *values = reinterpret_cast<ldap_client_value **>(v);
    return LDAP_SUCCESS;
}

// Text lists are one allocation: the pointer array, then each value with a
// terminator, so that freeing is one call and values with NUL bytes cannot
// overrun anything (they just read shorter).
int get_values(ldap_client_message *entry, const char *attr, char ***values)
{
    if (!values)
        return LDAP_PARAM_ERROR;
    *values = nullptr;
    ldap_client_value **v = nullptr;
    int rc = get_values_len(entry, attr, &v);
    if (rc != LDAP_SUCCESS)
        return rc;
    size_t n = 0;
    size_t bytes = 0;
    for (; v[n]; ++n)
        bytes += v[n]->len + 1;
    auto *block = static_cast<char **>(hostkit::mem_alloc((n + 1) * sizeof(char *) + bytes));
    if (!block) {
        ber_bvecfree(reinterpret_cast<berval **>(v));
        return LDAP_NO_MEMORY;
    }
    char *text = reinterpret_cast<char *>(block + n + 1);
    for (size_t i = 0; i < n; ++i) {
        block[i] = text;
        if (v[i]->len)
            std::memcpy(text, v[i]->data, v[i]->len);
        text[v[i]->len] = '\0';
        text += v[i]->len + 1;
    }
    block[n] = nullptr;
    ber_bvecfree(reinterpret_cast<berval **>(v));
    *values = block;
    return LDAP_SUCCESS;
}

int free_values(char **values)
{
    hostkit::mem_free(values);
    return LDAP_SUCCESS;
}

int free_values_len(ldap_client_value **values)
{
    if (values)
        ber_bvecfree(reinterpret_cast<berval **>(values));
    return LDAP_SUCCESS;
}

int free_result(ldap_client_message *from)
{
    result_record *result = result_of(from);
    if (!result)
        return LDAP_SUCCESS;
    for (entry_record *e = result->first; e;) {
        entry_record *next = e->next;
        hostkit::mem_delete(e);
        e = next;
    }
    ldap_msgfree(result->msg);
    hostkit::mem_delete(result);
    return LDAP_SUCCESS;
}

int free_text(char *text)
{
    if (text)
        ldap_memfree(text);
    return LDAP_SUCCESS;
}

const char *err2string(int code)
{
    return ldap_err2string(code);
}

const ldap_client_ops g_ops = [] {
    ldap_client_ops ops{};
    ops.search_st = search_st;
    ops.get_dn = get_dn;
    ops.first_entry = first_entry;
    ops.next_entry = next_entry;
    ops.count_entries = count_entries;
    ops.get_values = get_values;
    ops.get_values_len = get_values_len;
    ops.free_values = free_values;
    ops.free_values_len = free_values_len;
    ops.free_result = free_result;
    ops.free_text = free_text;
    ops.err2string = err2string;
    ops.search_s = search_s;
    return ops;
}();

}  // namespace

extern "C" {

const ldap_client_ops *hostkit_ldap_ops(void)
{
    return &g_ops;
}

hostkit_ldap *hostkit_ldap_open(const char *url, const char *binddn, const char *password, const char *ca_file,
                                int *code)
{
    int dummy;
    int &rc = code ? *code : dummy;
    rc = LDAP_PARAM_ERROR;
    if (!url || (binddn && !password))
        return nullptr;
    LDAP *ld = nullptr;
    rc = ldap_initialize(&ld, url);
    if (rc != LDAP_SUCCESS)
        return nullptr;
    int version = LDAP_VERSION3;
    ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
    ldap_set_option(ld, LDAP_OPT_REFERRALS, LDAP_OPT_OFF);
    // Never hang on a dead server while connecting.
    timeval net{10, 0};
    ldap_set_option(ld, LDAP_OPT_NETWORK_TIMEOUT, &net);
    if (ca_file) {
        ldap_set_option(ld, LDAP_OPT_X_TLS_CACERTFILE, ca_file);
        int require = LDAP_OPT_X_TLS_DEMAND;
        ldap_set_option(ld, LDAP_OPT_X_TLS_REQUIRE_CERT, &require);
        // Per-handle TLS options take effect only in a new context.
        int is_server = 0;
        ldap_set_option(ld, LDAP_OPT_X_TLS_NEWCTX, &is_server);
    }
    berval cred{};
    if (password) {
        cred.bv_val = const_cast<char *>(password);
        cred.bv_len = std::strlen(password);
    }
    rc = ldap_sasl_bind_s(ld, binddn ? binddn : "", LDAP_SASL_SIMPLE, &cred, nullptr, nullptr, nullptr);
    if (rc != LDAP_SUCCESS) {
        ldap_unbind_ext_s(ld, nullptr, nullptr);
        return nullptr;
    }
    auto *client = hostkit::mem_new<hostkit_ldap>(ldap_client{&g_ops}, ld);
    if (!client) {
        ldap_unbind_ext_s(ld, nullptr, nullptr);
        rc = LDAP_NO_MEMORY;
        return nullptr;
    }
    return client;
}

ldap_client *hostkit_ldap_client(hostkit_ldap *client)
{
    return client ? &client->head : nullptr;
}

void hostkit_ldap_close(hostkit_ldap *client)
{
    if (!client)
        return;
    ldap_unbind_ext_s(client->ld, nullptr, nullptr);
    hostkit::mem_delete(client);
}

}  // extern "C"
