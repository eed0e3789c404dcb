/* lpool: the LDAP connection pool -- searches over pooled, bound
 * connections, synchronously on the caller's thread or asynchronously on the
 * host's dispatchers, with an optional result cache.
 *
 * Conventions of the family:
 * - Pools (lpool_ctx) and results (lpool_result) are reference-counted:
 *   whoever receives one owns one reference and gives it back with
 *   lpool_release / lpool_result_release. Texts handed out by the accessors
 *   point into the result that holds them and live as long as it does.
 * - Codes: LDAP result codes as the server sent them (0 to 80), and the
 *   pool's own LPOOL_E* codes below; lpool_errstr gives the text of each.
 *   A search reports through its result (a result without entries carries
 *   the code); lpool_result_info reads it.
 * - Memory: the pool allocates what it owns through the memcx given to
 *   lpool_new, a search's result and operation through the memcx given to
 *   the search (null: the library's default). Cached results come from the
 *   pool's context, and must be released before the pool.
 * - Logging: every line goes through the pool's logcx and begins
 *   "(ldap 0x" with the operation's address.
 * - Threads: every function may be called from any thread. A result is
 *   read-only once handed out; a result shared between threads (a cached
 *   one) is released with its pool given.
 * - Asynchronous mode: an operation given a dispatcher (GDisp) runs on the
 *   socket context attached with lpool_setsocket and returns at once; its
 *   callback runs on that dispatcher, exactly once, when the outcome is
 *   final. That holds for every early failure too: whatever fails before or
 *   at the start (no memory, a refused parameter, an empty password answered
 *   without asking) completes through the dispatcher, never inside the call.
 *   Without a dispatcher the callback runs inside the call when the
 *   operation ran, and not at all when it failed before its operation
 *   existed (no memory, a refused parameter of a change); the outcome is
 *   then in *out or *lderr when the call returns.
 * - Referrals and continuation references: the pool's bind DN and password
 *   go only to hosts of its own host lists (the creation list, the update
 *   list of lpool_setsparams, and explicit host lists the caller passes).
 *   A search referred elsewhere is followed anonymously; a change or a
 *   credential check referred elsewhere is not followed but ends as any
 *   unusable referral does (a change with 10, a check as a failed bind: the
 *   next host of its list, else 91), with a level-3 line naming the host. A host matches when its name (ignoring case) and its port (the
 *   configured one when none is written) are the same. */
#ifndef VEXCORE_LPOOL_H
#define VEXCORE_LPOOL_H

#include <stddef.h>
#include <stdint.h>

#include "vexcore/async_glue.h"
#include "vexcore/logcx.h"
#include "vexcore/memcx.h"
#include "vexcore/vexcore_export.h"

VEXCORE_BEGIN_DECLS

/* The pool's own codes, besides the LDAP result codes. */
enum {
    LPOOL_ELOCAL = 82,      /* writing a request failed */
    LPOOL_EDECODING = 84,   /* a response failed to decode */
    LPOOL_ETIMEOUT = 85,    /* the operation's time-out expired */
    LPOOL_ECONNECT = 88,    /* the connect timed out or was cancelled */
    LPOOL_EPARAM = 89,      /* bad parameter; a refused password */
    LPOOL_ENOMEM = 90,      /* out of memory */
    LPOOL_ESERVER = 91,     /* no server could be reached or bound */
    LPOOL_ETOOLONG = 95     /* a value did not fit the caller's buffer */
};

/* Search scopes (the LDAP enumeration). */
enum { LPOOL_SCOPE_BASE = 0, LPOOL_SCOPE_ONELEVEL = 1, LPOOL_SCOPE_SUBTREE = 2 };

#define LPOOL_ACTCONF_VERSION 1
#define LPOOL_CONFIG_VERSION 1
#define LPOOL_CONFIG_WORDS 29

/* The per-operation configuration: 12 signed 32-bit words. */
typedef struct lpool_actconf {
    int32_t sconf_version; /* 0: LPOOL_ACTCONF_VERSION */
    int32_t sizelimit;     /* 1: sizeLimit sent with a search (32767) */
    int32_t timelimit;     /* 2: timeLimit sent with a search, seconds (20) */
    int32_t deref;         /* 3: derefAliases sent with a search (0) */
    int32_t reserved4;     /* 4: carried (2) */
    int32_t trace;         /* 5: non-zero: requests and responses dumped to the log */
    int32_t cache;         /* 6: non-zero: answer from and store in the result cache */
    int32_t typesonly;     /* 7: typesOnly sent with a search */
    int32_t reserved8[4];  /* 8 to 11: carried */
} lpool_actconf;

/* The pool's configuration: 29 signed 32-bit words, exchanged whole with
 * lpool_getconfig / lpool_setconfig (an int32_t[LPOOL_CONFIG_WORDS] array
 * may stand in for it). Defaults in brackets. */
