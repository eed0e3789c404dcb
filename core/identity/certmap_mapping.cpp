// Mapping one certificate to its user: the request, its steps and its end.
//
// The mapping is a small state machine over its request (CERTMAP_STEP_): up
// to three searches for the subject's entry (by the attribute that holds the
// whole subject, at the DN built from the subject, by the filter built from
// it), then optionally the lookup of the entry's domain. Run synchronously
// it goes from start to end in one call; run through the pool with a
// dispatcher, each search and lookup ends the call and the request resumes
// on the dispatcher at the state it left. The request then lives in a block
// of the glue, and its end is signalled through the glue (slot 10), which
// runs the caller's callback.
#include <cstdio>
#include <cstring>

#include "certmap_internal.h"
#include "vex_assert.h"
#include "vex_log.h"
#include "vex_memory.h"
#include "vexcore/ascii.h"
#include "vexcore/dmap.h"
#include "vexcore/lpool.h"

namespace {

constexpr const char *kDefaultFilter = "(objectclass=*)";
constexpr const char *kDefaultUidAttr = "uid";
constexpr const char *kDefaultCertAttr = "userCertificate;binary";

enum class outcome { pending, mapped, failed };
enum class evaluated { error, none, entry };

// Handshake between a domain lookup and its callback: whichever of the two
// comes second resumes the request.
enum { LOOKUP_CALLING = 0, LOOKUP_RETURNED = 1, LOOKUP_CALLED_BACK = 2 };

unsigned char ascii_lower(char c) { return ascii_convert_to_lowercase[static_cast<unsigned char>(c)]; }

bool same_text(const char *a, const char *b)
{
    for (;; ++a, ++b) {
        unsigned char x = ascii_lower(*a);
        if (x != ascii_lower(*b))
            return false;
        if (!x)
            return true;
    }
}

logcx *log_of(const certmap_request *req) { return req->params.log; }

// The identifier is the caller's once handed out, and certmap_freeuid gives
// it back through the mapper's context: it is taken from that one, whatever
// context the call's own parameters name.
memcx *uid_cx(const certmap_request *req) { return req->me->params.memcx; }

// Codes that tell a directory outage from a certificate that maps to nobody.
// Out of memory (90) is no such code here: it is recorded only for a
// certificate that could not be duplicated, where the mapping starts.
void record_error(certmap_request *req, int code)
{
    if (req->out_error && (code == CERTMAP_ETIMELIMIT || code == CERTMAP_EBUSY || code == CERTMAP_ESERVERDOWN ||
                           code == CERTMAP_ETIMEOUT || code == CERTMAP_ECONNECT))
        *req->out_error = code;
}

// Room from the work area, or null.
char *work_take(certmap_request *req, size_t n)
{
    if (n > req->work_room)
        return nullptr;
    char *p = req->work_free;
    req->work_free += n;
    req->work_room -= n;
    return p;
}

const char *work_copy(certmap_request *req, const char *text)
{
    if (!text)
        return nullptr;
    size_t n = std::strlen(text) + 1;
    char *p = work_take(req, n);
    if (p)
        std::memcpy(p, text, n);
    return p;
}

// ---- reading a search result ----

void search_failed(certmap_request *req, const char *text, int number)
{
    vex_log(log_of(req), LOGCX_ERR, "Certmap search fail subject '%s' basedn '%s' filter '%s' error: %s (%d)\n",
            req->subject, req->search_base, req->search_filter, text, number);
}

// The identifier and, after it, the entry's DN, into a buffer of the call's
// memory context.
bool keep_uid(certmap_request *req, const char *dn, size_t dn_len, const char *attr, const char *uid, size_t uid_len)
{
    char *buf = static_cast<char *>(vex_alloc(uid_cx(req), uid_len + dn_len + 2));
    if (!buf) {
        vex_log(log_of(req), LOGCX_ERR, "Certmap entry '%.*s' attribute '%s' value too long: '%.*s'\n",
                static_cast<int>(dn_len), dn, attr, static_cast<int>(uid_len), uid);
        return false;
    }
    std::memcpy(buf, uid, uid_len);
    buf[uid_len] = '\0';
    std::memcpy(buf + uid_len + 1, dn, dn_len);
    buf[uid_len + 1 + dn_len] = '\0';
    vex_free(uid_cx(req), req->uid);
    req->uid = buf;
    req->uid_len = uid_len;
    req->dn_pos = uid_len + 1;
    req->dn_len = dn_len;
    return true;
}

// The entry's single identifier; false with a message when it has none, or
// one that could only be used cut or empty.
bool read_uid(certmap_request *req, void *entry, const char *dn, size_t dn_len)
{
    const char *attr = req->params.uidattr;
    const int dnl = static_cast<int>(dn_len);
    certmap_values v{};
    int code = certmap_dir_values(req, entry, attr, &v);
    if (code != 0) {
        vex_log(log_of(req), LOGCX_ERR, "Certmap entry '%.*s' failed to get uid: %s (%d)\n", dnl, dn,
                certmap_dir_errtext(req, code), code);
        return false;
    }
    bool ok = false;
    if (v.count == 0 || !v.values[0] || v.lens[0] == 0) {
        vex_log(log_of(req), LOGCX_ERR, "Certmap entry '%.*s' empty uid\n", dnl, dn);
    } else if (v.count > 1) {
        vex_log(log_of(req), LOGCX_ERR,
                "Certmap entry '%.*s': multiple values of '%s' not permitted (values: '%.*s' '%.*s' ...)\n", dnl, dn,
                attr, static_cast<int>(v.lens[0]), v.values[0], static_cast<int>(v.lens[1]), v.values[1]);
    } else if (std::memchr(v.values[0], '\0', v.lens[0])) {
        // Cut at its NUL it would name another user.
        vex_log(log_of(req), LOGCX_ERR, "Certmap entry '%.*s' uid holds a NUL byte\n", dnl, dn);
    } else {
        ok = keep_uid(req, dn, dn_len, attr, v.values[0], v.lens[0]);
    }
    certmap_dir_free_values(req, &v);
    return ok;
}

evaluated evaluate_entry(certmap_request *req, void *entry)
{
    const char *dn = nullptr;
    size_t dn_len = 0;
    int code = certmap_dir_dn(req, entry, &dn, &dn_len);
    if (code != 0) {
        vex_log(log_of(req), LOGCX_ERR, "Certmap search basedn '%s' filter '%s' DN lookup error: %s (%d)\n",
                req->search_base, req->search_filter, certmap_dir_errtext(req, code), code);
        return evaluated::error;
    }
    bool ok = true;
    if (req->map && req->map->verifycert && !certmap_dir_has_cert(req, entry)) {
        vex_log(log_of(req), LOGCX_ERR, "Client certificate '%s' does not match '%s' attribute of '%.*s'\n",
                req->subject, req->params.certattr, static_cast<int>(dn_len), dn);
        ok = false;
    }
    if (ok)
        ok = read_uid(req, entry, dn, dn_len);
    certmap_dir_free_dn(req, dn);
    return ok ? evaluated::entry : evaluated::error;
}

// What the search just finished found. `base_scope`: a base that does not
// exist (32) is no entry, not a failure.
evaluated evaluate(certmap_request *req, bool base_scope)
{
    certmap_search s = certmap_dir_read(req);
    evaluated result;
    if (s.code != 0 && !(base_scope && s.code == 32)) {
        if (s.count > 1) {
            search_failed(req, "Too many entries", s.count);
        } else {
            record_error(req, s.code);
            search_failed(req, s.text, s.code);
        }
        result = evaluated::error;
    } else if (s.code != 0 || s.count == 0) {
        result = evaluated::none;
    } else if (s.count > 1) {
        search_failed(req, "Too many entries", s.count);
        result = evaluated::error;
    } else {
        result = evaluate_entry(req, s.first);
    }
    certmap_dir_release(req);
    return result;
}

// ---- the steps ----

bool start_attr_search(certmap_request *req, bool *fits)
{
    const char *attr = req->map->cmapldapattr;
    size_t room = req->work_room;
    char *filter = req->work_free;
    int n = std::snprintf(filter, room, "(%s=", attr);
    long escaped = -1;
    if (n > 0 && size_t(n) < room)
        escaped = certmap_escape_filter(req->subject, req->subject_len, filter + n, room - size_t(n));
    if (escaped < 0 || size_t(n) + size_t(escaped) + 2 > room) {
        vex_log(log_of(req), LOGCX_ERR, "Certmap length exceeded attribute '%s' subject '%s'\n", attr,
                req->subject);
        *fits = false;
        return true;
    }
    size_t len = size_t(n) + size_t(escaped);
    filter[len++] = ')';
    filter[len++] = '\0';
    work_take(req, len);
    *fits = true;
    req->state = CERTMAP_STEP_ATTR_FOUND;
    return certmap_dir_search(req, req->params.basedn, LPOOL_SCOPE_SUBTREE, filter);
}

// The base of the base-scope search; false to skip that search.
bool dn_search_base(certmap_request *req)
{
    const certmap_map *map = req->map;
    if (!map || !map->dncomps) {
        req->base = req->subject;
        return true;
    }
    if (!map->dncomps[0])
        return false;
    long n = certmap_build(req->subject, map->dncomps, certmap_form::dn, req->work_free, req->work_room);
    if (n < 0) {
        vex_log(log_of(req), LOGCX_WARNING, "Certificate subject '%s' could not make DN from components '%s'\n",
                req->subject, map->dncomps);
        return false;
    }
    req->base = work_take(req, size_t(n) + 1);
    return true;
}

void on_domain_located(void *arg)
{
    auto *req = static_cast<certmap_request *>(arg);
    if (req->lookup_phase.exchange(LOOKUP_CALLED_BACK) == LOOKUP_RETURNED &&
        req->params.glue->schedule(req->params.disp, certmap_resume, req) != 0)
        certmap_resume(req);
}

// Starts the domain lookup of the user's entry; false when it runs on.
bool locate_domain(certmap_request *req)
{
    dmap *map = req->params.domain_map;
    const char *dn = req->uid + req->dn_pos;
    const int len = static_cast<int>(req->dn_len);
    if (!req->async) {
        dmap_locate_basedn(map, dn, len, &req->domain, req->params.dmap_print_arg, nullptr, nullptr, nullptr,
                           &req->dmap_status);
        return true;
    }
    req->lookup_phase.store(LOOKUP_CALLING);
    int rc = dmap_locate_basedn(map, dn, len, &req->domain, req->params.dmap_print_arg, req->params.disp,
                                on_domain_located, req, &req->dmap_status);
    // Answered here: the callback already ran, inside the call.
    if (rc != DMAP_PENDING)
        return true;
    // Running on: the callback resumes the request, unless it came first.
    return req->lookup_phase.exchange(LOOKUP_RETURNED) == LOOKUP_CALLED_BACK;
}

// Appends "@domain" unless the user's domain is the default one.
bool add_domain(certmap_request *req)
{
    if (req->dmap_status != 0) {
        record_error(req, req->dmap_status);
        vex_log(log_of(req), LOGCX_ERR, "Could not locate domain for user at base DN '%s': %d\n",
                req->uid + req->dn_pos, req->dmap_status);
        return false;
    }
    int name_len = 0;
    const char *name = req->domain ? dmap_get_domain_name(req->domain, &name_len) : nullptr;
    if (!name || (req->params.default_domain && same_text(name, req->params.default_domain)))
        return true;
    size_t n = req->uid_len;
    char **values = nullptr;
    if (dmap_get_values(req->domain, req->params.uid_separator_attr, &values, DMAP_DOMAIN_NODE,
                        req->params.dmap_print_arg) == 0 &&
        values && values[0] && values[0][0]) {
        const char separator = values[0][0];
        for (size_t i = req->uid_len; i-- > 0;) {
            if (req->uid[i] == separator) {
                n = i;
                break;
            }
        }
    }
    const size_t size = n + size_t(name_len) + 2;
    auto *grown = static_cast<char *>(vex_realloc(uid_cx(req), req->uid, size));
    if (!grown) {
        vex_log(log_of(req), LOGCX_ERR, "Certmap uid too long '%.*s@%s'\n", static_cast<int>(req->uid_len), req->uid,
                name);
        return false;
    }
    grown[n] = '@';
    std::memcpy(grown + n + 1, name, size_t(name_len) + 1);
    req->uid = grown;
    req->uid_len = n + 1 + size_t(name_len);
    return true;
}

outcome run(certmap_request *req)
{
    for (;;) {
        switch (req->state) {
        case CERTMAP_STEP_START: {
            if (!req->map || !req->map->cmapldapattr) {
                req->state = CERTMAP_STEP_DN_SEARCH;
                continue;
            }
            bool fits = false;
            bool done = start_attr_search(req, &fits);
            if (!fits)
                return outcome::failed;
            if (!done)
                return outcome::pending;
            continue;
        }
        case CERTMAP_STEP_ATTR_FOUND:
        case CERTMAP_STEP_DN_FOUND:
        case CERTMAP_STEP_FILTER_FOUND: {
            const int step = req->state;
            evaluated e = evaluate(req, step == CERTMAP_STEP_DN_FOUND);
            if (e == evaluated::error)
                return outcome::failed;
            if (e == evaluated::entry) {
                req->state = CERTMAP_STEP_ENTRY;
                continue;
            }
            if (step == CERTMAP_STEP_FILTER_FOUND) {
                vex_log(log_of(req), LOGCX_ERR, "Certificate subject '%s' not mapped\n", req->subject);
                return outcome::failed;
            }
            req->state = step == CERTMAP_STEP_ATTR_FOUND ? CERTMAP_STEP_DN_SEARCH : CERTMAP_STEP_FILTER_SEARCH;
            continue;
        }
        case CERTMAP_STEP_DN_SEARCH:
            if (!dn_search_base(req)) {
                req->state = CERTMAP_STEP_FILTER_SEARCH;
                continue;
            }
            req->state = CERTMAP_STEP_DN_FOUND;
            if (!certmap_dir_search(req, req->base, LPOOL_SCOPE_BASE, req->filter))
                return outcome::pending;
            continue;
        case CERTMAP_STEP_FILTER_SEARCH:
            if (req->filter == kDefaultFilter) {
                vex_log(log_of(req), LOGCX_ERR, "Certificate subject '%s' not mapped\n", req->subject);
                return outcome::failed;
            }
            req->state = CERTMAP_STEP_FILTER_FOUND;
            if (!certmap_dir_search(req, req->params.basedn, LPOOL_SCOPE_SUBTREE, req->filter))
                return outcome::pending;
            continue;
        case CERTMAP_STEP_ENTRY:
            if (!req->params.domain_map || !req->params.uid_separator_attr)
                return outcome::mapped;
            req->state = CERTMAP_STEP_DOMAIN_FOUND;
            if (!locate_domain(req))
                return outcome::pending;
            continue;
        case CERTMAP_STEP_DOMAIN_FOUND:
            return add_domain(req) ? outcome::mapped : outcome::failed;
        default:
            return outcome::failed;
        }
    }
}

// ---- the end ----

void clean_up(certmap_request *req)
{
    if (req->cleaned)
        return;
    req->cleaned = true;
    if (req->cert_owned && req->cert && req->params.cert_destroy)
        req->params.cert_destroy(req->cert);
    req->cert = nullptr;
    vex_free(uid_cx(req), req->uid);
    req->uid = nullptr;
    certmap_dir_release(req);
    if (req->domain)
        dmap_release_domain(req->domain, req->params.dmap_print_arg);
    req->domain = nullptr;
    if (req->params.lpool && req->pool_held)
        lpool_release(req->params.lpool);
    certmap_release(req->me);
}

void finish(certmap_request *req, outcome how)
{
    if (how == outcome::mapped) {
        *req->out_uid = req->uid;
        req->uid = nullptr;
    }
    clean_up(req);
    if (req->async) {
        // The dispatcher runs the caller's callback, then frees the block.
        req->params.glue->complete(req->params.disp);
        return;
    }
    certmap_callback_fn callback = req->params.callback;
    void *cb_arg = req->params.cb_arg;
    memcx *cx = req->params.memcx;
    vex_free(cx, req);
    if (callback)
        callback(cb_arg);
}

// A block given up by its dispatcher before the mapping ended (its handle
// released, its engine gone) still gives back what the mapping holds.
int on_block_event(void *block, intptr_t value)
{
    if (value == ASYNC_EVENT_RELEASED || value == ASYNC_EVENT_SHUTDOWN || value == ASYNC_EVENT_DISPOSE)
        clean_up(static_cast<certmap_request *>(block));
    return 0;
}

// ---- the start ----

size_t request_size(const certmap_params *p, const certmap_map *map, size_t subject_len)
{
    size_t size = sizeof(certmap_request) + 16;
    for (const char *t : {p->basedn, p->default_domain, p->uid_separator_attr})
        size += t ? std::strlen(t) + 1 : 0;
    size += std::strlen(p->uidattr ? p->uidattr : kDefaultUidAttr) + 1;
    size += std::strlen(p->certattr ? p->certattr : kDefaultCertAttr) + 1;
    size += subject_len + 1;
    if (map) {
        // Three texts built from the subject: each value may triple when
        // escaped, and each component name grows by its separators (E by
        // its MAIL).
        size += 3 * (3 * subject_len + 8) + 16 * static_cast<size_t>(map->complen);
    }
    return size;
}

// Ends a mapping that failed before its request existed.
void give_up(certmapper *me, const certmap_params *p)
{
    if (p && p->callback)
        p->callback(p->cb_arg);
    if (me)
        certmap_release(me);
}

void fill_request(certmap_request *req, size_t size, const certmap_params *p, certmapper *me, const certmap_map *map,
                  char **out_uid, int *out_error, bool async, const char *subject, size_t subject_len)
{
    std::memset(static_cast<void *>(req), 0, sizeof(certmap_request));
    req->async = async;
    req->me = me;
    req->map = map;
    req->out_uid = out_uid;
    req->out_error = out_error;
    req->work_free = req->area;
    req->work_room = size - offsetof(certmap_request, area);
    req->params = *p;
    req->params.memcx = vex_memcx_or_default(p->memcx);
    if (!async)
        req->params.disp = nullptr;
    req->subject = work_take(req, subject_len + 1);
    std::memcpy(req->subject, subject, subject_len + 1);
    req->subject_len = subject_len;
    req->params.basedn = work_copy(req, p->basedn);
    req->params.default_domain = work_copy(req, p->default_domain);
    req->params.uid_separator_attr = work_copy(req, p->uid_separator_attr);
    req->params.uidattr = work_copy(req, p->uidattr ? p->uidattr : kDefaultUidAttr);
    req->params.certattr = work_copy(req, p->certattr ? p->certattr : kDefaultCertAttr);
    req->attrs[0] = req->params.uidattr;
    req->attrs[1] = map && map->verifycert ? req->params.certattr : nullptr;
    req->attrs[2] = nullptr;
    req->filter = kDefaultFilter;
}

void build_filter(certmap_request *req)
{
    const certmap_map *map = req->map;
    if (!map || !map->filtercomps || !map->filtercomps[0])
        return;
    long n = certmap_build(req->subject, map->filtercomps, certmap_form::filter, req->work_free, req->work_room);
    if (n < 0) {
        vex_log(log_of(req), LOGCX_WARNING, "Certificate subject '%s' could not make filter '%s'\n", req->subject,
                map->filtercomps);
        return;
    }
    req->filter = work_take(req, size_t(n) + 1);
}

}  // namespace

