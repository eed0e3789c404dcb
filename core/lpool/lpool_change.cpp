// Credential checks on the auth queue, and modify, add and delete on the mod
// queue: their exported calls, the copy of the change records, and the
// handling of their responses.
#include <cstring>

#include "lpool_internal.h"
#include "vex_log.h"
#include "vexcore/ascii.h"
#include "vexcore/ldapasn.h"

namespace {

uint32_t value_length(const lpool_mod &m, size_t i)
{
    // Without a lengths array every value is a terminated string.
    return m.lengths ? m.lengths[i] : static_cast<uint32_t>(std::strlen(m.values[i]));
}

// One block: the records (the last zeroed), then per record its value
// pointers (null-terminated) and lengths, then every text, terminated. The
// copy always carries lengths, so values may hold zero bytes.
ldapasn_mod *copy_mods(memcx *mem, const lpool_mod *mods)
{
    size_t nrec = 0, nval = 0, text = 0;
    // The input ends at the first record with a null type. Example: one record "cn" with values
    // "a" and "bc" gives nrec 1, nval 2, text 3 + 2 + 3 = 8 bytes, and three value pointers and
    // three lengths counting the record's terminators.
    for (const lpool_mod *m = mods; m->type; ++m, ++nrec) {
        text += std::strlen(m->type) + 1;
        for (size_t i = 0; m->values && m->values[i]; ++i, ++nval)
            text += value_length(*m, i) + 1;
    }
    size_t bytes = (nrec + 1) * sizeof(ldapasn_mod) + (nval + nrec) * sizeof(char *) +
                   (nval + nrec) * sizeof(uint32_t) + text;
    auto *block = static_cast<unsigned char *>(vex_alloc(mem, bytes));
    if (!block)
        return nullptr;
    std::memset(block, 0, bytes);
    auto *recs = reinterpret_cast<ldapasn_mod *>(block);
    // Value pointers, then lengths, then texts follow the records, in the order the size above was
    // summed.
    auto *ptrs = reinterpret_cast<const char **>(recs + nrec + 1);
    auto *lens = reinterpret_cast<uint32_t *>(ptrs + nval + nrec);
    char *dst = reinterpret_cast<char *>(lens + nval + nrec);
    for (size_t r = 0; r < nrec; ++r) {
        const lpool_mod &m = mods[r];
        recs[r].op = m.op;
        size_t tl = std::strlen(m.type);
        std::memcpy(dst, m.type, tl + 1);
        recs[r].type = dst;
        dst += tl + 1;
        recs[r].values = ptrs;
        recs[r].lengths = lens;
        for (size_t i = 0; m.values && m.values[i]; ++i) {
            uint32_t vl = value_length(m, i);
            std::memcpy(dst, m.values[i], vl);
            dst[vl] = '\0';
            *ptrs++ = dst;
            *lens++ = vl;
            dst += vl + 1;
        }
        *ptrs++ = nullptr;
        *lens++ = 0;
    }
    return recs;
}

void start_change(lpool_ctx *ppool, int *lderr, const char *host, int32_t type, const char *dn,
                  const lpool_mod *mods, const lpool_actconf *sconf, memcx *mem, GDisp *pgd,
                  lpool_callback callback, void *cbarg)
{
    mem = vex_memcx_or_default(mem);
    // Every early failure reports LPOOL_ENOMEM unless a later step overwrites it.
    if (lderr)
        *lderr = LPOOL_ENOMEM;
    lpool_action *act = lpool_act_new(ppool, sconf, mem, pgd, callback, cbarg, 0);
    if (!act) {
        lpool_early_callback(ppool, pgd, callback, cbarg);
        return;
    }
    act->lderr = lderr;
    act->type = type;
    act->queue = &ppool->mod;
    // The dn and records are copied, so the caller's buffers need not outlive the call.
    act->dn = lpool_copy_text(mem, dn);
    act->mods = mods ? copy_mods(mem, mods) : nullptr;  // none: encoding fails with 89
    act->filter = lpool_copy_text(mem, "(objectclass=*)");
    bool ok = act->dn && act->filter;
    // A host list, when given, moves the change to a queue of its own instead of the pool's update
    // queue.
    if (ok && host && *host)
        ok = lpool_use_queue(act, host, static_cast<int>(std::strlen(host))) == 0;
    if (!ok)
        lpool_act_complete(act);  // 90 stays: memory ran out
    else
        lpool_act_start(act);
    // With a dispatcher the action goes on asynchronously; without one it is driven to its end on
    // this thread.
    if (pgd)
        return;
    lpool_act_drive(act);
    lpool_act_end_sync(act);
}

// The LDAP response tags for modify, add and delete, answering the request tags
// lpool_change_format writes.
constexpr int expected_tag(int32_t type) { return type == ACT_MODIFY ? 0x67 : type == ACT_ADD ? 0x69 : 0x6B; }

// The change's end with a code of its own; the connection is closed.
bool end_change(lpool_action *act, int code)
{
    if (act->lderr)
        *act->lderr = code;
    // Returns true, which tells the caller that the action has stopped.
    act->state = 13;
    return true;
}

bool change_response(lpool_action *act)
{
    lpool_conn *conn = act->conn;
    void *a = static_cast<void *>(act);
    void *c = static_cast<void *>(conn);
    const char *name = lpool_act_name(act);
    if (act->sconf.trace) {
        vex_log(act->log, LOGCX_DEBUG, "(ldap 0x%p 0x%p) %s response follows:\n", a, c, name);
        ldapasn_dump(act->log, LOGCX_DEBUG, '<', conn->buf, conn->msglen);
    }
    ldapasn_ctx ctx;
    ldapasn_init(&ctx, conn->buf, conn->msglen);
    ctx.errmsg = nullptr;
    int32_t msgid = 0, code = 0;
    int optag = 0;
    uint32_t diaglen = 0;
    const char *diag = nullptr;
    int err = 0;
    int want = expected_tag(act->type);
    ldapasn_result(&ctx, want, &msgid, &optag, &code, &diaglen, &diag, &err);
    // A tag of 0 means no tag was read; that case is left to the parse-error check below.
    if (optag != want && optag != 0) {
        vex_log(act->log, LOGCX_ERR, "(ldap 0x%p 0x%p) %s unexpected response type: %02x\n", a, c, name, optag);
        ldapasn_dump(act->log, LOGCX_ERR, '<', conn->buf, conn->msglen);
        return end_change(act, LPOOL_EDECODING);
    }
    if (err != 0) {
        vex_log(act->log, LOGCX_ERR, "(ldap 0x%p 0x%p) %s parse error: %s (%d)\n", a, c, name,
                ctx.errmsg ? ctx.errmsg : "", err);
        ldapasn_dump(act->log, LOGCX_ERR, '<', conn->buf, conn->msglen);
        return end_change(act, LPOOL_EDECODING);
    }
    // A reply to another message id gets one retry through lpool_act_retry before the change
    // fails.
    if (msgid != conn->msgid) {
        vex_log(act->log, LOGCX_ERR, "(ldap 0x%p 0x%p) %s '%s' messageid mismatch: expected %d, saw %d\n", a, c, name,
                act->dn, conn->msgid, msgid);
        ldapasn_dump(act->log, LOGCX_ERR, '<', conn->buf, conn->msglen);
        if (lpool_act_retry(act) == 0)
            return went_on(act);
        return end_change(act, LPOOL_EDECODING);
    }
    // Only a referral result carrying a URL is followed; a referral without one ends like any
    // other result, with code 10.
    std::string_view url = code == 10 ? lpool_referral_url(&ctx) : std::string_view();
    if (!url.empty()) {
        vex_log(act->log, LOGCX_INFO, "(ldap 0x%p 0x%p) Got modify referral '%.*s'\n", a, c,
                static_cast<int>(url.size()), url.data());
        // On success the action starts again toward the referred server.
        if (lpool_follow_referral(act, url) == 0) {
            lpool_act_start(act);
            return false;
        }
        return end_change(act, 10);
    }
    // Any other result, success or failure, is passed to the caller as its code.
    if (act->lderr)
        *act->lderr = code;
    lpool_act_complete(act);
    return false;
}

}  // namespace

