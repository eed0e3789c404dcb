/* dmap: the domain map -- a cached view of the hosted domains kept in an LDAP
 * directory. A domain name or a DN goes in; a reference-counted `dmap_entry`
 * comes out that tells the domain's names, the DN of its directory entry and
 * the base DN under which its users live, and reads the attributes of the
 * domain entry and of its base node.
 *
 * Conventions of the family:
 * - Results: 0 (DMAP_OK) for success; DMAP_ENOENT (-1) no such domain or no
 *   value, DMAP_ETOOLONG (-2) a text over 1024 characters or no search could
 *   be built, DMAP_ENOTLISTED (-3) an attribute that was not listed,
 *   DMAP_ELDAP (-4) an entry that could not be built or read; any positive
 *   number is the LDAP result code of a failed search. 95 means an
 *   asynchronous lookup is still running.
 * - Ownership: a lookup that returns 0 hands the caller one reference to the
 *   entry, given back with dmap_release_domain. Texts and value lists read
 *   from an entry live as long as the caller holds that reference. The map
 *   takes the parameter record it is made from; the texts the record points
 *   to stay the caller's (they are copied).
 * - Texts: names and DNs are (pointer, length) pairs on the way in and
 *   terminated on the way out; every name, DN and filter fits 1024
 *   characters plus a terminator, and whatever would not fit is refused,
 *   never cut.
 * - Debug output: every call that may print takes a `print_arg`, passed on
 *   to the parameter record's print function; a message prints only when
 *   the map's debug level exceeds its threshold. The print function may be
 *   called with the map's lock held and must not call the map.
 * - Threading: lookups, releases and reads may run on any thread at once;
 *   creation and disposal run alone. */
#ifndef VEXCORE_DMAP_H
#define VEXCORE_DMAP_H

#include <stdint.h>

#include "vexcore/async_glue.h"
#include "vexcore/ldap_client.h"
#include "vexcore/vexcore_export.h"

VEXCORE_BEGIN_DECLS

enum {
    DMAP_OK = 0,
    DMAP_ENOENT = -1,
    DMAP_ETOOLONG = -2,
    DMAP_ENOTLISTED = -3,
    DMAP_ELDAP = -4
};

/* The status of an asynchronous lookup that is still running. */
#define DMAP_PENDING 95

/* Longest name, DN or filter the map keeps, terminator not counted. */
#define DMAP_MAXTEXT 1024

/* Operations of dmap_access_user_info, and what they answer. */
enum {
    DMAP_FIND = 0,
    DMAP_ADD = 1,     /* insert if absent */
    DMAP_SET = 2,     /* insert, or keep what is there */
    DMAP_DELETE = 3
};
enum {
    DMAP_TABLE_DONE = 0,
    DMAP_TABLE_NOTFOUND = 1,
    DMAP_TABLE_FULL = 2,
    DMAP_TABLE_EXISTS = 3,
    DMAP_TABLE_TOOLONG = 4
};

/* Node selectors of dmap_get_values: the domain's own entry, its base node. */
enum {
    DMAP_DOMAIN_NODE = 1,
    DMAP_BASE_NODE = 2
};

typedef struct dmap dmap;
typedef struct dmap_entry dmap_entry;

/* Debug output, printf-style. */
typedef int (*dmap_print_fn)(void *print_arg, const char *format, ...);
/* Frees data a caller stored with dmap_access_user_info. */
typedef void (*dmap_user_free_fn)(void *user_data);
/* Runs once when a lookup has finished. */
typedef void (*dmap_callback_fn)(void *arg);
/* Called with each hosted domain name; nonzero to go on, 0 to stop. */
typedef int (*dmap_enumerate_fn)(const char *domain, void *arg);

/* The parameter record: 27 word-sized fields in this order. Obtain it from
 * dmap_initialize_parameters, change what differs, hand it to
 * dmap_initialize_domain_map. One of `ldap_client` and `pool` must be set. */
