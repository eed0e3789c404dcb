// Inside administrator recognition: the keys of the domain entry's table,
// the directory reads of the group walk, the walk and the check.
//
// A question is a check request; a check that finds the domain's table not
// yet loaded searches the administrator groups and walks them, one walk
// request per level of nesting. Run synchronously both live on the caller's
// stack. Run asynchronously each lives in a block of the host's glue on the
// caller's dispatcher: the blocks nest (check, walk, nested walk, ...) and
// each ends with slot 10, whose callback resumes the request around it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dmap/dmap_internal.h"
#include "vexcore/duser.h"

// ---- keys ----

// The longest key the table takes, terminator not counted.
constexpr int DUSER_MAXKEY = DMAP_MAXTEXT;

// "DUSER_ADMIN_DN|" and the canonical form of `dn` into key (DMAP_TEXT_ROOM
// bytes): its length, or -1 when the DN is over 1024 characters, holds a
// NUL, or the key would not fit.
int duser_dn_key(const char *dn, size_t dnlen, char *key);

// "DUSER_ADMIN_ID|" and `id`, then "@" and `domain` when `domain` is not
// null, into key: its length, or -1 as for duser_dn_key.
int duser_id_key(const char *id, size_t idlen, const char *domain, int domain_len, char *key);

// Adds a key to the entry's table. False when it could not be stored (no
// memory): the table then lacks an administrator and must not count as
// loaded.
bool duser_record(dmap_entry *entry, const char *key, int len, void *print_arg);

// ---- directory reads ----

// The values of one attribute of a directory entry, as the pool or the
// host's client gives them (with their lengths, so a value holding a NUL is
// seen as such).
struct duser_values {
    const char *const *pool_values;
    const uint32_t *pool_lengths;
    ldap_client_value **client_values;
    char **client_texts;  // a client without the length-aware read
};

// Reads the values of `attr` (none is an empty list).
void duser_dir_values(dmap *map, void *dir_entry, const char *attr, duser_values *out);
// Value i: true with its text and length, false past the last.
bool duser_value_at(const duser_values *values, int i, const char **text, size_t *len);
void duser_dir_free_values(dmap *map, duser_values *values);

// A search for the attributes `uid_attr` and `member_attr`. Without a glue
// it runs here: true, with *code and *result set. With one it runs through
// the pool on `disp`: false, and done(arg) runs on `disp` once *result is
// final (read the code with duser_dir_code); the caller must then leave its
// request alone, which may already be resuming.
bool duser_dir_search(dmap *map, const char *base, int scope, const char *filter, const async_glue *glue,
                      GDisp *disp, async_glue_fn done, void *arg, void **result, int *code);
// The code of a finished pool search.
int duser_dir_code(void *result);
// Prints "  Search returned ..." for a finished search.
void duser_dir_print_returned(dmap *map, void *print_arg, void *result, int code);

// A code that says the directory could not be asked (connection, time-out,
// memory), rather than that it refused: what it leaves out may be there.
bool duser_transient(int code);

// ---- the walk ----

enum { DUSER_WALK_DEPTH = 5 };

struct duser_walk {
    int state;               // DUSER_WALK_
    int depth;               // levels still to record; below 1 records nothing
    int status;              // the base-DN lookup's status
    int code;                // the member search's code
    int member_index;
    int meeting;             // the base-DN lookup's return and callback meet here
    bool in_block;
    bool *incomplete;        // the check's: set when something may be missing
    dmap_entry *entry;       // whose table is filled
    dmap_entry *found;       // the domain of the current entry's DN
    void *result;            // the result walked (not owned)
    void *current;           // its current entry
    void *member_result;     // the current member's search result (owned)
    duser_values ids;
    duser_values members;
    void *print_arg;
    // An asynchronous walk only (a synchronous walk has none of them, nor has
    // any walk nested in it):
    const async_glue *glue;
    GDisp *disp;
    async_glue_fn continuation;
    void *continuation_arg;
};

// A walk request over `result` for `check_entry`'s table.
void duser_walk_init(duser_walk *walk, dmap_entry *entry, void *result, int depth, bool *incomplete,
                     void *print_arg);

// Runs a walk from its current state. True when it has finished here; false
// when it went on in a block of the glue, whose completion calls the walk's
// continuation (the caller must then leave everything the walk was given
// alone until that runs).
bool duser_walk_run(duser_walk *walk);
