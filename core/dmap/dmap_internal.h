// Inside the domain map: the cache tables, the map, the entry, the result
// holder and the few directory calls the lookups make. Shared by the files of
// core/dmap/ and by the identity family, which reads entries and the map's
// parameters directly.
//
// Locking: `dmap::lock` guards the three tables, every entry's refcount,
// value slots and user_info, every holder's refcount and the list of known
// attributes (marked below for clang's analysis, the holders' count aside).
// Lock order: it is a leaf. Under it the map calls only the host's print and
// user-data free functions; directory calls (pool, host client, glue) run
// without it.
#pragma once

#include <atomic>
#include <cstdint>

#include "vexcore/dmap.h"
#include "vexcore/ldap_client.h"
#include "vexcore/p_thread.h"
#include "vex_lock.h"

constexpr int DMAP_TEXT_ROOM = DMAP_MAXTEXT + 1;
constexpr int DMAP_MAX_ATTRS = 256;
constexpr int DMAP_MAX_NODES = 100000000;
constexpr int DMAP_INITIAL_BITS = 7;
constexpr int DMAP_MAX_BITS = 24;

// ---- cache tables ----

struct dmap_node {
    dmap_node *next;
    int generation;
    int64_t stamp;        // seconds; the node lives until stamp + ttl
    int keylen;
    dmap_entry *value;    // null: a negative answer
    void *user;
    int insertion;        // node count when inserted: an attribute's index
    char key[1];          // lower case, terminated; allocated to its length
};

struct dmap_table {
    int count;
    int max_count;
    int bits;
    int ttl;              // negative: nodes never expire
    int generation;
    int key_mode;         // always 0: keys folded to lower case
    dmap_node **chains;   // 2^bits heads, allocated at the first insert
    int hits, misses, inserts, deletes, expired;
};

struct dmap_table_stats {
    int nodes;
    double capacity_pct;
    double chains_pct;
    double average_chain;
    int longest_chain;
};

void dmap_table_init(dmap_table *table, int max_count, int bits, int ttl);
dmap_table_stats dmap_table_statistics(const dmap_table *table);
uint32_t dmap_hash(const char *key, int len, int bits);

// ---- the map ----

// The parameter copy: the record, the lengths of its texts, the texts.
struct dmap_param_block {
    dmap_params params;
    int lens[27];
};

struct dmap {
    vex_mutex lock;
    dmap_table domains VEX_GUARDED_BY(lock);
    dmap_table basedns VEX_GUARDED_BY(lock);
    dmap_table attributes VEX_GUARDED_BY(lock);
    dmap_param_block *param_copy;
    const dmap_params *params;         // == &param_copy->params
    std::atomic<int> debug_level;
    dmap_print_fn print_fn;
    dmap_user_free_fn user_free_fn;
    ldap_client *client;
    struct lpool_ctx *pool;
    const async_glue *glue;
    int schema;
    int cache_ttl;
    char root_rdn_text[DMAP_TEXT_ROOM];
    char *root_rdns[DMAP_TEXT_ROOM + 1];
    int root_rdn_count;
    bool has_known_attrs VEX_GUARDED_BY(lock);
    int known_count VEX_GUARDED_BY(lock);
    const char *known_attrs[DMAP_MAX_ATTRS + 1] VEX_GUARDED_BY(lock);  // node keys of `attributes`
    void *template_result;
    char template_filter[DMAP_TEXT_ROOM];
    int template_filter_len;
    ldap_client_timeout timeout;
};

// Runs one operation (DMAP_FIND/ADD/SET/DELETE) under the map's lock; see
// the DMAP_TABLE_ codes. `map` supplies printing and the user-data free
// function and may be null in tests (which hold no lock).
int dmap_table_op(const char *key, int keylen, dmap_table *table, int op, dmap_node **node, dmap_entry **value,
                  void **user, int64_t now, void *print_arg, dmap *map) VEX_REQUIRES(map->lock);
void dmap_table_clear(dmap_table *table, void *print_arg, dmap *map) VEX_REQUIRES(map->lock);

