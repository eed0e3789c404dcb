/* duser: administrator recognition -- whether a DN or a user identifier
 * belongs to an administrator of a hosted domain.
 *
 * A domain's administrators are the entries of its administrator groups
 * (the entries below its base DN that match the domain map's admin filter)
 * and their members, followed into nested groups down to five levels. The
 * first question about a domain walks those groups and records every DN and
 * identifier found in the domain entry's per-entry table; later questions
 * are table lookups, for as long as the cached domain entry lives.
 *
 * Conventions of the family:
 * - Answers: 1 administrator, 0 not (or not known: no error is reported to
 *   the caller; a failed walk answers 0 and is tried again on the next
 *   question).
 * - Texts: (pointer, length). A DN or identifier over 1024 characters, or
 *   holding a NUL within its length, is answered 0: it is never cut.
 * - Identifiers without "@" are taken in the entry's own domain
 *   ("joe" asked of abc.def means "joe@abc.def"); with "@" they are used as
 *   given, so an administrator from another domain named in this domain's
 *   groups is recognised by the full identifier.
 * - Asynchronous mode: with `is_admin`, a dispatcher and a callback given,
 *   and a map over a pool with a glue, the call may run on the dispatcher.
 *   It then returns 0 at once, and *is_admin holds the answer before the
 *   callback runs. Otherwise the call is synchronous and returns the answer.
 *   Either way the callback, when given, runs exactly once; the caller keeps
 *   `is_admin` and `cb_arg` valid until then.
 * - Threading: any number of questions may run at once, on any threads.
 *   The caller holds a reference to `entry` until the callback has run. */
#ifndef VEXCORE_DUSER_H
#define VEXCORE_DUSER_H

#include "vexcore/async_glue.h"
#include "vexcore/dmap.h"
#include "vexcore/vexcore_export.h"

VEXCORE_BEGIN_DECLS

/* Whether `dn` (dnlen bytes) is an administrator of the domain of `entry`.
 * Spacing and letter case do not matter. `print_arg` goes to the map's
 * print function; `disp`, `callback`, `cb_arg` and `is_admin` may each be
 * null. REQUIRES: entry. */
VEXCORE_API int duser_is_admin_dn(dmap_entry *entry, const char *dn, int dnlen, void *print_arg, GDisp *disp,
                                  dmap_callback_fn callback, void *cb_arg, int *is_admin);

/* Whether the user identifier `id` (idlen bytes) is an administrator of the
 * domain of `entry`. Same rules as duser_is_admin_dn. */
VEXCORE_API int duser_is_admin_id(dmap_entry *entry, const char *id, int idlen, void *print_arg, GDisp *disp,
                                  dmap_callback_fn callback, void *cb_arg, int *is_admin);

VEXCORE_END_DECLS

#endif
