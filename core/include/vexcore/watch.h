/* watch: the client of the watcher, the program that supervises the server's
 * processes and restarts them when they fail.
 *
 * A process starts the watcher (watch_launch), registers with it over TCP
 * with the shared secret (watch_connect) and then sends it one-line commands.
 * The secret is the option "secret" of the file that the option
 * VORX_JBC_CONFIG_FILE of "vorx_tailor" in the configuration root names;
 * both are read once and kept until watch_shutdown.
 *
 * Conventions of the family:
 * - Results: 0 success, 1 the watcher refused, -1 failure. Each failure logs
 *   at most one line through the log context given to watch_connect (none:
 *   silent; before the first watch_connect and after watch_shutdown,
 *   standard error). A failed command leaves the connection open.
 * - Each exchange writes one command and takes whatever a single read
 *   brings as the reply; bytes left over from an earlier reply are dropped
 *   before the next command is written, so they never answer it. Connecting
 *   waits at most 30 seconds, each command at most 20.
 * - Process names and commands are single lines: one holding CR or LF is
 *   refused with -1 and nothing is sent.
 * - The state (one connection, log context, secret) is process-wide and
 *   unguarded: call the family from one thread at a time. On Windows the
 *   host must have started Windows Sockets. */
#ifndef VEXCORE_WATCH_H
#define VEXCORE_WATCH_H

#include <stddef.h>
#include "vexcore/logcx.h"
#include "vexcore/vexcore_export.h"

VEXCORE_BEGIN_DECLS

/* The watcher's port when 0 is given. */
#define WATCH_DEFAULT_PORT 49994

/* Flags of watch_connect: the low two bits are passed to the watcher as the
 * mode digit; WATCH_WANT_NUMBER asks for the number in the watcher's reply. */
enum { WATCH_MODE_MASK = 3, WATCH_WANT_NUMBER = 2 };

/* Connects to the watcher at host (null or "INADDR_ANY": "localhost") and
 * port (0: WATCH_DEFAULT_PORT; taken as 16 bits) and registers the calling
 * process under `name`. log may be null (silent); it is kept for every later
 * message. Returns 0 when registered, 1 when the watcher refused, -1 on
 * failure (also when already connected or no secret is configured). With
 * WATCH_WANT_NUMBER and a reply longer than 6 bytes, returns instead the
 * decimal number from byte 6 of the reply (blanks skipped, at most
 * INT_MAX). */
VEXCORE_API int watch_connect(logcx *log, const char *host, int port, const char *name, int flags);

/* Starts <server root>/lib/watcher with the arguments: name, port (0:
 * WATCH_DEFAULT_PORT; written as an unsigned number, not cut to 16 bits),
 * the configuration path of VORX_JBC_CONFIG_FILE, then
 * the first argslen bytes of args as they stand (argslen < 0: args is a
 * terminated string). Paths and the name are quoted when they hold blanks.
 * Does not wait for the watcher nor connect to it. Returns 0 when started,
 * -1 otherwise. */
VEXCORE_API int watch_launch(const char *name, int port, const char *args, int argslen);

/* Asks for the process list (which 0) or the stored command (which 1) and
 * stores up to size bytes of the reply in buf, unterminated. Returns the
 * count stored (0 when the watcher closed the connection), or -1 (also for
 * a refusal, when buf[0] is then '-'). buf[0] is 0 before anything is
 * read. */
VEXCORE_API int watch_fetch(int which, char *buf, size_t size);

/* Asks the watcher to stop (kill 0) or kill (kill != 0) the process `name`.
 * Returns 0 accepted, 1 refused, -1 failure. */
VEXCORE_API int watch_stop(const char *name, int kill);

/* Asks the watcher to restart the process `name`; results as watch_stop. */
VEXCORE_API int watch_restart(const char *name);

/* Hands the watcher the command text cmd (len < 0: a terminated string).
 * Returns 0 accepted, -1 otherwise. */
VEXCORE_API int watch_setcmd(const char *cmd, int len);

/* Says goodbye ("quit"), closes the connection and forgets the log context,
 * the secret and the configuration path. Does nothing when not connected. */
VEXCORE_API void watch_shutdown(void);

/* Asks the watcher to end the connection ("exit"). Returns 0 when it agreed
 * (the connection is then shut down) or sent no reply (the connection is
 * kept), 1 for any other reply, -1 when not connected or nothing could be
 * sent. */
VEXCORE_API int watch_exit(void);

VEXCORE_END_DECLS

#endif
