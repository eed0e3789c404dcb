// Asks the library for the server paths from wherever this program was
// copied to, and prints them, so that each case runs in a fresh process.
//
//   getpath_probe derive DEPTH                      the roots, server root first
//   getpath_probe config DEPTH                      the roots, configuration root first
//   getpath_probe init SERVER CONFIG DATA PROG DEPTH QUERY_DEPTH
//                                                   getpath_init ("-" for null), then the roots
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vexcore/getpath.h"

namespace {

const char *arg_or_null(const char *a) { return std::strcmp(a, "-") == 0 ? nullptr : a; }

void print_roots(int depth)
{
    std::printf("server=%s\n", getpath_serverroot("probe", depth));
    std::printf("config=%s\n", getpath_configroot("probe", depth));
    std::printf("data=%s\n", getpath_dataroot("probe", depth));
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc == 3 && std::strcmp(argv[1], "derive") == 0) {
        print_roots(std::atoi(argv[2]));
        return 0;
    }
    if (argc == 3 && std::strcmp(argv[1], "config") == 0) {
        int depth = std::atoi(argv[2]);
        const char *config = getpath_configroot(nullptr, depth);
        std::printf("config first=%s\n", config);
        print_roots(depth);
        return 0;
    }
    if (argc == 8 && std::strcmp(argv[1], "init") == 0) {
        getpath_init(arg_or_null(argv[2]), arg_or_null(argv[3]), arg_or_null(argv[4]), arg_or_null(argv[5]),
                     std::atoi(argv[6]));
        print_roots(std::atoi(argv[7]));
        return 0;
    }
    std::fputs("usage: getpath_probe derive|config DEPTH | init S C D PROG DEPTH QUERY_DEPTH\n", stderr);
    return 2;
}
