// The question: whether a key is in the domain entry's table, after
// loading the table once by searching the domain's administrator groups and
// walking them. A load that failed, or that may have left an administrator
// out, is not marked done: the next question loads again.
#include <cstring>

#include "duser_internal.h"
#include "vex_assert.h"

namespace {

enum {
    DUSER_CHECK_START = 0,
    DUSER_CHECK_SEARCHED = 1,  // the group search has ended
    DUSER_CHECK_WALKED = 2     // the groups have been walked
};

struct duser_check {
    int state;
    dmap_entry *entry;
    const async_glue *glue;  // an asynchronous request only
    void *print_arg;
    void *group_result;
    int code;
    bool in_block;
    bool incomplete;
    GDisp *disp;
    dmap_callback_fn callback;
    void *callback_arg;
    int *answer;
    duser_walk walk;
    int key_len;
    char key[DMAP_TEXT_ROOM];
};

bool check_run(duser_check *c);

void step(void *arg) { check_run(static_cast<duser_check *>(arg)); }

// Resumes the check on its dispatcher (see the walk's resume_later).
void resume_later(void *arg)
{
    auto *c = static_cast<duser_check *>(arg);
    if (c->glue->schedule(c->disp, step, c) != 0)
        step(c);
}

void on_searched(void *arg)
{
    auto *c = static_cast<duser_check *>(arg);
    c->code = duser_dir_code(c->group_result);
    resume_later(c);
}

bool loaded(const dmap_entry *entry) { return entry->admins_loaded.load(std::memory_order_acquire) == 1; }

int look_up(duser_check *c)
{
    void *none = nullptr;
    return dmap_access_user_info(c->entry, c->key, c->key_len, DMAP_FIND, &none, c->print_arg) == DMAP_TABLE_DONE;
}

// State START: the search of the domain's administrator groups. False when
// it runs on the dispatcher.
bool search_groups(duser_check *c)
{
    dmap *map = c->entry->map;
    const char *base = dmap_get_base_dn(c->entry, nullptr);
    const char *filter = map->params->admin_filter;
    DMAP_PRINT(map, c->print_arg, 2, "  Performing subtree search for admins on tree %.*s with filter %s\n",
               c->entry->lens[DMAP_TEXT_BASE_DN], base, filter);
    c->state = DUSER_CHECK_SEARCHED;
    return duser_dir_search(map, base, LDAP_CLIENT_SCOPE_SUBTREE, filter, c->glue, c->disp, on_searched, c,
                            &c->group_result, &c->code);
}

// State SEARCHED: walks the groups found. False when the walk goes on
// asynchronously (it resumes the check in state WALKED).
bool walk_groups(duser_check *c)
{
    dmap *map = c->entry->map;
    duser_dir_print_returned(map, c->print_arg, c->group_result, c->code);
    if (c->code != 0) {
        c->incomplete = true;
        return true;
    }
    c->state = DUSER_CHECK_WALKED;
    duser_walk_init(&c->walk, c->entry, c->group_result, DUSER_WALK_DEPTH, &c->incomplete, c->print_arg);
    if (c->glue) {
        c->walk.glue = c->glue;
        c->walk.disp = c->disp;
        c->walk.continuation = resume_later;
        c->walk.continuation_arg = c;
    }
    return duser_walk_run(&c->walk);
}

// Runs the check to its answer. False while it goes on on the dispatcher;
// a check in a block then ends through the glue.
bool check_run(duser_check *c)
{
    if (c->state == DUSER_CHECK_START && !search_groups(c))
        return false;
    if (c->state == DUSER_CHECK_SEARCHED && !walk_groups(c))
        return false;
    // Two first questions may both have walked: either marks the table.
    if (!c->incomplete)
        c->entry->admins_loaded.store(1, std::memory_order_release);
    // An earlier load cut short leaves keys behind; a failed group search
    // must not answer from them.
    if (c->code == 0)
        *c->answer = look_up(c);
    dmap_dir_free_result(c->entry->map, c->group_result);
    c->group_result = nullptr;
    if (!c->in_block)
        return true;
    c->glue->complete(c->disp);
    return false;
}

// Answers the question of a prepared request and runs the callback once.
int ask(duser_check *c, GDisp *disp, dmap_callback_fn callback, void *cb_arg, int *is_admin)
{
    dmap *map = c->entry->map;
    int own_answer = 0;
    bool async = is_admin && disp && callback && map->pool && map->glue;
    c->answer = is_admin ? is_admin : &own_answer;
    *c->answer = 0;
    if (c->key_len >= 0 && loaded(c->entry)) {
        *c->answer = look_up(c);
    } else if (c->key_len >= 0) {
        void *block = async ? map->glue->block(disp, sizeof *c, callback, cb_arg, nullptr) : nullptr;
        if (block) {
            auto *b = static_cast<duser_check *>(block);
            std::memcpy(static_cast<void *>(b), c, sizeof *b);
            b->in_block = true;
            b->glue = map->glue;
            b->disp = disp;
            check_run(b);
            return 0;
        }
        // Without a block the whole load runs here, nested walks included.
        check_run(c);
    }
    int answer = *c->answer;
    if (callback)
        callback(cb_arg);
    return async ? 0 : answer;
}

void prepare(duser_check *c, dmap_entry *entry, void *print_arg)
{
    // The words only: most questions end in the table.
    std::memset(static_cast<void *>(c), 0, offsetof(duser_check, key));
    c->key[0] = '\0';
    c->entry = entry;
    c->print_arg = print_arg;
}

}  // namespace

extern "C" int duser_is_admin_dn(dmap_entry *entry, const char *dn, int dnlen, void *print_arg, GDisp *disp,
                                 dmap_callback_fn callback, void *cb_arg, int *is_admin)
{
    VEX_ASSERT(entry != nullptr, "duser");
    duser_check c;
    prepare(&c, entry, print_arg);
    c.key_len = dnlen < 0 ? -1 : duser_dn_key(dn, size_t(dnlen), c.key);
    return ask(&c, disp, callback, cb_arg, is_admin);
}

extern "C" int duser_is_admin_id(dmap_entry *entry, const char *id, int idlen, void *print_arg, GDisp *disp,
                                 dmap_callback_fn callback, void *cb_arg, int *is_admin)
{
    VEX_ASSERT(entry != nullptr, "duser");
    duser_check c;
    prepare(&c, entry, print_arg);
    c.key_len = -1;
    if (id && idlen > 0) {
        // An identifier without a domain is one of this domain's.
        bool qualified = std::memchr(id, '@', size_t(idlen)) != nullptr;
        int name_len = 0;
        const char *name = qualified ? nullptr : dmap_get_canonical_name(entry, &name_len);
        c.key_len = duser_id_key(id, size_t(idlen), name, name_len, c.key);
    }
    return ask(&c, disp, callback, cb_arg, is_admin);
}
