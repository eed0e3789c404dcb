// The mapper: reading and parsing the certificate-map file, the reference
// count and the process-wide default.
//
// The file is read whole into the mapper's own block and parsed in place:
// names, DNs and option values are terminated where they stand and the maps
// point into the text.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "certmap_internal.h"
#include "vex_assert.h"
#include "vex_file.h"
#include "vex_lock.h"
#include "vex_log.h"
#include "vex_memory.h"
#include "vexcore/ascii.h"

// Line ends are counted by the parser (LF, CR LF, lone CR): the run-time
// must not translate them.
#ifndef O_BINARY
#define O_BINARY 0
#endif
#ifndef O_CLOEXEC
// Where the flag does not exist, the file is simply opened without close-on-exec.
#define O_CLOEXEC 0
#endif

namespace {

// The default mapper. Zero-filled storage is a usable mutex.
vex_mutex g_default_lock;
// Set by certmap_setdefault, and cleared by certmap_release when its last reference goes; read and
// written only under g_default_lock.
certmapper *g_default VEX_GUARDED_BY(g_default_lock) = nullptr;

bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Compares case-insensitively up to the first NUL, so "Default" equals "default", and true comes
// only when both strings end at the same place.
bool same_text(const char *a, const char *b)
{
    for (;; ++a, ++b) {
        unsigned char x = ascii_convert_to_lowercase[static_cast<unsigned char>(*a)];
        if (x != ascii_convert_to_lowercase[static_cast<unsigned char>(*b)])
            return false;
        if (!x)
            return true;
    }
}

// The texts of the parameter record the mapper copies, in this order.
const char **param_text(certmap_params *p, int i)
{
    // The order is shared by the sizing loop and the copying loop in certmap_new; i must be below
    // kParamTexts.
    const char **fields[] = {&p->basedn, &p->default_domain, &p->uid_separator_attr, &p->uidattr, &p->certattr};
    return fields[i];
}
constexpr int kParamTexts = 5;

// ---- parsing ----

struct parser {
    certmapper *me;
    logcx *log;
    // The number of the line being parsed, counted from 1, for the log messages.
    int line;
};

certmap_map *find_named(certmapper *me, const char *name)
{
    // The first map is embedded in the mapper, so a null name on it means that no map has been
    // parsed yet.
    if (!me->maps.name)
        return nullptr;
    for (certmap_map *m = &me->maps; m; m = m->next)
        if (same_text(m->name, name))
            return m;
    return nullptr;
}

// "certmap <name> <dn>"
bool parse_certmap(parser *ps, char *arg)
{
    // The DN is the rest of the line, inner spaces included, since parse_line has already cut any
    // trailing white space. The name is terminated in place before the duplicate check, because
    // find_named compares NUL-terminated names.
    char *name = arg;
    char *p = name;
    while (*p && !is_space(*p))
        ++p;
    char *end = p;
    // Whatever white space ended the name (a vertical tab, say) belongs
    // to no DN: the name's terminator goes there.
    while (is_space(*p))
        ++p;
    if (!*p) {
        vex_log(ps->log, LOGCX_ERR, "Certmap line %d requires 2 parameters\n", ps->line);
        return false;
    }
    *end = '\0';
    char *dn = p;
    if (find_named(ps->me, name)) {
        vex_log(ps->log, LOGCX_ERR, "Duplicate certmap name '%s' line %d\n", name, ps->line);
        return false;
    }
    // The first map fills the embedded head; later ones are appended at the tail, so the list
    // keeps file order, which certmap_find_map's first match depends on.
    certmap_map *map = &ps->me->maps;
    if (map->name) {
        // Zero-filled, so next and all the option fields start out null or zero.
        map = static_cast<certmap_map *>(vex_calloc(ps->me->params.memcx, 1, sizeof(certmap_map)));
        if (!map) {
            vex_log(ps->log, LOGCX_ERR, "Certmaps exceed available memory line %d\n", ps->line);
            return false;
        }
        certmap_map *last = &ps->me->maps;
        while (last->next)
            last = last->next;
        last->next = map;
    }
    map->name = name;
    map->issuer_dn = dn;
    return true;
}

// "<name>:<key> <value>"
bool parse_option(parser *ps, char *keyword, char *value)
{
    // The colon is overwritten, which leaves keyword as just the map name. The map must already
    // have been declared by an earlier certmap line, since only parsed maps can be found.
    char *colon = std::strchr(keyword, ':');
    if (!colon) {
        vex_log(ps->log, LOGCX_ERR,
                "Syntax error on certmap line %d: expected 'certmap <name> <dn>' or '<name>:<key> <val>'\n",
                ps->line);
        return false;
    }
    *colon = '\0';
    const char *key = colon + 1;
    certmap_map *map = find_named(ps->me, keyword);
    if (!map) {
        vex_log(ps->log, LOGCX_ERR, "Certmap line %d: unknown map name '%s'\n", ps->line, keyword);
        return false;
    }
    const auto len = static_cast<intptr_t>(std::strlen(value));
    // Key names match case-insensitively. The two comps lists are uppercased in place, while
    // cmapldapattr keeps its case.
    if (same_text(key, "dncomps")) {
        ascii_ucase(value);
        map->dncomps = value;
        map->complen += len;
    } else if (same_text(key, "filtercomps")) {
        ascii_ucase(value);
        map->filtercomps = value;
        map->complen += len;
    } else if (same_text(key, "cmapldapattr")) {
        map->cmapldapattr = value;
        map->complen += len;
    } else if (same_text(key, "verifycert")) {
        // Only "on", in any case, turns verification on; any other value turns it off.
        map->verifycert = same_text(value, "on") ? 1 : 0;
    } else {
        // An unknown key only warns, and parsing goes on.
        vex_log(ps->log, LOGCX_WARNING, "Certmap line %d: unknown option '%s'\n", ps->line, key);
    }
    return true;
}

// One line, terminated where its end was.
bool parse_line(parser *ps, char *line)
{
    while (is_blank(*line))
        ++line;
    if (!*line || *line == '#')
        return true;
    char *end = line + std::strlen(line);
    while (end > line && is_space(end[-1]))
        --end;
    *end = '\0';
    char *keyword = line;
    char *p = keyword;
    while (*p && !is_space(*p))
        ++p;
    // With no white space after the keyword, arg points at the terminating NUL, so a bare
    // "certmap" reaches parse_certmap with an empty argument and fails there.
    char *arg = p;
    if (*p) {
        *p = '\0';
        arg = p + 1;
        while (is_space(*arg))
            ++arg;
    }
    if (same_text(keyword, "certmap"))
        return parse_certmap(ps, arg);
    return parse_option(ps, keyword, arg);
}

bool parse(certmapper *me)
{
    parser ps{me, me->params.log, 0};
    char *p = me->text;
    char *const end = me->text + me->file_size;
    while (p < end) {
        char *line = p;
        while (p < end && *p != '\n' && *p != '\r')
            ++p;
        if (p < end) {
            bool crlf = *p == '\r' && p + 1 < end && p[1] == '\n';
            *p++ = '\0';
            if (crlf)
                ++p;
        }
        ++ps.line;
        // A NUL inside a line ends it there: the rest could only be read cut.
        if (!parse_line(&ps, line))
            return false;
    }
    return true;
}

// Only the chained maps are separate blocks; the head and the text that the maps point into belong
// to the mapper's own block.
void free_chain(certmapper *me)
{
    certmap_map *m = me->maps.next;
    while (m) {
        certmap_map *next = m->next;
        vex_free(me->params.memcx, m);
        m = next;
    }
    me->maps.next = nullptr;
}

// A new mapper: no other thread sees it yet.
void start_count(certmapper *me) VEX_NO_THREAD_SAFETY_ANALYSIS { me->refcount = 1; }

void destroy(certmapper *me)
{
    // Read before the block that holds it is freed.
    memcx *cx = me->params.memcx;
    free_chain(me);
    me->lock.destroy();
    vex_free(cx, me);
}

}  // namespace

