// Running vexdir the way a user does, for both of its suites: the program
// beside the test, its standard output, standard error and exit status.
#pragma once

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "process.h"

#ifndef VEXDIR_PROGRAM
#error "VEXDIR_PROGRAM names vexdir's file (vexdir, vexdir.exe)"
#endif

namespace vdtest {

using vextest::ProcessOptions;
using vextest::ProcessResult;

// vexdir with `args`; VEXDIR_CONFIG and VEXDIR_PASSWORD of the test's own
// environment are dropped first.
inline ProcessResult vexdir(std::vector<std::string> args, ProcessOptions o = {})
{
    args.insert(args.begin(), vextest::own_directory() + "/" + VEXDIR_PROGRAM);
#ifndef _WIN32
    // Without a controlling terminal: vexdir asks /dev/tty for a missing
    // password, and a suite run from a terminal must not wait on the person.
    args.insert(args.begin(), {"/usr/bin/setsid", "--wait"});
#endif
    o.environment.insert(o.environment.begin(), {"VEXDIR_CONFIG", "VEXDIR_PASSWORD"});
    return vextest::run_process(args, o);
}

inline size_t lines(const std::string &s)
{
    return static_cast<size_t>(std::count(s.begin(), s.end(), '\n'));
}

// Files in a folder of their own, removed with the object.
class TempFiles {
public:
    TempFiles()
    {
        std::random_device rd;
        folder_ = std::filesystem::temp_directory_path() / ("vexdirtest-" + std::to_string(rd()));
        std::filesystem::create_directories(folder_);
    }
    ~TempFiles()
    {
        std::error_code ec;
        std::filesystem::remove_all(folder_, ec);
    }
    TempFiles(const TempFiles &) = delete;
    std::string write(const std::string &name, const std::string &text)
    {
        std::filesystem::path p = folder_ / name;
        std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
        return p.string();
    }

private:
    std::filesystem::path folder_;
};

}  // namespace vdtest
