// Giving up root for the service user. Every step is checked and the result
// proved afterwards: a server that believes it dropped root while it did not
// is worse than one that refuses to start.
#include <cerrno>
#include <grp.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <unistd.h>

#include "vex_memory.h"
#include "vexcore/getpath.h"

namespace {

// Entries far larger than any real one are refused instead of chased.
constexpr std::size_t kMaxPasswdRoom = std::size_t(1) << 20;

int runuser_find(const char *user, uid_t *uid, gid_t *gid)
{
    if (!user || !*user) {
        errno = EINVAL;
        return -1;
    }
    long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::size_t room = hint > 0 ? static_cast<std::size_t>(hint) : 1024;
    char *buf = static_cast<char *>(vex_alloc(nullptr, room));
    for (;;) {
        if (!buf) {
            errno = ENOMEM;
            return -1;
        }
        passwd entry;
        passwd *found = nullptr;
        int rc = getpwnam_r(user, &entry, buf, room, &found);
        if (rc == ERANGE && room < kMaxPasswdRoom) {
            room *= 2;
            char *bigger = static_cast<char *>(vex_realloc(nullptr, buf, room));
            if (!bigger)
                vex_free(nullptr, buf);
            buf = bigger;
            continue;
        }
        if (rc == 0 && found) {
            *uid = entry.pw_uid;
            *gid = entry.pw_gid;
        }
        vex_free(nullptr, buf);
        if (rc != 0) {
            errno = rc;
            return -1;
        }
        if (!found) {
            errno = ENOENT;
            return -1;
        }
        return 0;
    }
}

bool runuser_runs_as(uid_t uid, gid_t gid)
{
    uid_t ru, eu, su;
    gid_t rg, eg, sg;
    if (getresuid(&ru, &eu, &su) != 0 || getresgid(&rg, &eg, &sg) != 0)
        return false;
    return ru == uid && eu == uid && su == uid && rg == gid && eg == gid && sg == gid;
}

}  // namespace

extern "C" VEXCORE_API int runuser_lookup(const char *user, long *uid, long *gid)
{
    uid_t u;
    gid_t g;
    if (runuser_find(user, &u, &g) != 0)
        return -1;
    if (uid)
        *uid = static_cast<long>(u);
    if (gid)
        *gid = static_cast<long>(g);
    return 0;
}

extern "C" VEXCORE_API int runuser_setuid(const char *user)
{
    uid_t uid;
    gid_t gid;
    if (runuser_find(user, &uid, &gid) != 0)
        return -1;
    if (geteuid() != 0) {
        // Started as the service user already: nothing to give up.
        if (runuser_runs_as(uid, gid))
            return 0;
        errno = EPERM;
        return -1;
    }
    // Groups first, while root may still change them.
    if (initgroups(user, gid) != 0 || setgid(gid) != 0 || setuid(uid) != 0)
        return -1;
    if (!runuser_runs_as(uid, gid)) {
        errno = EPERM;
        return -1;
    }
    // The proof that root is gone for good: the way back must be closed.
    if (uid != 0 && setuid(0) == 0) {
        errno = EPERM;
        return -1;
    }
    return 0;
}

extern "C" VEXCORE_API int runuser_coresafe(void)
{
    // Changing the user ids clears the dumpable flag; without it a crash
    // after the drop leaves no core to learn from.
    return prctl(PR_SET_DUMPABLE, 1, 0, 0, 0) == 0 ? 0 : -1;
}