// Prints when the map has a print function and its level exceeds `threshold`.
#define DMAP_PRINT(map, print_arg, threshold, ...)                                                   \
    do {                                                                                             \
        if ((map)->print_fn && (map)->debug_level.load(std::memory_order_relaxed) > (threshold))     \
            (map)->print_fn((print_arg), __VA_ARGS__);                                               \
    } while (0)

// The attribute names searches ask for, copied under the lock so that a
// search never reads a list another thread is extending. `names` is null
// (all attributes) until an attribute is listed.
struct dmap_attr_snapshot {
    const char *list[DMAP_MAX_ATTRS + 1];
    char **names;
};
void dmap_snapshot_attrs(dmap *map, dmap_attr_snapshot *snap);
void dmap_print_attrs(dmap *map, void *print_arg, int threshold, const dmap_attr_snapshot *snap);

// ---- entries ----

// Keeps the directory results that entries point into; shared by every entry
// built from one search result.
struct dmap_result_holder {
    int refcount;
    void *result;
    void *base_result;  // may equal result, or be null
    void *base_node;    // the entry at the base DN, or null when there is none
};

// A value slot that was read and found empty (slots not yet read are null).
extern void *const DMAP_ABSENT;

enum { DMAP_TEXT_CANONICAL, DMAP_TEXT_LOWER_CANONICAL, DMAP_TEXT_DOMAIN, DMAP_TEXT_BASE_DN, DMAP_TEXT_DOMAIN_DN,
       DMAP_TEXT_COUNT };

struct dmap_entry {
    int refcount VEX_GUARDED_BY(map->lock);
    int canonical_flag;
    int generation;
    int64_t created;
    const char *texts[DMAP_TEXT_COUNT];
    int lens[DMAP_TEXT_COUNT];
    dmap_result_holder *holder;
    void *domain_node;
    void *base_node;
    void **domain_values VEX_GUARDED_BY(map->lock);  // DMAP_MAX_ATTRS slots, allocated at the first read
    void **base_values VEX_GUARDED_BY(map->lock);
    dmap *map;
    dmap_table user_info VEX_GUARDED_BY(map->lock);
    // 1 once the domain's administrator groups have been walked; read and
    // set by questions running at once on several threads.
    std::atomic<intptr_t> admins_loaded;
    char text_area[1];     // the five texts, allocated to their lengths
};

// Takes one reference on an entry found in `map`'s tables (so one of `map`,
// a tie the analysis cannot see); the new count.
inline int dmap_entry_ref_locked([[maybe_unused]] dmap *map, dmap_entry *entry) VEX_REQUIRES(map->lock) VEX_NO_THREAD_SAFETY_ANALYSIS
{
    return ++entry->refcount;
}
// Drops one reference.
void dmap_entry_unref_locked(dmap_entry *entry, void *print_arg) VEX_REQUIRES(entry->map->lock);
// Drops one reference of a holder (freeing its results at 0).
void dmap_holder_unref_locked(dmap *map, dmap_result_holder *holder, void *print_arg) VEX_REQUIRES(map->lock);

// ---- directory access (through the pool when there is one, else the client) ----

int dmap_dir_search(dmap *map, const char *base, int scope, const char *filter, char **attrs, void **result);
// The operation configuration of the map's pool searches (result cache off).
struct lpool_actconf dmap_search_conf(dmap *map);
const char *dmap_dir_errtext(dmap *map, int code);
// Prints "  Search returned ..." for a client search (the pool logs its own).
void dmap_dir_print_returned(dmap *map, void *print_arg, int threshold, int code);
// Entries of a result: the count, or -1 when it cannot be had.
int dmap_dir_count(dmap *map, void *result);
void *dmap_dir_first(dmap *map, void *result);
void *dmap_dir_next(dmap *map, void *entry);
// The entry's DN into out (DMAP_TEXT_ROOM bytes): its length, or -1 when
// there is none or it would not fit.
int dmap_dir_dn(dmap *map, void *entry, char *out);
// The values of an attribute, or null; free with dmap_dir_free_values.
char **dmap_dir_values(dmap *map, void *entry, const char *attr);
void dmap_dir_free_values(dmap *map, char **values);
// One value of an attribute into out (DMAP_TEXT_ROOM bytes): its length, or
// -1 when it is absent or would not fit (a value is never used cut).
int dmap_dir_single_value(dmap *map, void *entry, const char *attr, char *out);
// The first of an attribute's values into out (DMAP_TEXT_ROOM bytes), the
// same through the pool and the client: its length, -1 when there is none,
// DMAP_VALUE_TOO_LONG when it would not fit.
constexpr int DMAP_VALUE_TOO_LONG = -2;
int dmap_dir_first_value(dmap *map, void *entry, const char *attr, char *out);
void dmap_dir_free_result(dmap *map, void *result);