namespace {

bool is_password_attribute(const char *type)
{
    static constexpr const char *names[] = {"userPassword", "unicodePwd", "authPassword", "sambaNTPassword",
                                            "sambaLMPassword"};
    for (const char *n : names) {
        // Compares the attribute type against each name ignoring ASCII case; the type must end
        // there or go on with ';'. Example: "userpassword;binary" matches, "userPasswordX" does
        // not.
        size_t i = 0;
        while (n[i] && ascii_convert_to_lowercase[static_cast<unsigned char>(type[i])] ==
                           ascii_convert_to_lowercase[static_cast<unsigned char>(n[i])])
            ++i;
        if (!n[i] && (!type[i] || type[i] == ';'))
            return true;
    }
    return false;
}

}  // namespace

void lpool_change_trace(lpool_action *act, size_t len)
{
    lpool_conn *conn = act->conn;
    auto *mods = static_cast<const ldapasn_mod *>(act->mods);
    bool secret = false;
    for (const ldapasn_mod *m = mods; m && m->type; ++m)
        secret = secret || is_password_attribute(m->type);
    // Deletes and requests without a password attribute are dumped as they were sent.
    if (!secret || (act->type != ACT_MODIFY && act->type != ACT_ADD)) {
        ldapasn_dump(act->log, LOGCX_DEBUG, '>', conn->buf, len);
        return;
    }
    // The log shows the request with every password value masked: encoded
    // again, with the same shape, into a block of its own.
    size_t n = 0;
    for (const ldapasn_mod *m = mods; m->type; ++m)
        ++n;
    // The masked records copy each record as it is, sharing its type and values, and only point
    // password values at the mask; 64 more bytes give room for a mask longer than the value it
    // hides.
    auto *masked = static_cast<ldapasn_mod *>(vex_alloc(act->mem, (n + 1) * sizeof(ldapasn_mod)));
    void *buf = vex_alloc(act->mem, len + 64);
    if (masked && buf) {
        static const char *const hidden[] = {"*****", nullptr};
        for (size_t i = 0; i <= n; ++i) {
            masked[i] = mods[i];
            if (i < n && is_password_attribute(mods[i].type) && mods[i].values && mods[i].values[0]) {
                masked[i].values = hidden;
                // The mask is a terminated string, so it is read without lengths.
                masked[i].lengths = nullptr;
            }
        }
        size_t mlen = 0;
        const char *format = act->type == ACT_MODIFY ? "(d[s(m)])" : "(d[s(M)])";
        int tag = act->type == ACT_MODIFY ? 0x66 : 0x68;
        // If encoding fails, nothing is dumped.
        if (ldapasn_format(buf, len + 64, &mlen, format, conn->msgid, tag, act->dn, masked) == 0)
            ldapasn_dump(act->log, LOGCX_DEBUG, '>', buf, mlen);
    }
    vex_free(act->mem, masked);
    vex_free(act->mem, buf);
}

