// What the fuzz targets share: a failed property ends the run (the fuzzer
// and the replay both report an abort), a log that keeps nothing, and a
// scratch file per process for the targets that read files.
#pragma once

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "vexcore/logcx.h"

namespace fuzzsupport {

inline void check(bool ok)
{
    if (!ok)
        std::abort();
}

inline void quiet(logcx *, int, const char *, va_list) {}

// One file per process, removed when it ends; memory-backed where there is
// such a folder, since a run writes it tens of thousands of times.
inline const std::string &scratch_path(const char *target)
{
    struct Scratch {
        std::string path;
        ~Scratch() { std::remove(path.c_str()); }
    };
    static const Scratch scratch{std::string(::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp") + "/" + target +
                                 "_" + std::to_string(::getpid())};
    return scratch.path;
}

}  // namespace fuzzsupport
