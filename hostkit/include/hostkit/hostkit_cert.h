/* hostkit's certificate record for certificate mapping: an OpenSSL X509
 * behind the `certmap_cert` head that libvexcore reads, and the four host
 * functions of `certmap_params` over it.
 *
 * Name texts: RFC 2253 order (the most specific RDN first), RDNs joined by
 * ", " and the values of a multi-valued RDN by " + ", each attribute by its
 * short name ("CN", "OU", "DC", ...) except the e-mail address, written "E";
 * values escaped as RFC 2253 does (",", "+", "\"", "\\", "<", ">", ";", a
 * leading "#" or space, a trailing space, control bytes as "\XX"), UTF-8
 * kept as it is. So a certificate-map file names an issuer as, for example,
 * "CN=Example CA, O=Example, C=US".
 *
 * Ownership: records come from hostkit's memory context (hostkit_set_memcx)
 * and each holds its own reference on its X509. Texts from
 * hostkit_cert_nametoascii are freed with hostkit_cert_freestr. */
#ifndef HOSTKIT_HOSTKIT_CERT_H
#define HOSTKIT_HOSTKIT_CERT_H

#include <openssl/x509.h>

#include "vexcore/certmap.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct hostkit_cert hostkit_cert;

/* A record over `x509` (which keeps its own reference), or null when memory
 * ran out or the certificate cannot be encoded. */
hostkit_cert *hostkit_cert_new(X509 *x509);

/* A record over the first certificate of a PEM file, or null. */
hostkit_cert *hostkit_cert_read_pem(const char *path);

/* The head libvexcore takes, and the X509 behind a head made here. */
certmap_cert *hostkit_cert_head(hostkit_cert *cert);
X509 *hostkit_cert_x509(const certmap_cert *head);

/* Frees a record (null is ignored). */
void hostkit_cert_free(hostkit_cert *cert);

/* The host functions of certmap_params: an X509_NAME as text (null on
 * failure), its free, a duplicate of a record (another reference on the
 * same X509), its free. */
char *hostkit_cert_nametoascii(void *x509_name);
void hostkit_cert_freestr(char *text);
certmap_cert *hostkit_cert_dup(certmap_cert *head);
void hostkit_cert_destroy(certmap_cert *head);

/* Fills the four certificate functions of `params`. */
void hostkit_cert_setparams(certmap_params *params);

#ifdef __cplusplus
}
#endif

#endif