int lpool_change_format(lpool_action *act, size_t *len)
{
    lpool_conn *conn = act->conn;
    int msgid = conn->msgid;
    switch (act->type) {
    case ACT_MODIFY:
        // No records here means encoding fails, so the change ends with that error.
        if (!act->mods)
            return -1;
        return ldapasn_format(conn->buf, conn->bufsize, len, "(d[s(m)])", msgid, 0x66, act->dn,
                              static_cast<const ldapasn_mod *>(act->mods));
    case ACT_ADD:
        if (!act->mods)
            return -1;
        return ldapasn_format(conn->buf, conn->bufsize, len, "(d[s(M)])", msgid, 0x68, act->dn,
                              static_cast<const ldapasn_mod *>(act->mods));
    case ACT_DELETE:
        // A delete sends only the dn.
        return ldapasn_format(conn->buf, conn->bufsize, len, "(dS)", msgid, 0x4A, act->dn);
    default:
        return -1;
    }
}

bool lpool_change_step(lpool_action *act)
{
    lpool_conn *conn = act->conn;
    if (act->state == 12)
        return change_response(act);
    // State 10: the request has been written.
    if (act->ret < 0) {
        conn->reusable = false;
        int errnum = 0;
        const char *text = lpool_act_errtext(act, &errnum);
        vex_log(act->log, LOGCX_ERR, "(ldap 0x%p 0x%p) write for %s failed: %s (%d)\n", static_cast<void *>(act),
                static_cast<void *>(conn), lpool_act_name(act), text, errnum);
        if (lpool_act_retry(act) == 0)
            return went_on(act);
        return end_change(act, LPOOL_ELOCAL);
    }
    // The request is out: the connection is no longer held and the response is read, coming back
    // in state 12.
    act->state = 11;
    conn->held = 0;
    lpool_act_read(act, 12, true);
    return went_on(act);
}

