// Runs a program to its end and captures what it writes to standard output.
// Used by suites that test whole programs (muxctl) the way a user runs them.
#pragma once

#include <string>
#include <vector>

namespace vextest {

struct ProcessResult {
    int exit_code = -1;   // -1 when the program could not be started
    std::string output;   // standard output (and standard error when asked), byte for byte
};

// argv[0] is the program path and is passed on as typed. With
// `with_stderr` the program's standard error goes into `output` too, in the
// order it was written; otherwise it is the caller's.
ProcessResult run_process(const std::vector<std::string> &argv, bool with_stderr = false);

// The directory that holds the running test program (tests find the programs
// they drive beside themselves).
std::string own_directory();

}  // namespace vextest
