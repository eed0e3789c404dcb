// Inside certificate mapping: the mapper and its maps, the mapping request,
// the component builders and the directory calls the mapping makes.
//
// Locking: `certmapper::lock` guards the reference count; the maps, the
// parameters and the file text are read-only once certmap_new returns. The
// process-wide default mapper is read and referenced under one global lock,
// which certmap_release also takes, so a release on another thread cannot
// free the default between the read and the reference. Lock order: the
// default's lock, then a mapper's; neither is held across a directory call.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "vexcore/certmap.h"
#include "vexcore/p_thread.h"
#include "vex_lock.h"

struct lpool_result;
struct dmap_entry;

// The source name every assertion of the family reports.
constexpr const char *CERTMAP_SOURCE = "certmapper";

// One certificate map: eight words, in this order.
struct certmap_map {
    certmap_map *next;
    const char *name;
    const char *issuer_dn;
    char *dncomps;
    char *filtercomps;
    const char *cmapldapattr;
    intptr_t verifycert;
    intptr_t complen;  // summed length of the three component texts
};

struct certmapper {
    vex_mutex lock;
    int refcount VEX_GUARDED_BY(lock);
    certmap_map maps;       // the first map in place; further ones chained
    certmap_params params;  // memcx is the context actually used
    size_t file_size;
    char text[1];           // the file text, its terminator, then the five parameter texts
};

// The default mapper with one reference for the caller, or null.
certmapper *certmap_take_default();
// The default mapper's memory context (null: the library's default).
memcx *certmap_default_memcx();

// The map for an issuer DN: the first whose DN equals it ignoring case (a
// map without a DN matches any), else the one named "default", else null.
const certmap_map *certmap_find_map(const certmapper *me, const char *issuer);

// ---- building from components ----

enum class certmap_form { dn, filter };

// Builds a DN ("CN=a,O=b") or a filter ("(&(CN=a)(O=b))") from the subject
// DN's values named by `comps`. Each value is read in its DN form (quoted or
// escaped) and written escaped for where it goes, so no character of the
// certificate can end a value early. The output, terminated, must fit
// `room` bytes. Returns its length, or -1 when nothing matched, the subject
// or the list is malformed, or the output would not fit.
long certmap_build(const char *subject, const char *comps, certmap_form form, char *out, size_t room);

// `value` (len bytes) escaped as a filter value into out (room bytes,
// terminated): its length, or -1 when it would not fit.
long certmap_escape_filter(const char *value, size_t len, char *out, size_t room);

// ---- the mapping request ----

enum {
    CERTMAP_STEP_START = 0,
    CERTMAP_STEP_ATTR_FOUND = 1,
    CERTMAP_STEP_DN_SEARCH = 2,
    CERTMAP_STEP_DN_FOUND = 3,
    CERTMAP_STEP_FILTER_SEARCH = 4,
    CERTMAP_STEP_FILTER_FOUND = 5,
    CERTMAP_STEP_ENTRY = 6,
    CERTMAP_STEP_DOMAIN_FOUND = 7
};

// What a finished search was, for the request to read.
struct certmap_search {
    int code;
    int count;
    void *first;        // the first entry (pool or client), or null
    const char *text;   // the code's text
};

struct certmap_request {
    int state;
    bool async;              // lives in a block of the glue
    bool cleaned;            // the clean-up ran: the block's event function leaves it alone
    bool cert_owned;         // `cert` is a duplicate of ours
    bool pool_held;          // a reference on params.lpool is ours
    std::atomic<int> lookup_phase;  // a domain lookup against its callback
    certmap_cert *cert;      // the certificate to verify against, or null
    certmapper *me;          // one reference for the call
    const certmap_map *map;  // or null
    char **out_uid;
    int *out_error;
    void *result;            // the current search result (pool or client)
    int code;                // the client search's code
    const char *search_base; // the current search, for messages
    const char *search_filter;
    dmap_entry *domain;      // the user's domain (one reference)
    int dmap_status;
    char *uid;               // the identifier, its terminator, the entry's DN, its terminator
    size_t uid_len;
    size_t dn_pos;
    size_t dn_len;
    const char *filter;      // "(objectclass=*)" or the one built from filtercomps
    const char *base;        // the base of the base-scope search
    const char *attrs[3];    // uidattr and, verifying, certattr
    certmap_params params;   // the parameters in use, texts copied into the work area
    char *subject;
    size_t subject_len;
    char *work_free;         // the work area's free position
    size_t work_room;
    char area[1];            // the work area, allocated to its size
};

// Starts a search; true when it finished here (req->result holds it),
// false when it runs on and resumes the request on the dispatcher.
bool certmap_dir_search(certmap_request *req, const char *base, int scope, const char *filter);
// Reads the finished search of req->result.
certmap_search certmap_dir_read(certmap_request *req);
// The entry's DN: 0 with (dn, dn_len), given back with certmap_dir_free_dn;
// else the client's code (1 when it gave none).
int certmap_dir_dn(certmap_request *req, void *entry, const char **dn, size_t *dn_len);
void certmap_dir_free_dn(certmap_request *req, const char *dn);
const char *certmap_dir_errtext(certmap_request *req, int code);
// Whether the entry holds the request's certificate as a value of certattr.
bool certmap_dir_has_cert(certmap_request *req, void *entry);

// The first two values of an attribute with their lengths, and the count.
struct certmap_values {
    const char *values[2];
    size_t lens[2];
    int count;
    ldap_client_value **client_values;  // the client's list, given back after
    char **client_texts;                 // the same from a client without lengths
};
// 0 (count 0 when the entry has none), or the client's code.
int certmap_dir_values(certmap_request *req, void *entry, const char *attr, certmap_values *out);
void certmap_dir_free_values(certmap_request *req, certmap_values *values);
void certmap_dir_release(certmap_request *req);

// Resumes a request after its search or domain lookup ran asynchronously.
void certmap_resume(void *arg);
