/* certmap: turns client certificates into user identifiers. A `certmapper`
 * holds the rules read from a certificate-map file (named maps, each tied to
 * the DN of a certificate issuer and saying which parts of the subject name
 * locate the user's directory entry) and a default parameter record;
 * certmap_certtouid finds the one directory entry of a certificate's
 * subject and hands back its identifier, optionally followed by "@" and the
 * hosted domain of the entry.
 *
 * Conventions of the family:
 * - The certificate record belongs to the host. The library reaches it
 *   through `certmap_cert`, a head the host puts first in its own record:
 *   the issuer and subject name members (handed to the host's
 *   `cert_nametoascii`, never read by the library) and the DER encoding
 *   (compared byte for byte with directory values). A host whose
 *   certificates carry more keeps it behind the head; `cert_dup` and
 *   `cert_destroy` receive and return the whole record through its head.
 * - Ownership: certmap_new hands back a mapper with one reference, given
 *   back with certmap_release; each mapping holds a reference of its own
 *   while it runs. The mapper copies the parameter record and its five
 *   texts; the host's functions, contexts and handles stay the host's. An
 *   identifier handed out is freed with certmap_freeuid.
 * - Memory: the mapper and every mapping allocate through the `memcx` of
 *   the parameters in use (null: the library's default), except the
 *   identifier handed out, which comes from the mapper's own context so
 *   that certmap_freeuid gives it back where it came from.
 * - Logging: through the parameters' `log` (null: standard error), syslog
 *   levels as in logcx.h.
 * - Results: a mapping reports through *out_uid (null on failure) and, for
 *   a directory outage, *out_error (below); it never returns a code.
 * - Threading: a mapper is read-only after certmap_new apart from its
 *   reference count; mappings may run on any number of threads at once.
 *   Asynchronous mappings run their callback on the host's dispatcher. */
#ifndef VEXCORE_CERTMAP_H
#define VEXCORE_CERTMAP_H

#include <stddef.h>

#include "vexcore/async_glue.h"
#include "vexcore/ldap_client.h"
#include "vexcore/logcx.h"
#include "vexcore/memcx.h"
#include "vexcore/vexcore_export.h"

VEXCORE_BEGIN_DECLS

typedef struct certmapper certmapper;
struct lpool_ctx;
struct dmap;

/* The head of the host's certificate record. */
typedef struct certmap_cert {
    void *issuer;      /* the issuer name, as cert_nametoascii takes it */
    void *subject;     /* the subject name, likewise */
    const void *der;   /* the certificate's DER encoding */
    size_t der_len;
} certmap_cert;

/* A name member of the record as a DN text (freed with cert_freestr), or
 * null. */
typedef char *(*certmap_nametoascii_fn)(void *name);
typedef void (*certmap_freestr_fn)(char *text);
/* A copy of the record that outlives the caller's (given back with
 * cert_destroy), or null. */
typedef certmap_cert *(*certmap_dup_fn)(certmap_cert *cert);
typedef void (*certmap_destroy_fn)(certmap_cert *cert);
typedef void (*certmap_callback_fn)(void *cb_arg);

