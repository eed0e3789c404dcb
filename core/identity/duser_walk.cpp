// The group walk: records the DN and identifiers of every entry of a search
// result, then searches each of its members and walks that result one level
// deeper, down to DUSER_WALK_DEPTH levels (a cycle of groups ends there).
//
// A walk that may go asynchronous takes a block of the glue when it starts;
// its directory steps then end the call and resume it on the dispatcher. A
// walk that cannot have a block runs synchronously to its end, and so does
// every walk nested in it: a nested walk resuming a parent that has already
// moved on would walk freed results and end the parent twice.
#include <atomic>
#include <cstring>

#include "duser_internal.h"
#include "vexcore/lpool.h"

namespace {

enum {
    DUSER_WALK_START = 0,    // take a block if asynchronous, then the first entry
    DUSER_WALK_LOCATED = 1,  // the current entry's domain is known
    DUSER_WALK_SEARCHED = 2, // the current member's search has ended
    DUSER_WALK_NESTED = 3,   // the walk of the current member has ended
    DUSER_WALK_ENTRY = 4,    // record the current entry
    DUSER_WALK_MEMBER = 5    // search the current member
};

dmap *map_of(const duser_walk *w) { return w->entry->map; }

void step(void *arg);

// Resumes a walk on its dispatcher: whatever ended (a search, a lookup, a
// nested walk) ran its callback inside a completion, and the next step may
// start another operation.
void resume_later(void *arg)
{
    auto *w = static_cast<duser_walk *>(arg);
    if (w->glue->schedule(w->disp, step, w) != 0)
        step(w);
}

void step(void *arg) { duser_walk_run(static_cast<duser_walk *>(arg)); }

// The base-DN lookup's callback runs before its return when the lookup is
// answered at once, and on the dispatcher when it is not: whichever of the
// two comes second goes on. Every access to the meeting word is atomic: the
// callback may run on another thread while the lookup is still returning.
std::atomic_ref<int> meeting(duser_walk *w) { return std::atomic_ref<int>(w->meeting); }
bool second_to_meet(duser_walk *w) { return meeting(w).fetch_add(1) == 1; }

void on_located(void *arg)
{
    auto *w = static_cast<duser_walk *>(arg);
    if (second_to_meet(w))
        resume_later(w);
}

void on_searched(void *arg)
{
    auto *w = static_cast<duser_walk *>(arg);
    w->code = duser_dir_code(w->member_result);
    resume_later(w);
}

void go_synchronous(duser_walk *w)
{
    w->glue = nullptr;
    w->disp = nullptr;
    w->continuation = nullptr;
    w->continuation_arg = nullptr;
}

// State START: moves the walk into a block when it may go asynchronous.
duser_walk *start(duser_walk *w)
{
    if (!w->glue)
        return w;
    void *block = w->glue->block(w->disp, sizeof *w, w->continuation, w->continuation_arg, nullptr);
    if (!block) {
        go_synchronous(w);
        return w;
    }
    auto *b = static_cast<duser_walk *>(block);
    std::memcpy(static_cast<void *>(b), w, sizeof *b);
    b->in_block = true;
    // Walks nested in this one resume it.
    b->continuation = resume_later;
    b->continuation_arg = b;
    return b;
}

// Ends a walk: a block completes (its callback resumes what is around it).
bool finish(duser_walk *w)
{
    if (!w->in_block)
        return true;
    w->glue->complete(w->disp);
    return false;
}

void release_found(duser_walk *w)
{
    if (w->found)
        dmap_release_domain(w->found, w->print_arg);
    w->found = nullptr;
}

// Records the current entry's DN and reads its identifiers and members.
// False when the entry is to be skipped. Its canonical DN goes to `dn`.
bool take_entry(duser_walk *w, char *dn, int *dn_len)
{
    dmap *map = map_of(w);
    char raw[DMAP_TEXT_ROOM];
    int raw_len = dmap_dir_dn(map, w->current, raw);
    if (raw_len < 0)
        return false;
    char key[DMAP_TEXT_ROOM];
    int key_len = duser_dn_key(raw, size_t(raw_len), key);
    if (key_len < 0)
        return false;
    *dn_len = dmap_canonicalize_dn(raw, raw_len, dn);
    DMAP_PRINT(map, w->print_arg, 1, "  Adding admin DN %.*s to hash\n", key_len, key);
    if (!duser_record(w->entry, key, key_len, w->print_arg))
        *w->incomplete = true;
    duser_dir_values(map, w->current, map->params->member_attr, &w->members);
    duser_dir_values(map, w->current, map->params->uid_attr, &w->ids);
    return true;
}

// Starts the lookup of the domain the current entry belongs to. False when
// it goes on asynchronously.
bool locate(duser_walk *w, const char *dn, int dn_len)
{
    dmap *map = map_of(w);
    w->state = DUSER_WALK_LOCATED;
    w->found = nullptr;
    if (!w->glue) {
        w->status = dmap_locate_basedn(map, dn, dn_len, &w->found, w->print_arg, nullptr, nullptr, nullptr, nullptr);
        return true;
    }
    meeting(w).store(0);
    dmap_locate_basedn(map, dn, dn_len, &w->found, w->print_arg, w->disp, on_located, w, &w->status);
    return second_to_meet(w);
}

// State LOCATED: the identifiers go in under the domain of the entry's DN,
// or under the walk's own domain when the DN belongs to no hosted domain.
void record_ids(duser_walk *w)
{
    dmap *map = map_of(w);
    const dmap_entry *domain = w->status == DMAP_OK && w->found ? w->found : nullptr;
    // Any other failure says nothing of where the entry belongs: recording
    // it under this domain could make it another user's identifier.
    if (w->status == DMAP_ENOENT)
        domain = w->entry;
    if (!domain) {
        *w->incomplete = true;
    } else {
        int name_len = 0;
        const char *name = dmap_get_canonical_name(domain, &name_len);
        const char *id;
        size_t id_len;
        for (int i = 0; duser_value_at(&w->ids, i, &id, &id_len); ++i) {
            char key[DMAP_TEXT_ROOM];
            int key_len = duser_id_key(id, id_len, name, name_len, key);
            if (key_len < 0)
                continue;
            DMAP_PRINT(map, w->print_arg, 1, "  Adding admin ID %.*s to hash\n", key_len, key);
            if (!duser_record(w->entry, key, key_len, w->print_arg))
                *w->incomplete = true;
        }
    }
    duser_dir_free_values(map, &w->ids);
    release_found(w);
}

// State MEMBER: searches the next member worth searching. True when a
// search has ended here (state SEARCHED), false when it runs on the
// dispatcher; *done when no member is left.
bool search_member(duser_walk *w, bool *done)
{
    dmap *map = map_of(w);
    *done = false;
    // Members of the deepest level would be searched only to be dropped.
    bool nested_records = w->depth - 1 >= 1;
    const char *value;
    size_t len;
    for (; nested_records && duser_value_at(&w->members, w->member_index, &value, &len); ++w->member_index) {
        // A member DN that cannot be held whole (or holds a NUL) is left
        // out rather than searched cut, which could find another entry.
        if (len == 0 || len > size_t(DMAP_MAXTEXT) || std::memchr(value, '\0', len))
            continue;
        char base[DMAP_TEXT_ROOM];
        std::memcpy(base, value, len);
        base[len] = '\0';
        w->state = DUSER_WALK_SEARCHED;
        return duser_dir_search(map, base, LDAP_CLIENT_SCOPE_BASE, "(objectclass=*)", w->glue, w->disp, on_searched,
                                w, &w->member_result, &w->code);
    }
    *done = true;
    return true;
}

// State SEARCHED: walks the member's entry one level deeper. False when the
// nested walk goes on asynchronously (it resumes this one in state NESTED).
bool walk_member(duser_walk *w)
{
    dmap *map = map_of(w);
    duser_dir_print_returned(map, w->print_arg, w->member_result, w->code);
    w->state = DUSER_WALK_NESTED;
    if (w->code != 0) {
        if (duser_transient(w->code))
            *w->incomplete = true;
        return true;
    }
    duser_walk nested = *w;
    nested.state = DUSER_WALK_START;
    nested.depth = w->depth - 1;
    nested.result = w->member_result;
    nested.current = nullptr;
    nested.member_result = nullptr;
    nested.found = nullptr;
    nested.ids = duser_values{};
    nested.members = duser_values{};
    nested.member_index = 0;
    nested.in_block = false;
    return duser_walk_run(&nested);
}

}  // namespace