typedef struct lpool_config {
    int32_t port;          /* 0: plain port (389) */
    int32_t secure_port;   /* 1: secure port (636) */
    int32_t maxconn;       /* 2: connections per queue, above 0 (20) */
    int32_t reserved3;     /* 3: carried (3) */
    int32_t timeout;       /* 4: operation time-out, seconds (25) */
    int32_t lifetime;      /* 5: connection lifetime, seconds (2100) */
    int32_t connect_timeout; /* 6: seconds (10) */
    int32_t reserved7;     /* 7: carried */
    int32_t secure;        /* 8: non-zero: connections run TLS through the socket context */
    int32_t reserved9[2];  /* 9, 10: carried */
    int32_t cache_buckets; /* 11: result cache buckets; 0: no cache */
    int32_t cache_ttl;     /* 12: lifetime of a cached result, seconds (900) */
    lpool_actconf sconf;   /* 13 to 24: the default operation configuration */
    int32_t reserved25[4]; /* 25 to 28: carried */
} lpool_config;

/* One change record; an array of them ends with a record whose type is null. */
typedef struct lpool_mod {
    int32_t op;                  /* 0 add, 1 delete, 2 replace (modify only) */
    const char *type;            /* attribute type, terminated */
    const char *const *values;   /* null-terminated, or null for none */
    const uint32_t *lengths;     /* parallel to values, or null: terminated texts */
} lpool_mod;

typedef struct lpool_ctx lpool_ctx;
typedef struct lpool_result lpool_result;
typedef struct lpool_entry lpool_entry;

/* Run when an operation is complete. */
typedef void (*lpool_callback)(void *cbarg);

/* --- The pool --------------------------------------------------------- */

/* Creates a pool for `hosts` (one or more names or addresses separated by
 * blanks, each optionally with ":port"), binding its search and change
 * connections as `binddn` / `bindpw` (either null: anonymous). `log` and
 * `mem` may be null. Returns 0 with the pool in *out, or -1 with *out null. */
VEXCORE_API int lpool_new(lpool_ctx **out, const char *hosts, const char *binddn, const char *bindpw,
                          logcx *log, memcx *mem);

/* Copies the 29 configuration words into `config`. Returns 0, or -1 for a
 * version other than LPOOL_CONFIG_VERSION (nothing copied). */
VEXCORE_API int lpool_getconfig(lpool_ctx *ppool, void *config, int version);

/* Installs 29 configuration words and empties the result cache. Returns 0;
 * -1 for another version or a word 2 (maxconn) not above 0 (nothing
 * changed). Applies to operations and connections started afterwards. */
VEXCORE_API int lpool_setconfig(lpool_ctx *ppool, const void *config, int version);

/* Attaches the host's socket context (its label must lie between
 * ASYNC_SOCKETCTX_LABEL_V1 and ASYNC_SOCKETCTX_LABEL_COMPAT). */
VEXCORE_API void lpool_setsocket(lpool_ctx *ppool, async_glue *socketcx);

/* The server parameter array with at least `count` slots (slot 0: the host
 * list of changes), or null. An array handed out stays valid until the pool
 * is freed, also after a later call hands out a larger one. */
VEXCORE_API char **lpool_getsparams(lpool_ctx *ppool, int count);

/* Directs changes to the host list params[0] (null: back to the creation
 * list, which is then written into params[0]). Returns 0, 89 (missing
 * arguments) or 90 (no memory; the old list stays). */
VEXCORE_API int lpool_setsparams(lpool_ctx *ppool, char **params, int count);

VEXCORE_API void lpool_addref(lpool_ctx *ppool);
/* Drops a reference; the last one closes every connection and frees the
 * pool once the operations still waiting for a connection are done. */
VEXCORE_API void lpool_release(lpool_ctx *ppool);

/* The constant text of a code. `i18n_context` must be null. */
VEXCORE_API const char *lpool_errstr(void *i18n_context, int code);

/* --- Searches --------------------------------------------------------- */

/* Searches `base` with `scope` and `filter` (null: "(objectclass=*)") for
 * the attributes `attrs` (null-terminated; null or empty: all), on the
 * explicit host list `host` or (null) the pool's. `sconf` null means the
 * pool's default. *out is set to null at once and receives the result,
 * with one reference. With `pgd` the search runs asynchronously (the pool
 * must have a socket context). `callback(cbarg)` runs once when it is
 * complete (see the conventions above for early failures). */
VEXCORE_API void lpool_search(lpool_ctx *ppool, lpool_result **out, const char *host, const char *base,
                              int32_t scope, const char *filter, const char *const *attrs,
                              const lpool_actconf *sconf, memcx *mem, GDisp *pgd,
                              lpool_callback callback, void *cbarg);