extern "C" certmapper *certmap_new(const char *path, const certmap_params *params)
{
    // Each text of the parameter record is copied into the mapper's block, so the caller's strings
    // need not outlive this call.
    certmap_params given{};
    if (params)
        given = *params;
    size_t text_room = 0;
    for (int i = 0; i < kParamTexts; ++i)
        if (const char *t = *param_text(&given, i))
            text_room += std::strlen(t) + 1;
    memcx *cx = vex_memcx_or_default(given.memcx);
    logcx *log = given.log;
    if (!path)
        return nullptr;

    int fd = ::open(path, O_RDONLY | O_BINARY | O_CLOEXEC);
    if (fd < 0) {
        // errno is saved before the log call can change it.
        int err = errno;
        // No file: the feature is not configured, which is no error.
        if (err != ENOENT)
            vex_log(log, LOGCX_ERR, "Error accessing certmap file '%s': %s (%d)\n", path, std::strerror(err), err);
        return nullptr;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        int err = errno;
        vex_log(log, LOGCX_ERR, "Error accessing certmap file '%s': %s (%d)\n", path, std::strerror(err), err);
        ::close(fd);
        return nullptr;
    }
    // A negative size is taken as an empty file.
    size_t size = st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0;
    // Keeps the block size below from wrapping.
    if (size > SIZE_MAX / 2 - sizeof(certmapper) - text_room) {
        ::close(fd);
        return nullptr;
    }
    auto *me = static_cast<certmapper *>(vex_alloc(cx, sizeof(certmapper) + size + 1 + text_room));
    if (!me) {
        ::close(fd);
        return nullptr;
    }
    // Only the header is zeroed; the read fills the text area.
    std::memset(static_cast<void *>(me), 0, sizeof(certmapper));
    size_t got = 0;
    bool read_ok = vex_read_all(fd, me->text, size, &got);
    // Saved before close, which may overwrite errno.
    int err = errno;
    ::close(fd);
    if (!read_ok) {
        vex_log(log, LOGCX_ERR, "Error reading certmap file '%s': %s (%d)\n", path, std::strerror(err), err);
        vex_free(cx, me);
        return nullptr;
    }
    // A file that changed size between fstat and the read is rejected.
    if (got != size) {
        vex_log(log, LOGCX_ERR, "Short read of config file '%s', %d of %u expected.\n", path, static_cast<int>(got),
                static_cast<unsigned>(size));
        vex_free(cx, me);
        return nullptr;
    }
    me->file_size = size;
    me->text[size] = '\0';

    // The block is raw memory, so the mutex is constructed in place.
    new (&me->lock) vex_mutex;
    start_count(me);
    me->params = given;
    // Stored resolved, so destroy and certmap_freeuid free with the same context that allocated
    // the block.
    me->params.memcx = cx;
    // The copies go after the text and its NUL, and each field is repointed to its copy.
    char *copy = me->text + size + 1;
    for (int i = 0; i < kParamTexts; ++i) {
        const char **field = param_text(&me->params, i);
        if (!*field)
            continue;
        size_t n = std::strlen(*field) + 1;
        std::memcpy(copy, *field, n);
        *field = copy;
        copy += n;
    }
    if (!parse(me)) {
        destroy(me);
        return nullptr;
    }
    return me;
}

