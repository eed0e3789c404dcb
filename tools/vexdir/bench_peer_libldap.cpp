/*
 * Runs the comparison searches through OpenLDAP's libldap on one bound LDAPv3 connection per
 * PeerConnection. open binds once with a simple bind, optionally with its own CA file, and keeps a
 * copy of the search plus a null-terminated attribute array pointing into that copy. search runs
 * one search and waits for it; start sends one search and counts it as outstanding, and finish
 * reads replies in any order until some search's done message, returning that search's id and
 * outcome. Entries are read and thrown away: only the result code counts.
 */
#include <ldap.h>

#include <vector>

#include "bench_peer.h"

namespace vexdir {

bool PeerConnection::available()
{
    return true;
}

// The attrs array holds pointers into search.attrs in this same object, so it stays valid as long
// as the Impl does. It ends with a null entry, as libldap expects.
struct PeerConnection::Impl {
    LDAP *ld = nullptr;
    PeerSearch search;
    std::vector<char *> attrs;
    // The number of searches started and not yet finished; finish refuses to wait when it is zero.
    int outstanding = 0;
};

PeerConnection *PeerConnection::open(const PeerSearch &search, std::string *why)
{
    LDAP *ld = nullptr;
    if (ldap_initialize(&ld, search.url.c_str()) != LDAP_SUCCESS) {
        *why = "libldap cannot use '" + search.url + "'";
        return nullptr;
    }
    // libldap defaults to version 2 unless told otherwise.
    int version = LDAP_VERSION3;
    ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
    if (!search.ca_file.empty()) {
        ldap_set_option(ld, LDAP_OPT_X_TLS_CACERTFILE, search.ca_file.c_str());
        int fresh = 0;
        // A new TLS context is made after the CA file is set so that this handle uses that file.
        // The value 0 makes it a client context.
        ldap_set_option(ld, LDAP_OPT_X_TLS_NEWCTX, &fresh);
    }
    berval cred{static_cast<ber_len_t>(search.password.size()), const_cast<char *>(search.password.c_str())};
    // An empty bind DN is passed as null, with the password as given; the bind waits for its
    // result.
    int rc = ldap_sasl_bind_s(ld, search.bind_dn.empty() ? nullptr : search.bind_dn.c_str(), LDAP_SASL_SIMPLE,
                              &cred, nullptr, nullptr, nullptr);
    if (rc != LDAP_SUCCESS) {
        *why = std::string("libldap bind failed: ") + ldap_err2string(rc);
        // A failed bind unbinds at once, so no handle is left open when open returns null.
        ldap_unbind_ext_s(ld, nullptr, nullptr);
        return nullptr;
    }
    auto *c = new PeerConnection;
    c->impl_ = new Impl;
    c->impl_->ld = ld;
    c->impl_->search = search;
    // The pointers are taken only after the copy into Impl, so they refer to storage the
    // connection owns and not to the caller's PeerSearch.
    for (auto &a : c->impl_->search.attrs)
        c->impl_->attrs.push_back(a.data());
    c->impl_->attrs.push_back(nullptr);
    return c;
}

PeerConnection::~PeerConnection()
{
    if (impl_) {
        ldap_unbind_ext_s(impl_->ld, nullptr, nullptr);
        delete impl_;
    }
}

bool PeerConnection::search()
{
    const PeerSearch &s = impl_->search;
    LDAPMessage *res = nullptr;
    // Only the scope, filter, attributes and size limit of PeerSearch reach libldap. An empty
    // filter or attribute list is passed as null, which leaves the choice to libldap.
    int rc = ldap_search_ext_s(impl_->ld, s.base.c_str(), s.scope, s.filter.empty() ? nullptr : s.filter.c_str(),
                               s.attrs.empty() ? nullptr : impl_->attrs.data(), 0, nullptr, nullptr, nullptr,
                               s.sizelimit, &res);
    // The reply is freed on success and failure alike. A result code other than success, including
    // a size limit being hit, counts as a failed search.
    ldap_msgfree(res);
    return rc == LDAP_SUCCESS;
}

int PeerConnection::start()
{
    const PeerSearch &s = impl_->search;
    int msgid = 0;
    int rc = ldap_search_ext(impl_->ld, s.base.c_str(), s.scope, s.filter.empty() ? nullptr : s.filter.c_str(),
                             s.attrs.empty() ? nullptr : impl_->attrs.data(), 0, nullptr, nullptr, nullptr,
                             s.sizelimit, &msgid);
    if (rc != LDAP_SUCCESS)
        return -1;
    ++impl_->outstanding;
    return msgid;
}

int PeerConnection::finish(int *msgid)
{
    if (impl_->outstanding == 0)
        return -1;
    // Entries of any search come first; a search ends with its done message.
    for (;;) {
        LDAPMessage *res = nullptr;
        // Waits without a timeout for the next single message of any outstanding search.
        int type = ldap_result(impl_->ld, LDAP_RES_ANY, LDAP_MSG_ONE, nullptr, &res);
        if (type <= 0) {
            ldap_msgfree(res);
            // An error here also leaves the outstanding count unchanged, since no search is known
            // to have ended.
            return -1;
        }
        if (type != LDAP_RES_SEARCH_RESULT) {
            ldap_msgfree(res);
            continue;
        }
        *msgid = ldap_msgid(res);
        int code = LDAP_OTHER;
        // The last argument frees res after parsing. If parsing fails, code keeps the other-error
        // value and the search counts as failed.
        ldap_parse_result(impl_->ld, res, &code, nullptr, nullptr, nullptr, nullptr, 1);
        --impl_->outstanding;
        return code == LDAP_SUCCESS ? 1 : 0;
    }
}

}  // namespace vexdir