typedef struct dmap_params {
    dmap_print_fn print_fn;                 /* 0: none */
    dmap_user_free_fn user_free_fn;         /* 1: none */
    intptr_t debug_level;                   /* 2: 0; used only with print_fn */
    intptr_t schema;                        /* 3: 1 domain-component tree, 2 organization tree */
    intptr_t cache_ttl;                     /* 4: 900 seconds */
    struct ldap_client *ldap_client;        /* 5: host client, used when there is no pool */
    struct lpool_ctx *pool;                 /* 6: none */
    const async_glue *glue;                 /* 7: none; with a pool, enables asynchronous lookups
                                               (the socket context the pool was given) */
    intptr_t ldap_port;                     /* 8: 389; carried, not read */
    intptr_t search_timeout;                /* 9: 6000 hundredths of a second (client searches) */
    const char *extra1;                     /* 10: ""; carried, not read */
    const char *extra2;                     /* 11: "" */
    const char *extra3;                     /* 12: "" */
    const char *root_dn;                    /* 13: "o=internet" */
    const char *domain_filter;              /* 14: "(|(objectclass=inetDomain)(objectclass=inetdomainalias))" */
    const char *org_filter;                 /* 15: "(objectclass=velManagedOrganization)" */
    const char *preferred_domain_attr;      /* 16: "velPreferredDomain" */
    const char *associated_domain_attr;     /* 17: "associatedDomain" */
    const char *template_dn;                /* 18: "" (no template entry) */
    const char *search_filter_attr;         /* 19: "inetDomainSearchFilter" */
    const char *base_dn_attr;               /* 20: "inetDomainBaseDn" */
    const char *canonical_name_attr;        /* 21: "inetCanonicalDomainName" */
    const char *alias_attr;                 /* 22: "aliasedObjectName" */
    const char *admin_filter;               /* 23: administrator groups (read by duser_) */
    const char *member_attr;                /* 24: "uniqueMember" */
    const char *uid_attr;                   /* 25: "uid" */
    void *terminator;                       /* 26: null */
} dmap_params;

/* A new record with the defaults (texts are the library's constants), or
 * null when out of memory. */
VEXCORE_API dmap_params *dmap_initialize_parameters(void);

/* A new map; takes and frees `params` (also on failure). Null when out of
 * memory or when neither a client nor a pool is given. With a template DN
 * configured, reads the template entry before returning. */
VEXCORE_API dmap *dmap_initialize_domain_map(dmap_params *params, void *print_arg);

/* Destroys the map. REQUIRES: every entry handed out has been released. */
VEXCORE_API void dmap_dispose_domain_map(dmap *map, void *print_arg);

/* Which hosted domain `name` (namelen bytes) denotes. On 0, *entry holds one
 * reference; otherwise *entry is null. The callback, when given, runs exactly
 * once with callback_arg when the lookup has finished. With a dispatcher, a
 * callback and `status` given, and a map over a pool with a glue, the lookup
 * may go asynchronous: it returns 95 and fills *entry and *status before the
 * callback runs (both must stay valid until then). Returns the status, also
 * stored in *status when given. */
VEXCORE_API int dmap_locate_domain(dmap *map, const char *name, int namelen, dmap_entry **entry,
                                   void *print_arg, GDisp *disp, dmap_callback_fn callback,
                                   void *callback_arg, int *status);

/* Which hosted domain the DN `dn` (dnlen bytes) belongs to: the domain that
 * is canonical for the DN or its nearest ancestor that is a base DN. Same
 * results and asynchronous rules as dmap_locate_domain. */
VEXCORE_API int dmap_locate_basedn(dmap *map, const char *dn, int dnlen, dmap_entry **entry,
                                   void *print_arg, GDisp *disp, dmap_callback_fn callback,
                                   void *callback_arg, int *status);

/* Gives back one reference. REQUIRES: an entry. */
VEXCORE_API void dmap_release_domain(dmap_entry *entry, void *print_arg);

/* The entry's texts, terminated; *len receives the length when len is not
 * null. They never change while the entry lives. */
VEXCORE_API const char *dmap_get_domain_name(const dmap_entry *entry, int *len);
VEXCORE_API const char *dmap_get_canonical_name(const dmap_entry *entry, int *len);
VEXCORE_API const char *dmap_get_lower_canonical_name(const dmap_entry *entry, int *len);
VEXCORE_API const char *dmap_get_base_dn(const dmap_entry *entry, int *len);
VEXCORE_API const char *dmap_get_domain_dn(const dmap_entry *entry, int *len);

/* The values of `attr` on the nodes `which` selects (domain entry first):
 * 0 with a null-terminated list owned by the entry, -1 when the selected
 * nodes have none, -3 when a list of attributes exists and `attr` is not on
 * it, -2 when `attr` is over 1024 characters or no more names fit. */
VEXCORE_API int dmap_get_values(dmap_entry *entry, const char *attr, char ***values, int which,
                                void *print_arg);

/* As dmap_get_values, but on 0 the caller owns a copy: *values is a
 * null-terminated list and *lengths (when lengths is not null) the matching
 * lengths followed by -1, all in one block freed with dmap_free_values. */
VEXCORE_API int dmap_get_values_copy(dmap_entry *entry, const char *attr, char ***values,
                                     intptr_t **lengths, int which, void *print_arg);

/* Frees a block from dmap_get_values_copy; null is accepted. */
VEXCORE_API void dmap_free_values(char **values);

/* Declares an attribute the caller will read. From the first call on,
 * searches ask for the listed names (and the map's own) only, and reading
 * any other name answers -3. Listing a new name makes every cached node
 * stale. 1 when `attr` is listed (newly or already), 0 when it could not be. */
