/* getpath: where the server is installed, and the drop to its service user.
 *
 * Paths: the server root is the directory `depth` levels above the directory
 * that holds the running program (the host's executable, not this library);
 * a negative depth means 1, so D:\Srv\bin\prog gives D:\Srv. The
 * configuration and data roots are its subdirectories "config" and "data"
 * unless set with getpath_init. The three are computed once per process; the
 * texts belong to the library, live as long as the process and must not be
 * changed or freed. `progname` never changes the result.
 *
 * Failure: a server root that cannot be found is fatal. One line goes to
 * standard error ("Can't determine executable path" when the program's path
 * is unknown or a path would not fit in 1024 characters; "Program name path
 * depth ... is too short" when the path has fewer levels than asked for) and
 * the process exits with status 1. No getpath_ function returns an error.
 *
 * Threading: any thread may ask for the paths at any time; the first
 * computation is serialised and later calls read without locking. Call
 * getpath_init before other threads read the paths, since it may rewrite
 * them.
 *
 * runuser: a server started as root gives up root for its service user.
 * They return 0 or -1 with the cause in errno; on Windows there is nothing
 * to give up and each returns 0 without looking at its arguments. */
#ifndef VEXCORE_GETPATH_H
#define VEXCORE_GETPATH_H

#include "vexcore/vexcore_export.h"

VEXCORE_BEGIN_DECLS

/* The server root, derived first when unset. */
VEXCORE_API const char *getpath_serverroot(const char *progname, int depth);
/* The configuration and data roots; the server root is derived first when
 * the paths are not known yet. */
VEXCORE_API const char *getpath_configroot(const char *progname, int depth);
VEXCORE_API const char *getpath_dataroot(const char *progname, int depth);

/* Sets any of the three roots (null leaves one alone). Roots given here are
 * kept; a given server root (re)makes the configuration and data roots not
 * given explicitly. If the server root is still unset afterwards and
 * progname is not null and depth >= 1, it is derived at once. A root (or a
 * root made from it) longer than 1024 characters ends the process as above. */
VEXCORE_API void getpath_init(const char *serverroot, const char *configroot, const char *dataroot,
                              const char *progname, int depth);

/* Looks `user` up in the system's user database and stores its user and
 * group ids where the pointers are not null. Returns 0; -1 with errno
 * ENOENT for an unknown user, EINVAL for a null or empty name, or the
 * lookup's own error. */
VEXCORE_API int runuser_lookup(const char *user, long *uid, long *gid);

/* Gives up root for good: the groups of `user`, then its group id, then its
 * user id (real, effective and saved), each checked, and the result proved
 * by reading the ids back and by a return to root that must fail. Returns 0
 * only when the process runs as `user` alone (also when it already did
 * without being root); -1 with errno otherwise. */
VEXCORE_API int runuser_setuid(const char *user);

/* Keeps core dumps possible after runuser_setuid, which makes the process
 * undumpable on Linux. Returns 0 or -1 with errno. */
VEXCORE_API int runuser_coresafe(void);

VEXCORE_END_DECLS

#endif