extern "C" certmapper *certmap_initparams(certmapper *me, certmap_params *params)
{
    if (!params)
        return me;
    // Without a mapper the caller gets a zeroed record. With one, the text pointers point into the
    // mapper's block and are valid only while the mapper lives.
    if (!me)
        *params = certmap_params{};
    else
        *params = me->params;
    return me;
}

extern "C" certmapper *certmap_setdefault(certmapper *me)
{
    vex_guard<vex_mutex> hold(g_default_lock);
    // Takes no reference and does not release the previous default.
    g_default = me;
    return me;
}

extern "C" void certmap_addref(certmapper *me)
{
    VEX_ASSERT(me != nullptr, CERTMAP_SOURCE);
    vex_guard<vex_mutex> hold(me->lock);
    ++me->refcount;
}

extern "C" int certmap_release(certmapper *me)
{
    bool last;
    {
        // The default's lock first: a mapping taking the default cannot
        // reference it between our last decrement and the free.
        vex_guard<vex_mutex> hold(g_default_lock);
        // A null argument means the default mapper.
        if (!me)
            me = g_default;
        VEX_ASSERT_AT(me != nullptr, "me != (certmapper *)0", CERTMAP_SOURCE, 188);
        {
            // The mapper's lock is nested inside the default's lock, in the same order as in
            // certmap_take_default.
            vex_guard<vex_mutex> count(me->lock);
            last = --me->refcount == 0;
        }
        if (last && g_default == me)
            g_default = nullptr;
    }
    // The block is freed outside both locks.
    if (last)
        destroy(me);
    return 0;
}

certmapper *certmap_take_default()
{
    vex_guard<vex_mutex> hold(g_default_lock);
    // The count is raised under the default's lock, so a concurrent release cannot free the mapper
    // between this read and the increment. The caller must release the reference it gets.
    certmapper *me = g_default;
    if (me) {
        vex_guard<vex_mutex> count(me->lock);
        ++me->refcount;
    }
    return me;
}

memcx *certmap_default_memcx()
{
    vex_guard<vex_mutex> hold(g_default_lock);
    return g_default ? g_default->params.memcx : nullptr;
}

const certmap_map *certmap_find_map(const certmapper *me, const char *issuer)
{
    // The first map in file order whose issuer DN matches case-insensitively, or which has no
    // issuer DN, is taken. Only then is a map named "default" searched for.
    for (const certmap_map *m = &me->maps; m; m = m->next)
        if (!m->issuer_dn || same_text(m->issuer_dn, issuer))
            return m;
    for (const certmap_map *m = &me->maps; m; m = m->next)
        if (m->name && same_text(m->name, "default"))
            return m;
    return nullptr;
}

extern "C" void certmap_freeuid(certmapper *me, char *uid)
{
    if (!uid)
        return;
    // Without a mapper, the default's context is used, or null if no default is set.
    memcx *cx = me ? me->params.memcx : certmap_default_memcx();
    vex_free(cx, uid);
}