void duser_walk_init(duser_walk *walk, dmap_entry *entry, void *result, int depth, bool *incomplete, void *print_arg)
{
    *walk = duser_walk{};
    walk->entry = entry;
    walk->result = result;
    walk->depth = depth;
    walk->incomplete = incomplete;
    walk->print_arg = print_arg;
}

bool duser_walk_run(duser_walk *w)
{
    dmap *map = map_of(w);
    for (;;) {
        switch (w->state) {
        case DUSER_WALK_START:
            if (w->depth < 1 || !w->result)
                return true;
            w = start(w);
            w->current = dmap_dir_first(map, w->result);
            w->state = DUSER_WALK_ENTRY;
            break;
        case DUSER_WALK_ENTRY: {
            if (!w->current)
                return finish(w);
            char dn[DMAP_TEXT_ROOM];
            int dn_len = 0;
            if (!take_entry(w, dn, &dn_len)) {
                w->current = dmap_dir_next(map, w->current);
                break;
            }
            w->member_index = 0;
            const char *first;
            size_t first_len;
            if (!duser_value_at(&w->ids, 0, &first, &first_len)) {
                duser_dir_free_values(map, &w->ids);
                w->state = DUSER_WALK_MEMBER;
                break;
            }
            if (!locate(w, dn, dn_len))
                return false;
            break;
        }
        case DUSER_WALK_LOCATED:
            record_ids(w);
            w->state = DUSER_WALK_MEMBER;
            break;
        case DUSER_WALK_MEMBER: {
            bool done = false;
            if (!search_member(w, &done))
                return false;
            if (done) {
                duser_dir_free_values(map, &w->members);
                w->current = dmap_dir_next(map, w->current);
                w->state = DUSER_WALK_ENTRY;
            }
            break;
        }
        case DUSER_WALK_SEARCHED:
            if (!walk_member(w))
                return false;
            break;
        case DUSER_WALK_NESTED:
            dmap_dir_free_result(map, w->member_result);
            w->member_result = nullptr;
            ++w->member_index;
            w->state = DUSER_WALK_MEMBER;
            break;
        default:
            return finish(w);
        }
    }
}