extern "C" VEXCORE_API void lpool_auth(lpool_ctx *ppool, int *lderr, const char *host, const char *authdn,
                                       const char *authpass, memcx *mem, GDisp *pgd, lpool_callback callback,
                                       void *cbarg)
{
    LPOOL_ASSERT(ppool != nullptr, "ppool != (lpool_ctx *)0");
    LPOOL_ASSERT(authdn != nullptr, "authdn != (char *)0");
    LPOOL_ASSERT(authpass != nullptr, "authpass != (char *)0");
    LPOOL_ASSERT(lderr != nullptr, "lderr != (int *)0");
    LPOOL_ASSERT(pgd == nullptr || lpool_glue(ppool) != nullptr,
                 "pgd == (GDisp *)0 || ppool->async != (struct async_glue *)0");
    // An empty password would be an anonymous bind that always succeeds.
    if (!*authpass) {
        *lderr = VEX_LDAP_INVALID_CREDENTIALS;
        // With a dispatcher the callback is queued as for any early end; without one it runs here,
        // if given.
        if (pgd)
            lpool_early_callback(ppool, pgd, callback, cbarg);
        else if (callback)
            callback(cbarg);
        return;
    }
    *lderr = LPOOL_ENOMEM;
    mem = vex_memcx_or_default(mem);
    size_t dnlen = std::strlen(authdn), pwlen = std::strlen(authpass);
    // The action carries two more bytes than the two texts for their terminators; both texts are
    // copied there and live as long as the action.
    lpool_action *act = lpool_act_new(ppool, nullptr, mem, pgd, callback, cbarg, dnlen + pwlen + 2);
    if (!act) {
        lpool_early_callback(ppool, pgd, callback, cbarg);
        return;
    }
    // A check has no operation configuration: in particular it never
    // dumps its messages, which carry the password.
    std::memset(static_cast<void *>(&act->sconf), 0, sizeof act->sconf);
    char *inline_text = reinterpret_cast<char *>(act + 1);
    std::memcpy(inline_text, authdn, dnlen + 1);
    std::memcpy(inline_text + dnlen + 1, authpass, pwlen + 1);
    act->binddn = inline_text;
    act->bindpw = inline_text + dnlen + 1;
    act->lderr = lderr;
    act->type = ACT_AUTH;
    act->queue = &ppool->auth;
    // A host list, when given, moves the check to a queue of its own; failing that, the action
    // completes with the preset LPOOL_ENOMEM.
    if (host && *host && lpool_use_queue(act, host, static_cast<int>(std::strlen(host))) != 0)
        lpool_act_complete(act);
    else
        lpool_act_start(act);
    if (pgd)
        return;
    lpool_act_drive(act);
    lpool_act_end_sync(act);
}

namespace {

void start_records_change(lpool_ctx *ppool, int *lderr, const char *host, int32_t type, const char *dn,
                          const lpool_mod *mods, const lpool_actconf *sconf, memcx *mem, GDisp *pgd,
                          lpool_callback callback, void *cbarg)
{
    LPOOL_ASSERT(ppool != nullptr, "ppool != (lpool_ctx *)0");
    // A missing dn or missing records ends the call with LPOOL_EPARAM before any action exists.
    if (!mods || !dn) {
        if (lderr)
            *lderr = LPOOL_EPARAM;
        lpool_early_callback(ppool, pgd, callback, cbarg);
        return;
    }
    start_change(ppool, lderr, host, type, dn, mods, sconf, mem, pgd, callback, cbarg);
}

}  // namespace

extern "C" VEXCORE_API void lpool_modify(lpool_ctx *ppool, int *lderr, const char *host, const char *dn,
                                         const lpool_mod *mods, const lpool_actconf *sconf, memcx *mem, GDisp *pgd,
                                         lpool_callback callback, void *cbarg)
{
    start_records_change(ppool, lderr, host, ACT_MODIFY, dn, mods, sconf, mem, pgd, callback, cbarg);
}

extern "C" VEXCORE_API void lpool_add(lpool_ctx *ppool, int *lderr, const char *host, const char *dn,
                                      const lpool_mod *mods, const lpool_actconf *sconf, memcx *mem, GDisp *pgd,
                                      lpool_callback callback, void *cbarg)
{
    start_records_change(ppool, lderr, host, ACT_ADD, dn, mods, sconf, mem, pgd, callback, cbarg);
}

extern "C" VEXCORE_API void lpool_delete(lpool_ctx *ppool, int *lderr, const char *host, const char *dn,
                                         const lpool_actconf *sconf, memcx *mem, GDisp *pgd, lpool_callback callback,
                                         void *cbarg)
{
    LPOOL_ASSERT(ppool != nullptr, "ppool != (lpool_ctx *)0");
    // Only the dn is needed; a missing one gives LPOOL_EPARAM through the early callback.
    if (!dn) {
        if (lderr)
            *lderr = LPOOL_EPARAM;
        lpool_early_callback(ppool, pgd, callback, cbarg);
        return;
    }
    start_change(ppool, lderr, host, ACT_DELETE, dn, nullptr, sconf, mem, pgd, callback, cbarg);
}