VEXCORE_API int dmap_list_known_attribute(dmap *map, const char *attr, void *print_arg);

/* Per-entry data of the caller, keyed by text without regard to letter case.
 * DMAP_ADD and DMAP_SET store *user_data under a new key and leave an
 * existing key's data as it is, handing that back in *user_data; DMAP_FIND
 * hands back the stored data; DMAP_DELETE frees it with the user_free_fn
 * and takes a null user_data. Returns a DMAP_TABLE_ code. */
VEXCORE_API int dmap_access_user_info(dmap_entry *entry, const char *key, int keylen, int op,
                                      void **user_data, void *print_arg);

/* Calls `fn` with every hosted domain's name (`arg` is also the print
 * argument). Returns the number of calls that asked to go on, 0 when the
 * directory has no domains, -1 when the search failed. */
VEXCORE_API int dmap_enumerate_domains(dmap *map, dmap_enumerate_fn fn, void *arg);

/* Statistics of the domain (base DN) cache. Every out-pointer may be null.
 * Returns 0. */
VEXCORE_API int dmap_domain_statistics(dmap *map, int *nodes, double *capacity_pct, double *chains_pct,
                                       double *average_chain, int *longest_chain, int *hits, int *misses,
                                       int *inserts, int *deletes, int *expired);
VEXCORE_API int dmap_basedn_statistics(dmap *map, int *nodes, double *capacity_pct, double *chains_pct,
                                       double *average_chain, int *longest_chain, int *hits, int *misses,
                                       int *inserts, int *deletes, int *expired);

/* Sets the debug level (it prints only with a print function). */
VEXCORE_API void dmap_set_debug(dmap *map, int level);

/* The constant text of a result code. */
VEXCORE_API const char *dmap_err2string(int code);

/* ---- names, DNs and filters: pure text operations on bounded buffers ---- */

/* Failure kinds of dmap_fix_domain_name. */
enum {
    DMAP_NAME_ILLEGAL = -1,  /* a byte no domain name holds, or an empty label */
    DMAP_NAME_TOOLONG = -2,  /* more than 1024 characters kept */
    DMAP_NAME_EMPTY = -3     /* nothing kept */
};

/* The canonical string form of a DN (components joined by ","; spaces
 * around "=", "," and "+" and the characters <, >, " dropped; letter case
 * kept). Only the first 1024 bytes of `dn` are read; `out` needs the bytes
 * read plus one. Returns the output length. */
VEXCORE_API int dmap_canonicalize_dn(const char *dn, int len, char *out);

/* The canonical components of a DN, each terminated, one after another in
 * `out` (room for the bytes read plus one), their starts in `components`
 * (room for 1025 pointers) followed by null. Returns the number. */
VEXCORE_API int dmap_split_dn(const char *dn, int len, char *out, char **components);

/* Cleans a domain name: whitespace dropped, letters, digits, "-", "." and
 * "_" kept as they are. Returns the length written to `out` (room for 1025
 * bytes, terminated), or a DMAP_NAME_ failure kind. */
VEXCORE_API int dmap_fix_domain_name(const char *name, int len, char *out);

/* The domain name of a DN below the map's root DN ("dc=abc,dc=def,o=internet"
 * gives "abc.def"), into `out` (room for 1025 bytes). Returns its length, or
 * -1 when the DN gives no name. */
VEXCORE_API int dmap_dn_to_domain(const dmap *map, const char *dn, int len, char *out);

/* The DN of a domain's entry in the domain-component tree ("abc.def" gives
 * "dc=abc,dc=def," and the root DN), into `out` (room for 1025 bytes).
 * Returns its length, or -1 when it would not fit. */
VEXCORE_API int dmap_domain_to_dn(const dmap *map, const char *name, int len, char *out);

/* Appends `templ` to the terminated text in `out` (room for 1025 bytes),
 * with "%V" replaced by `value` and "%" before any other character dropped.
 * Returns the new length, or -1 when it would not fit (out is then unusable). */
VEXCORE_API int dmap_expand_filter(char *out, const char *templ, int templ_len, const char *value,
                                   int value_len);

/* Escapes a terminated text for use as a filter value: ( ) * \ become \28
 * \29 \2A \5C. Into `out` (room for 1025 bytes), terminated. Returns the
 * length, or -1 when it would not fit. */
VEXCORE_API int dmap_escape_filter_value(const char *value, char *out);

/* Removes the first component of a canonical DN in place (`dn` terminated,
 * *len its length, updated). Returns 1 when a non-empty DN remains, 0 when
 * nothing does or the DN has a single component (then it is unchanged). */
VEXCORE_API int dmap_strip_first_rdn(char *dn, int *len);

VEXCORE_END_DECLS

#endif
