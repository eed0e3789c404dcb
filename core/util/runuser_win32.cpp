// A Windows service runs under the account its registration names: there is
// no root to give up, so each operation succeeds without doing anything.
#include "vexcore/getpath.h"

extern "C" VEXCORE_API int runuser_lookup(const char *, long *, long *) { return 0; }

extern "C" VEXCORE_API int runuser_setuid(const char *) { return 0; }

extern "C" VEXCORE_API int runuser_coresafe(void) { return 0; }