// ---- lookups ----

// The texts of an entry being built, gathered before it is allocated; kept
// in the request so that a build can wait for its base-node search.
struct dmap_build_state {
    void *dir_entry;
    void *base_node;
    void *base_result;           // the base-node search's result, owned here
    bool searched;               // a base-node search was made
    char domain_name[DMAP_TEXT_ROOM];
    int domain_len;
    char base_dn[DMAP_TEXT_ROOM];
    int base_len;
    char domain_dn[DMAP_TEXT_ROOM];
    int domain_dn_len;
    char canonical[DMAP_TEXT_ROOM];
    int canonical_len;
};

// One lookup, from its start to its answer. A synchronous lookup keeps it on
// the caller's stack; an asynchronous one in a block of the host's glue,
// resumed on the dispatcher after each pool search.
struct dmap_request {
    int state;                   // the step to resume (DMAP_STEP_)
    int generation;
    int code;                    // the code of the last search
    dmap *map;
    int64_t time;
    void *print_arg;
    char **values;               // schema 2: the associated domains of the found entry
    void *result;                // the search result until a holder takes it
    void *current_entry;         // the directory entry being built
    dmap_result_holder **holder_slot;
    dmap_result_holder *holder;  // a base-DN scan's shared holder
    dmap_entry *chosen;          // a base-DN scan's answer so far
    int pass;                    // a base-DN scan's pass (0, 1) at the current DN
    int name_len;
    int alias_len;
    int dn_len;
    // Asynchronous lookups only:
    const async_glue *glue;
    GDisp *disp;
    dmap_entry **out_entry;
    int *out_status;
    void **pending_cell;         // where the search in flight stores its result
    // The texts last: a lookup answered from the cache clears none of them.
    char name[DMAP_TEXT_ROOM];
    char alias_name[DMAP_TEXT_ROOM];
    char dn[DMAP_TEXT_ROOM];
    dmap_build_state build;
};

enum {
    DMAP_STEP_DOMAIN_SEARCH = 0,
    DMAP_STEP_DOMAIN_FOUND = 1,
    DMAP_STEP_BASE_NODE_FOUND = 3,
    DMAP_STEP_DN_SEARCH = 5,
    DMAP_STEP_DN_FOUND = 6,
    DMAP_STEP_SCAN = 8
};

// Starts a search for the request. True when it is done (synchronously),
// with req->code and *cell set; false when it runs asynchronously and the
// request resumes at `next_state` afterwards (the caller must then leave the
// request alone: it may already be resuming).
bool dmap_request_search(dmap_request *req, const char *base, int scope, const char *filter, void **cell,
                         int next_state);

// too_long: a base DN the entry could not hold whole (refused, never cut).
enum class dmap_build_outcome { entry, none, failed, too_long, pending };

// Turns a found directory entry into a cached dmap_entry (*built, with one
// reference for the caller plus one per table node). `pending`: a base-node
// search runs; call dmap_build_resume when the request resumes at
// DMAP_STEP_BASE_NODE_FOUND.
dmap_build_outcome dmap_build_entry(dmap_request *req, void *dir_entry, dmap_entry **built);
dmap_build_outcome dmap_build_resume(dmap_request *req, dmap_entry **built);

// Stores a negative answer for a name (lock taken inside).
void dmap_cache_negative(dmap_request *req, const char *name, int len);
