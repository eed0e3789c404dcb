/*
 * Builds test certificates with OpenSSL once per process, wraps each in a hostkit certificate, and
 * loads their DER in base64 into the shared test directory through the LDIF. certmap_ldif asks
 * Certificates::get for each marker it replaces, so the certificates exist before the Directory
 * base class loads that text, and directory() gives every test the same Directory. RecordingClient
 * copies an LDAP client's operation table, replaces both search operations with ones that record
 * or fail on demand, and routes every other operation through hostkit's table under one shared
 * mutex.
 */
#include "certmap_fixture.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdio>
#include <fstream>
#include <ostream>
#include <sstream>

namespace certmaptest {

namespace {

// One attribute of a subject; `plus` joins it to the RDN before it.
struct Rdn {
    const char *type;
    std::string value;
    bool plus = false;
};

struct CertSpec {
    const char *name;
    int issuer;  // 1 or 2
    std::vector<Rdn> subject;
    int key;     // 0 or 1: the same subject with another key differs only in it
};

// Subjects in certificate order (most general first); hostkit writes them
// the other way round.
const std::vector<CertSpec> &specs()
{
    // Keys 0 and 1 are the subject keys, so "alice-rekeyed" differs from "alice" only in its key;
    // the "nul" value is built with an explicit length of 8 so it keeps "victim", the NUL and the
    // "x".
    static const std::vector<CertSpec> table = {
        {"alice", 1, {{"O", "Example"}, {"CN", "Alice"}, {"emailAddress", "alice@example.com"}}, 0},
        {"alice-rekeyed", 1, {{"O", "Example"}, {"CN", "Alice"}, {"emailAddress", "alice@example.com"}}, 1},
        {"abc", 1, {{"O", "Example"}, {"CN", "ABC"}}, 0},
        {"carol", 1, {{"O", "Example"}, {"CN", "Carol"}, {"UID", "carol", true}}, 0},
        {"other", 1, {{"CN", "Other"}}, 0},
        {"twin", 1, {{"CN", "Twin"}}, 0},
        {"multi", 1, {{"CN", "Multi"}}, 0},
        {"nouid", 1, {{"CN", "NoUid"}}, 0},
        {"def", 1, {{"CN", "DEF"}}, 0},
        {"dave", 2, {{"O", "internet"}, {"CN", "Dave"}}, 0},
        {"quoted", 1, {{"O", "Example, \"Inc\""}, {"CN", "ABC"}}, 0},
        // Subjects that would reach the victim through a naive filter or DN.
        {"star", 1, {{"CN", "vic*"}}, 0},
        {"parens", 1, {{"CN", "x)(cn=victim"}}, 0},
        {"backslash", 1, {{"CN", "victim\\"}}, 0},
        {"nul", 1, {{"CN", std::string("victim\0x", 8)}}, 0},
        {"mail-star", 1, {{"CN", "Nobody"}, {"emailAddress", "*"}}, 0},
        {"plus", 1, {{"CN", "x+cn=victim"}}, 0},
    };
    return table;
}

// Two subject keys and the issuers' key, made once.
struct Keys {
    // Three P-256 keys made at first use of key(); keys[2] signs every certificate.
    EVP_PKEY *keys[3] = {EVP_EC_gen("P-256"), EVP_EC_gen("P-256"), EVP_EC_gen("P-256")};
    ~Keys()
    {
        for (EVP_PKEY *k : keys)
            EVP_PKEY_free(k);
    }
};

EVP_PKEY *key(int n)
{
    // Made at the first call and freed at exit.
    static Keys made;
    return made.keys[n];
}

// Issuer 1 gives O=Example, CN=Test CA One; any other value gives O=Other, CN=Test CA Two; the
// caller frees the name.
X509_NAME *ca_name(int issuer)
{
    X509_NAME *name = X509_NAME_new();
    auto add = [name](const char *type, const char *value) {
        // Length -1 takes the text up to its NUL; location -1 appends; set 0 starts a new RDN.
        X509_NAME_add_entry_by_txt(name, type, MBSTRING_UTF8, reinterpret_cast<const unsigned char *>(value), -1,
                                   -1, 0);
    };
    add("O", issuer == 1 ? "Example" : "Other");
    add("CN", issuer == 1 ? "Test CA One" : "Test CA Two");
    return name;
}

X509 *make(const CertSpec &spec)
{
    X509 *x = X509_new();
    // Version value 2 stands for an X.509 v3 certificate.
    X509_set_version(x, 2);
    // Serials count up from 1, so no two certificates share one.
    static long serial = 1;
    ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
    // Valid from now for 3600 seconds.
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600);
    X509_NAME *subject = X509_NAME_new();
    // The value's length is given, so an embedded NUL stays in it; set -1 joins the attribute to
    // the RDN before it, 0 starts a new one.
    for (const Rdn &r : spec.subject)
        X509_NAME_add_entry_by_txt(subject, r.type, MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char *>(r.value.data()),
                                   static_cast<int>(r.value.size()), -1, r.plus ? -1 : 0);
    X509_set_subject_name(x, subject);
    // X509_set_subject_name keeps its own copy, so the built name can be freed here; the same
    // holds for the issuer below.
    X509_NAME_free(subject);
    X509_NAME *issuer = ca_name(spec.issuer);
    X509_set_issuer_name(x, issuer);
    X509_NAME_free(issuer);
    X509_set_pubkey(x, key(spec.key));
    // Both issuers sign with keys[2], using SHA-256.
    X509_sign(x, key(2), EVP_sha256());
    return x;
}

std::string base64(const unsigned char *data, size_t len)
{
    // Room for 4 output bytes per started group of 3 plus the NUL EVP_EncodeBlock writes: 100
    // bytes need 4 * 34 + 1 = 137; n is 136, and the resize drops the NUL.
    std::string out(4 * ((len + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(&out[0]), data, static_cast<int>(len));
    out.resize(size_t(n));
    return out;
}

}  // namespace

Certificates &Certificates::get()
{
    // A function-local static, so the certificates are made once, at the first call.
    static Certificates all;
    return all;
}

Certificates::Certificates()
{
    // On the first certificate that cannot be made the table is emptied, so operator[] then
    // returns null for every name.
    for (const CertSpec &spec : specs()) {
        X509 *x = make(spec);
        hostkit_cert *c = hostkit_cert_new(x);
        X509_free(x);
        if (!c) {
            std::fprintf(stderr, "certificate %s could not be made\n", spec.name);
            certs_.clear();
            return;
        }
        certs_[spec.name] = c;
    }
}

Certificates::~Certificates()
{
    for (auto &c : certs_)
        hostkit_cert_free(c.second);
}

// Null for a name the table does not hold.
certmap_cert *Certificates::operator[](const std::string &name) const
{
    auto it = certs_.find(name);
    return it == certs_.end() ? nullptr : hostkit_cert_head(it->second);
}

// The named certificate's DER, base64-encoded for the LDIF.
std::string Certificates::der_base64(const std::string &name) const
{
    const certmap_cert *c = (*this)[name];
    return base64(static_cast<const unsigned char *>(c->der), c->der_len);
}

namespace {

// certmap.ldif with each "@CERT:name@" replaced by that certificate's DER in
// base64.
std::string certmap_ldif()
{
    // The whole LDIF file, read as bytes.
    std::ifstream in(VEX_CERTMAP_LDIF, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    std::string ldif = text.str();
    // Each pass finds the first remaining "@CERT:" and replaces it through its closing '@':
    // "@CERT:alice@" gives the name "alice"; base64 never contains '@', so inserted text is never
    // taken for a marker.
    for (size_t at; (at = ldif.find("@CERT:")) != std::string::npos;) {
        size_t end = ldif.find('@', at + 6);
        std::string name = ldif.substr(at + 6, end - at - 6);
        ldif.replace(at, end + 1 - at, Certificates::get().der_base64(name));
    }
    return ldif;
}

}  // namespace

// When the LDIF cannot be opened, the client is closed and hk set to null with a reason, so every
// fixture's check of directory().hk fails with that reason.
Directory::Directory() : dmaptest::Directory(vextest::SlapdData::domains_schema1, certmap_ldif())
{
    // Without its entries every mapping would fail for the wrong reason.
    if (!std::ifstream(VEX_CERTMAP_LDIF)) {
        why = "certmap.ldif missing";
        if (hk)
            hostkit_ldap_close(hk);
        hk = nullptr;
    }
}

Directory &directory()
{
    // One directory shared by every test in the process.
    static Directory shared;
    return shared;
}

// "host:port" for the pool.
std::string Directory::hosts() const { return slapd->host() + ":" + std::to_string(slapd->port()); }

// Prints a recorded search in test failure messages.
std::ostream &operator<<(std::ostream &out, const SearchRecord &r)
{
    out << "{" << r.base << " scope " << r.scope << " " << r.filter << " [";
    for (const auto &a : r.attrs)
        out << a << " ";
    return out << "]}";
}

namespace {

// The operations after a search get no handle, so they reach hostkit's table
// directly; every call takes this one turn, as libldap wants on a shared
// client.
std::mutex g_turn;

const ldap_client_ops *hostkit_ops() { return hostkit_ldap_ops(); }

}  // namespace

RecordingClient::RecordingClient(ldap_client *inner) : inner_(inner)
{
    // A copy of the inner table, so operations not replaced here keep working; the result
    // operations get a message or entry but no client, so they go to hostkit's table directly.
    ops_ = *inner->ops;
    ops_.search_s = search_s;
    ops_.search_st = search_st;
    ops_.get_dn = [](ldap_client_message *e, char **dn) {
        std::lock_guard<std::mutex> turn(g_turn);
        return hostkit_ops()->get_dn(e, dn);
    };
    ops_.first_entry = [](ldap_client_message *r, ldap_client_message **e) {
        std::lock_guard<std::mutex> turn(g_turn);
        return hostkit_ops()->first_entry(r, e);
    };
    ops_.next_entry = [](ldap_client_message *r, ldap_client_message **e) {
        std::lock_guard<std::mutex> turn(g_turn);
        return hostkit_ops()->next_entry(r, e);
    };
    ops_.count_entries = [](ldap_client_message *r, int *n) {
        std::lock_guard<std::mutex> turn(g_turn);
        return hostkit_ops()->count_entries(r, n);
    };
    ops_.get_values = [](ldap_client_message *e, const char *a, char ***v) {
        std::lock_guard<std::mutex> turn(g_turn);
        return hostkit_ops()->get_values(e, a, v);
    };
    ops_.get_values_len = [](ldap_client_message *e, const char *a, ldap_client_value ***v) {
        std::lock_guard<std::mutex> turn(g_turn);
        return hostkit_ops()->get_values_len(e, a, v);
    };
    ops_.free_values = [](char **v) {
        std::lock_guard<std::mutex> turn(g_turn);
        return hostkit_ops()->free_values(v);
    };
    ops_.free_values_len = [](ldap_client_value **v) {
        std::lock_guard<std::mutex> turn(g_turn);
        return hostkit_ops()->free_values_len(v);
    };
    ops_.free_result = [](ldap_client_message *r) {
        std::lock_guard<std::mutex> turn(g_turn);
        return hostkit_ops()->free_result(r);
    };
    ops_.free_text = [](char *t) {
        std::lock_guard<std::mutex> turn(g_turn);
        return hostkit_ops()->free_text(t);
    };
    // head_ now offers the copied table.
    head_.ops = &ops_;
}

// Returns a copy taken under mu_.
std::vector<SearchRecord> RecordingClient::searches()
{
    std::lock_guard<std::mutex> lock(mu_);
    return log_;
}

void RecordingClient::clear()
{
    std::lock_guard<std::mutex> lock(mu_);
    log_.clear();
}

// Every call is recorded first, even one that then fails; while failing_ is above zero, one
// failure is used up and fail_code_ returned with a null result and no request made.
int RecordingClient::search_s(ldap_client *ld, const char *base, int scope, const char *filter, char **attrs,
                              int attrsonly, ldap_client_message **result)
{
    RecordingClient *me = self(ld);
    {
        SearchRecord r{base, scope, filter, {}};
        for (char **a = attrs; a && *a; ++a)
            r.attrs.emplace_back(*a);
        // mu_ guards only the log, apart from g_turn, so recording never waits on a request in
        // progress.
        std::lock_guard<std::mutex> lock(me->mu_);
        me->log_.push_back(std::move(r));
    }
    if (me->failing_ > 0) {
        --me->failing_;
        *result = nullptr;
        return me->fail_code_;
    }
    // Forwarded to the inner client under the shared turn.
    std::lock_guard<std::mutex> turn(g_turn);
    return me->inner_->ops->search_s(me->inner_, base, scope, filter, attrs, attrsonly, result);
}

// The domain map's searches: passed on, or failed on demand.
int RecordingClient::search_st(ldap_client *ld, const char *base, int scope, const char *filter, char **attrs,
                               int attrsonly, const ldap_client_timeout *limit, ldap_client_message **result)
{
    RecordingClient *me = self(ld);
    // failing_lookups_ counts these failures apart from failing_; they are not recorded.
    if (me->failing_lookups_ > 0) {
        --me->failing_lookups_;
        *result = nullptr;
        return me->fail_code_;
    }
    std::lock_guard<std::mutex> turn(g_turn);
    return me->inner_->ops->search_st(me->inner_, base, scope, filter, attrs, attrsonly, limit, result);
}

}  // namespace certmaptest
