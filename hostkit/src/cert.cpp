// Certificates for certificate mapping over OpenSSL: the record behind the
// certmap_cert head and the name texts the mapping compares and searches.
#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstring>

#include "hostkit/hostkit_cert.h"
#include "memory.h"

// Record behind a certmap_cert head; the head is the first member, so a pointer to the head and to
// the record are the same address.
struct hostkit_cert {
    certmap_cert head;  // first: the library sees the record through it
    X509 *x509;
    // DER encoding made by i2d_X509; head.der points at the same buffer, which is freed with
    // OPENSSL_free when the record goes.
    unsigned char *der;
};

namespace {

// Only valid for heads made by hostkit_cert_new, since it relies on the head being at the start of
// the record.
hostkit_cert *from_head(const certmap_cert *head)
{
    return reinterpret_cast<hostkit_cert *>(const_cast<certmap_cert *>(head));
}

// Values as RFC 2253 escapes them, control bytes as \XX, UTF-8 kept.
constexpr unsigned long kValueFlags = ASN1_STRFLGS_ESC_2253 | ASN1_STRFLGS_ESC_CTRL | ASN1_STRFLGS_UTF8_CONVERT |
                                      ASN1_STRFLGS_DUMP_UNKNOWN | ASN1_STRFLGS_DUMP_DER;

// The e-mail attribute is written "E", other known attributes by their short name, and unknown
// ones as a dotted OID (no_name set to 1); an OID text of 128 characters or more would be cut
// short, so it fails instead.
bool write_type(BIO *out, const ASN1_OBJECT *object)
{
    int nid = OBJ_obj2nid(object);
    if (nid == NID_pkcs9_emailAddress)
        return BIO_puts(out, "E") > 0;
    if (nid != NID_undef)
        return BIO_puts(out, OBJ_nid2sn(nid)) > 0;
    char oid[128];
    int n = OBJ_obj2txt(oid, sizeof oid, object, 1);
    return n > 0 && size_t(n) < sizeof oid && BIO_puts(out, oid) > 0;
}

bool write_name(BIO *out, const X509_NAME *name)
{
    const int count = X509_NAME_entry_count(name);
    int previous_set = -1;
    // Walks the entries from last to first to get RFC 2253 order; for example, entries C=US,
    // O=Example, CN=Example CA at indexes 0 to 2 come out as "CN=Example CA, O=Example, C=US".
    for (int i = count - 1; i >= 0; --i) {
        const X509_NAME_ENTRY *entry = X509_NAME_get_entry(name, i);
        const int set = X509_NAME_ENTRY_set(entry);
        // Neighbouring entries with the same set index belong to one multi-valued RDN and are
        // joined by " + ".
        if (i != count - 1 && BIO_puts(out, set == previous_set ? " + " : ", ") <= 0)
            return false;
        previous_set = set;
        if (!write_type(out, X509_NAME_ENTRY_get_object(entry)) || BIO_puts(out, "=") <= 0)
            return false;
        const ASN1_STRING *value = X509_NAME_ENTRY_get_data(entry);
        // An empty value writes only "type="; print_ex returns a negative count on failure.
        if (ASN1_STRING_length(value) > 0 && ASN1_STRING_print_ex(out, const_cast<ASN1_STRING *>(value), kValueFlags) < 0)
            return false;
    }
    return true;
}

}  // namespace

extern "C" hostkit_cert *hostkit_cert_new(X509 *x509)
{
    if (!x509)
        return nullptr;
    unsigned char *der = nullptr;
    // With der null, i2d_X509 allocates the buffer itself.
    int len = i2d_X509(x509, &der);
    if (len <= 0)
        return nullptr;
    auto *cert = static_cast<hostkit_cert *>(hostkit::mem_alloc(sizeof(hostkit_cert)));
    // The record takes its own reference, so the caller still owns and frees theirs, as
    // hostkit_cert_read_pem does.
    if (!cert || X509_up_ref(x509) != 1) {
        hostkit::mem_free(cert);
        OPENSSL_free(der);
        return nullptr;
    }
    cert->x509 = x509;
    cert->der = der;
    // Issuer and subject point into the X509 and stay valid while the record holds its reference.
    cert->head.issuer = X509_get_issuer_name(x509);
    cert->head.subject = X509_get_subject_name(x509);
    cert->head.der = der;
    cert->head.der_len = size_t(len);
    return cert;
}

extern "C" hostkit_cert *hostkit_cert_read_pem(const char *path)
{
    FILE *f = std::fopen(path, "rb");
    if (!f)
        return nullptr;
    X509 *x509 = PEM_read_X509(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    hostkit_cert *cert = hostkit_cert_new(x509);
    // Drops the reference from reading; when reading failed, x509 is null, hostkit_cert_new
    // returns null and X509_free does nothing.
    X509_free(x509);
    return cert;
}

extern "C" certmap_cert *hostkit_cert_head(hostkit_cert *cert) { return cert ? &cert->head : nullptr; }

extern "C" X509 *hostkit_cert_x509(const certmap_cert *head) { return head ? from_head(head)->x509 : nullptr; }

extern "C" void hostkit_cert_free(hostkit_cert *cert)
{
    if (!cert)
        return;
    OPENSSL_free(cert->der);
    X509_free(cert->x509);
    hostkit::mem_free(cert);
}

extern "C" char *hostkit_cert_nametoascii(void *x509_name)
{
    if (!x509_name)
        return nullptr;
    BIO *out = BIO_new(BIO_s_mem());
    if (!out)
        return nullptr;
    char *text = nullptr;
    if (write_name(out, static_cast<const X509_NAME *>(x509_name))) {
        char *data = nullptr;
        // The memory BIO's data has no terminator, so it is copied into a buffer one byte longer
        // and terminated.
        long len = BIO_get_mem_data(out, &data);
        text = static_cast<char *>(hostkit::mem_alloc(size_t(len) + 1));
        if (text) {
            if (len > 0)
                std::memcpy(text, data, size_t(len));
            text[len] = '\0';
        }
    }
    BIO_free(out);
    return text;
}

extern "C" void hostkit_cert_freestr(char *text) { hostkit::mem_free(text); }

extern "C" certmap_cert *hostkit_cert_dup(certmap_cert *head)
{
    if (!head)
        return nullptr;
    // A new record with its own DER copy and another reference on the same X509.
    return hostkit_cert_head(hostkit_cert_new(from_head(head)->x509));
}

extern "C" void hostkit_cert_destroy(certmap_cert *head) { hostkit_cert_free(head ? from_head(head) : nullptr); }

extern "C" void hostkit_cert_setparams(certmap_params *params)
{
    params->cert_nametoascii = hostkit_cert_nametoascii;
    params->cert_freestr = hostkit_cert_freestr;
    params->cert_dup = hostkit_cert_dup;
    params->cert_destroy = hostkit_cert_destroy;
}
