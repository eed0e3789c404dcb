// Runs a program to its end and captures what it writes to standard output.
// Used by suites that test whole programs (muxctl, vexdir) the way a user
// runs them.
#pragma once

#include <string>
#include <vector>

namespace vextest {

struct ProcessResult {
    int exit_code = -1;   // -1 when the program could not be started
    std::string output;   // standard output (and standard error when merged), byte for byte
    std::string errors;   // standard error, when captured apart
    std::string start_failure;  // why the program could not be started, when it could not
};

// What a run can be given besides its arguments.
struct ProcessOptions {
    enum class Errors { inherit, merge, capture };
    Errors errors = Errors::capture;        // the caller's, into `output` in order, or into `errors`
    bool inherit_input = false;            // the caller's standard input instead of `input`
    std::string input;                     // standard input: these bytes, then its end
    std::vector<std::string> environment;  // "NAME=value" set, or "NAME" removed, for the program
};

// argv[0] is the program path and is passed on as typed.
ProcessResult run_process(const std::vector<std::string> &argv, const ProcessOptions &options);

// With `with_stderr` the program's standard error goes into `output` too, in
// the order it was written; otherwise it is the caller's, as is its input.
inline ProcessResult run_process(const std::vector<std::string> &argv, bool with_stderr = false)
{
    ProcessOptions as_typed;
    as_typed.errors = with_stderr ? ProcessOptions::Errors::merge : ProcessOptions::Errors::inherit;
    as_typed.inherit_input = true;
    return run_process(argv, as_typed);
}

// The directory that holds the running test program (tests find the programs
// they drive beside themselves).
std::string own_directory();

}  // namespace vextest
