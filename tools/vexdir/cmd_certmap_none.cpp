// certmap in a build without hostkit: there is no certificate reader.
#include "commands.h"
#include "session.h"

namespace vexdir {

int run_certmap(const Settings &)
{
    return report(EXIT_USAGE, "certmap needs OpenSSL certificates (hostkit), which this build of vexdir lacks");
}

}  // namespace vexdir