void certmap_resume(void *arg)
{
    auto *req = static_cast<certmap_request *>(arg);
    outcome how = run(req);
    if (how != outcome::pending)
        finish(req, how);
}

extern "C" void certmap_certtouid(certmapper *me, const certmap_params *params, void *reserved, certmap_cert *cert,
                                  char **out_uid, int *out_error)
{
    (void)reserved;
    VEX_ASSERT_AT(out_uid != nullptr, "out_uid != (char **)0", CERTMAP_SOURCE, 1137);
    *out_uid = nullptr;
    if (out_error)
        *out_error = 0;
    // The mapper stays referenced for the whole call; the default one is
    // read and referenced under one lock.
    if (me)
        certmap_addref(me);
    else
        me = certmap_take_default();
    const certmap_params *p = params ? params : (me ? &me->params : nullptr);
    if (!me || !cert) {
        give_up(me, p);
        return;
    }
    VEX_ASSERT_AT(p->basedn != nullptr, "params->basedn != (const char *)0", CERTMAP_SOURCE, 1147);
    VEX_ASSERT_AT(p->lpool || p->ldap_pool, "params->lpool || params->ldap_pool", CERTMAP_SOURCE, 1148);
    VEX_ASSERT_AT(p->cert_nametoascii, "params->cert_nametoascii", CERTMAP_SOURCE, 1149);
    VEX_ASSERT_AT(p->cert_freestr, "params->cert_freestr", CERTMAP_SOURCE, 1150);
    bool async = p->glue && p->lpool && p->disp && p->callback;

    char *issuer = p->cert_nametoascii(cert->issuer);
    if (!issuer) {
        vex_log(p->log, LOGCX_ERR, "Failed to get issuer DN from client certificate\n");
        give_up(me, p);
        return;
    }
    const certmap_map *map = certmap_find_map(me, issuer);
    if (!map)
        vex_log(p->log, LOGCX_INFO, "No matching certmap configuration for IssuerDN '%s'\n", issuer);
    p->cert_freestr(issuer);

    char *subject = p->cert_nametoascii(cert->subject);
    if (!subject) {
        vex_log(p->log, LOGCX_ERR, "Failed to get subject from client certificate\n");
        give_up(me, p);
        return;
    }
    // Without a way to keep the certificate past this call, a mapping that
    // must verify it runs here and now.
    const bool verify = map && map->verifycert;
    if (async && verify && !p->cert_dup)
        async = false;

    const size_t subject_len = std::strlen(subject);
    const size_t size = request_size(p, map, subject_len);
    void *block = async ? p->glue->block(p->disp, size, p->callback, p->cb_arg, on_block_event)
                        : vex_alloc(vex_memcx_or_default(p->memcx), size);
    if (!block) {
        vex_log(p->log, LOGCX_ERR, "Could not validate client certificate '%s': insufficient memory\n", subject);
        p->cert_freestr(subject);
        give_up(me, p);
        return;
    }
    auto *req = static_cast<certmap_request *>(block);
    fill_request(req, size, p, me, map, out_uid, out_error, async, subject, subject_len);
    p->cert_freestr(subject);
    if (p->lpool) {
        lpool_addref(p->lpool);
        req->pool_held = true;
    }
    if (verify) {
        req->cert = async ? p->cert_dup(cert) : cert;
        req->cert_owned = async;
        if (!req->cert) {
            vex_log(log_of(req), LOGCX_ERR, "Could not validate client certificate '%s': insufficient memory\n",
                    req->subject);
            if (req->out_error)
                *req->out_error = CERTMAP_ENOMEM;
            finish(req, outcome::failed);
            return;
        }
    }
    build_filter(req);
    req->state = CERTMAP_STEP_START;
    certmap_resume(req);
}