/* The parameter record: 21 word-sized fields in this order. */
typedef struct certmap_params {
    const char *basedn;                 /* 0: base DN of user searches; required by mappings */
    const char *default_domain;         /* 1: users of this domain get no "@domain", or null */
    const char *uid_separator_attr;     /* 2: domain attribute whose first character marks where an
                                           identifier is cut before "@domain"; null: no domain */
    const char *uidattr;                /* 3: null means "uid" */
    const char *certattr;               /* 4: null means "userCertificate;binary" */
    struct lpool_ctx *lpool;            /* 5: the pool searches go through, or null */
    ldap_client *ldap_pool;             /* 6: the host client, used when lpool is null */
    struct dmap *domain_map;            /* 7: appends the user's domain, or null */
    void *dmap_print_arg;               /* 8: print_arg handed to the domain map */
    const async_glue *glue;             /* 9: with lpool, disp and callback: asynchronous mappings */
    struct logcx *log;                  /* 10: null: standard error */
    struct memcx *memcx;                /* 11: null: the library's default */
    GDisp *disp;                        /* 12: the host's dispatcher for asynchronous mappings */
    certmap_callback_fn callback;       /* 13: runs once when a mapping has finished, or null */
    void *cb_arg;                       /* 14 */
    void *reserved1;                    /* 15: not read */
    void *reserved2;                    /* 16: not read */
    certmap_nametoascii_fn cert_nametoascii; /* 17: required by mappings */
    certmap_freestr_fn cert_freestr;    /* 18: required by mappings */
    certmap_dup_fn cert_dup;            /* 19: needed for asynchronous mappings that verify */
    certmap_destroy_fn cert_destroy;    /* 20 */
} certmap_params;

/* Codes a mapping stores in *out_error: the directory's time-limit (3),
 * busy (51) and server-down (81) codes, the pool's time-out (85) and
 * connect (91) codes, and 90 when an asynchronous mapping that verifies
 * could not duplicate the certificate. Anything else (a certificate that
 * maps to nobody, memory that ran out elsewhere) leaves 0. */
enum {
    CERTMAP_ETIMELIMIT = 3,
    CERTMAP_EBUSY = 51,
    CERTMAP_ESERVERDOWN = 81,
    CERTMAP_ETIMEOUT = 85,
    CERTMAP_ENOMEM = 90,
    CERTMAP_ECONNECT = 91
};

/* Reads the certificate-map file at `path` and makes a mapper holding a
 * copy of `params` (null: all fields null). Null when the file does not
 * exist (silently), cannot be read or parsed (one message through
 * params->log), or memory ran out. */
VEXCORE_API certmapper *certmap_new(const char *path, const certmap_params *params);

/* Copies the mapper's parameters into *params and returns `me`; with `me`
 * null zeroes *params and returns null. */
VEXCORE_API certmapper *certmap_initparams(certmapper *me, certmap_params *params);

/* Makes `me` the process-wide default mapper (null clears it) and returns
 * it. The default holds no reference: releasing the last one clears it. */
VEXCORE_API certmapper *certmap_setdefault(certmapper *me);

/* Takes one more reference. REQUIRES: a mapper. */
VEXCORE_API void certmap_addref(certmapper *me);

/* Gives one reference back (null: the default mapper; REQUIRES: one
 * exists); the last frees the mapper. Returns 0. */
VEXCORE_API int certmap_release(certmapper *me);

/* Maps `cert` to the identifier of its user, with `me` (null: the default
 * mapper, read and referenced under one lock) and `params` (null: the
 * mapper's). Values taken from the subject are decoded from their DN form
 * and written escaped into the filter or DN they go to, so no subject can
 * widen a search or name another entry; an identifier that is empty, holds
 * a NUL or has a second value maps to nobody. *out_uid receives the
 * identifier (free with certmap_freeuid) or null; *out_error (optional) a
 * code of the list above or 0. The callback of the parameters runs exactly
 * once when the outcome is in: before a synchronous call returns, or later
 * on the dispatcher. A mapping is asynchronous when the parameters hold a
 * glue, a pool, a dispatcher and a callback (and, for a map that verifies
 * certificates, cert_dup); the caller keeps out_uid and out_error valid
 * until the callback. `reserved` is ignored. REQUIRES: out_uid; in the
 * parameters basedn, lpool or ldap_pool, cert_nametoascii, cert_freestr. */
VEXCORE_API void certmap_certtouid(certmapper *me, const certmap_params *params, void *reserved,
                                   certmap_cert *cert, char **out_uid, int *out_error);

/* Frees an identifier through the memory context of `me` (null: the
 * default mapper). Null is ignored. */
VEXCORE_API void certmap_freeuid(certmapper *me, char *uid);

VEXCORE_END_DECLS

#endif
