// Stands in for the watcher program: writes the arguments it was started
// with, one a line, to launched.txt beside itself, and (on Linux, where
// /proc tells) how many descriptors beyond the standard three it inherited.
#include <filesystem>
#include <fstream>
#include <string>

#include "process.h"

namespace fs = std::filesystem;

int main(int argc, char **argv)
{
    fs::path dir = vextest::own_directory();
    std::string record;
    for (int i = 0; i < argc; ++i)
        record += std::string(argv[i]) + "\n";
    std::error_code ec;
#if VEX_COUNT_DESCRIPTORS
    long inherited = 0;
    // The listing's own descriptor is among those listed.
    for (const auto &entry : fs::directory_iterator("/proc/self/fd", ec))
        if (std::stol(entry.path().filename().string()) > 2)
            ++inherited;
    record += ec ? "fds=unknown\n" : "fds=" + std::to_string(inherited - 1) + "\n";
#else
    record += "fds=unknown\n";
#endif
    {
        std::ofstream out(dir / "launched.tmp", std::ios::binary);
        out << record;
    }
    // Whole or not at all: the test polls for the final name.
    fs::rename(dir / "launched.tmp", dir / "launched.txt", ec);
    return ec ? 1 : 0;
}
