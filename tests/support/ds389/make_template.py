# Creates the 389 Directory Server instance that the test fixture copies for
# each run: lib389's installer, told that this machine has no systemd (it
# would end by asking systemctl to start the instance).
import logging
import sys

import lib389.paths

lib389.paths.Paths.with_systemd = property(lambda self: False)
from lib389.instance.setup import SetupDs  # noqa: E402

name, inf = sys.argv[1], sys.argv[2]
logging.basicConfig(level=logging.WARNING)
SetupDs(verbose=False, dryrun=False, log=logging.getLogger("ds389")).create_from_inf(inf)