/* The search an LDAP URL describes; `urllen` negative: a terminated text.
 * An unusable URL leaves *out null (asynchronously the callback is still
 * scheduled). */
VEXCORE_API void lpool_urlsearch(lpool_ctx *ppool, lpool_result **out, const char *url, ptrdiff_t urllen,
                                 const lpool_actconf *sconf, memcx *mem, GDisp *pgd,
                                 lpool_callback callback, void *cbarg);

/* --- Credential checks and changes --------------------------------------
 * Each reports its code in *lderr: 0 accepted; an LDAP code as the server
 * sent it; 49 for an empty password (no server is asked); 89 for a refused
 * password, missing arguments or a request that could not be encoded; 82,
 * 84, 85, 88, 91 as for searches; 90 while running, and when memory ran
 * out. `host` null or empty means the pool's queue. */

/* Checks `authdn` with `authpass` by binding as that user. Required:
 * ppool, lderr, authdn, authpass. */
VEXCORE_API void lpool_auth(lpool_ctx *ppool, int *lderr, const char *host, const char *authdn,
                            const char *authpass, memcx *mem, GDisp *pgd, lpool_callback callback, void *cbarg);
/* Applies `mods` (op: 0 add, 1 delete, 2 replace) to the entry `dn`. */
VEXCORE_API void lpool_modify(lpool_ctx *ppool, int *lderr, const char *host, const char *dn, const lpool_mod *mods,
                              const lpool_actconf *sconf, memcx *mem, GDisp *pgd, lpool_callback callback,
                              void *cbarg);
/* Adds the entry `dn` with the attributes of `mods`. */
VEXCORE_API void lpool_add(lpool_ctx *ppool, int *lderr, const char *host, const char *dn, const lpool_mod *mods,
                           const lpool_actconf *sconf, memcx *mem, GDisp *pgd, lpool_callback callback,
                           void *cbarg);
/* Deletes the entry `dn`. */
VEXCORE_API void lpool_delete(lpool_ctx *ppool, int *lderr, const char *host, const char *dn,
                              const lpool_actconf *sconf, memcx *mem, GDisp *pgd, lpool_callback callback,
                              void *cbarg);

/* --- Results and entries -------------------------------------------------
 * Where an entry is asked for, a live result with entries stands for its
 * first entry (not for lpool_copy_dn and lpool_copy_attrname). Attribute
 * indexes count from 1; 0 means 1 only when the entry has one attribute.
 * Every out-argument may be null; failing accessors clear them. */

/* The result's code: 0 when it has entries (text out unchanged), else its
 * code with its text; 90 for null, 89 for a record that is not a result. */
VEXCORE_API int lpool_result_info(const lpool_result *result, const char **text, lpool_entry **first,
                                  int *nentries, int *nattrs, int *nvals);
VEXCORE_API void lpool_result_addref(lpool_ctx *ppool, lpool_result *result);
VEXCORE_API void lpool_result_release(lpool_ctx *ppool, lpool_result *result);

VEXCORE_API lpool_entry *lpool_first_entry(const lpool_result *result);
VEXCORE_API lpool_entry *lpool_next_entry(const lpool_entry *entry);

/* 0, or -1 with every out cleared. */
VEXCORE_API int lpool_entry_info(const void *entry, const char **dn, int *dnlen, int *numattr, int *numval,
                                 int *charsize);
/* values: the attribute's values (null-terminated run); lengths: theirs. */
VEXCORE_API int lpool_attr_info(const void *entry, int index, const char **name, int *namelen,
                                const char *const **values, const uint32_t **lengths);
/* The first attribute named `name`, ignoring ASCII case. 0 or -1. */
VEXCORE_API int lpool_find_attr(const void *entry, const char *name, const char *const **values,
                                const uint32_t **lengths);

/* Copy into a buffer of `size` bytes, always terminated when size > 0; a
 * text that does not fit is cut. 0, or -1 (missing argument, bad index, cut). */
VEXCORE_API int lpool_copy_dn(const lpool_entry *entry, char *buf, size_t size, int *length);
VEXCORE_API int lpool_copy_attrname(const lpool_entry *entry, int index, char *buf, size_t size, int *length);
/* Value `index` (1 first; 0 the only one) of attribute `name`: 0, 16 (no
 * such attribute), 19 (no such value, or index 0 with several), 89
 * (missing argument) or 95 (cut). */
VEXCORE_API int lpool_copy_value(const void *entry, const char *name, int index, char *buf, size_t size,
                                 int *length);

/* 1 for a live entry / result, else 0 (null gives 0). */
VEXCORE_API int lpool_is_entry(const void *p);
VEXCORE_API int lpool_is_result(const void *p);

VEXCORE_END_DECLS

#endif
