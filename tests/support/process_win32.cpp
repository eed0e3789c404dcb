/*
 * Runs a program on Windows with CreateProcessA. The arguments are quoted back into one command
 * line, and the environment changes are merged into a copy of the parent's block. Anonymous pipes
 * carry standard input, output and, when captured apart, standard error. After the start, standard
 * error drains on a second thread while this thread writes the input and then reads standard
 * output, so a full pipe cannot stall the child. The process is then awaited and its exit code
 * returned. A failed start leaves exit_code at -1 and gives the reason in start_failure.
 */
#include "process.h"

#include <windows.h>

#include <cstring>
#include <initializer_list>
#include <utility>

namespace vextest {

namespace {
// Quotes one argument the way the C run-time's command-line parser reads it back.
std::string quote_argument(const std::string &arg)
{
    // An argument without space, tab or quote passes as is. An empty one still gets quotes, or it
    // would vanish from the command line.
    if (!arg.empty() && arg.find_first_of(" \t\"") == std::string::npos)
        return arg;
    std::string out = "\"";
    // Backslashes are counted rather than copied because their meaning depends on what follows.
    // Before a quote, each one is doubled and one more escapes the quote, so one backslash and a
    // quote become three backslashes and the quote. Elsewhere they stay as they are.
    size_t backslashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"')
            out.append(backslashes * 2 + 1, '\\');
        else
            out.append(backslashes, '\\');
        backslashes = 0;
        out += c;
    }
    // Trailing backslashes are doubled so that they do not escape the closing quote.
    out.append(backslashes * 2, '\\');
    out += '"';
    return out;
}

// The parent's environment with `changes` applied, as CreateProcess takes it.
std::string environment_block(const std::vector<std::string> &changes)
{
    std::vector<std::string> vars;
    char *env = GetEnvironmentStringsA();
    // The block is a run of NUL-terminated strings that ends with an empty one, which stops this
    // loop.
    for (const char *p = env; p && *p; p += strlen(p) + 1)
        vars.emplace_back(p);
    FreeEnvironmentStringsA(env);
    for (const auto &c : changes) {
        std::string name = c.substr(0, c.find('='));
        std::vector<std::string> kept;
        // A variable is dropped when its name matches case-insensitively and is followed by '='.
        // So PATH replaces Path, and a change without '=' only removes.
        for (const auto &v : vars)
            if (_strnicmp(v.c_str(), name.c_str(), name.size()) != 0 || v.size() <= name.size() ||
                v[name.size()] != '=')
                kept.push_back(v);
        if (c.find('=') != std::string::npos)
            kept.push_back(c);
        vars.swap(kept);
    }
    std::string block;
    for (const auto &v : vars)
        block += v + '\0';
    // This extra NUL follows the last string's own NUL and ends the block.
    return block + '\0';
}

// Reads a pipe to its end on a thread of its own, so that two pipes drain at once.
DWORD WINAPI drain_pipe(void *arg)
{
    // The job pairs a read handle with the string it fills. Reading ends when ReadFile fails or
    // returns 0 bytes, which happens once every write end is closed.
    auto *job = static_cast<std::pair<HANDLE, std::string *> *>(arg);
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(job->first, buffer, sizeof buffer, &got, nullptr) && got > 0)
        job->second->append(buffer, got);
    return 0;
}

}  // namespace

ProcessResult run_process(const std::vector<std::string> &argv, const ProcessOptions &options)
{
    ProcessResult result;
    std::string command;
    for (const auto &arg : argv) {
        if (!command.empty())
            command += ' ';
        command += quote_argument(arg);
    }
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    // Our ends of the pipes stay ours: only the child's ends are inherited.
    HANDLE out_read = nullptr, out_write = nullptr, err_read = nullptr, err_write = nullptr;
    HANDLE in_read = nullptr, in_write = nullptr;
    auto pipe = [&](HANDLE *ours, HANDLE *theirs, bool ours_reads) {
        HANDLE r = nullptr, w = nullptr;
        if (!CreatePipe(&r, &w, &inherit, 0))
            return false;
        *ours = ours_reads ? r : w;
        *theirs = ours_reads ? w : r;
        // If the child inherited our ends too, it would hold its own input open and keep our reads
        // from ever seeing end of file.
        SetHandleInformation(*ours, HANDLE_FLAG_INHERIT, 0);
        return true;
    };
    auto close_all = [](std::initializer_list<HANDLE> hs) {
        for (HANDLE h : hs)
            if (h)
                CloseHandle(h);
    };
    using Errors = ProcessOptions::Errors;
    // The input pipe passes in_write as ours with ours_reads false, so the child's end is in_read.
    if (!pipe(&out_read, &out_write, true) || (options.errors == Errors::capture && !pipe(&err_read, &err_write, true)) ||
        (!options.inherit_input && !pipe(&in_write, &in_read, false))) {
        result.start_failure = "CreatePipe failed with error " + std::to_string(GetLastError());
        close_all({out_read, out_write, err_read, err_write, in_read, in_write});
        return result;
    }
    STARTUPINFOA si = {};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = out_write;
    // Inherit mode hands the child the caller's own standard error handle.
    si.hStdError = options.errors == Errors::capture ? err_write
                   : options.errors == Errors::merge ? out_write
                                                     : GetStdHandle(STD_ERROR_HANDLE);
    si.hStdInput = options.inherit_input ? GetStdHandle(STD_INPUT_HANDLE) : in_read;
    std::string env = environment_block(options.environment);
    PROCESS_INFORMATION pi = {};
    // Wine now and then fails a start with ERROR_INTERNAL_ERROR, the new
    // process gone before it was set up (twice in 25 runs of the muxctl suite
    // on a loaded machine). None of the program has run then: try again.
    BOOL started = FALSE;
    DWORD start_error = 0;
    for (int attempt = 0; attempt < 3 && !started; ++attempt) {
        // With no changes a null environment is passed and the child inherits the parent's as it
        // is. The built block is used only when there are changes.
        started = CreateProcessA(argv[0].c_str(), command.data(), nullptr, nullptr, TRUE, 0,
                                 options.environment.empty() ? nullptr : env.data(), nullptr, &si, &pi);
        start_error = started ? 0 : GetLastError();
        if (start_error != ERROR_INTERNAL_ERROR)
            break;
    }
    // The child's ends are closed whether or not the start worked, so the reads below end when the
    // child exits instead of waiting on our copies.
    close_all({out_write, err_write, in_read});
    if (!started) {
        result.start_failure = "CreateProcess failed with error " + std::to_string(start_error);
        close_all({out_read, err_read, in_write});
        return result;
    }
    std::pair<HANDLE, std::string *> err_job{err_read, &result.errors};
    HANDLE err_thread = err_read ? CreateThread(nullptr, 0, drain_pipe, &err_job, 0, nullptr) : nullptr;
    if (in_write) {
        // An empty input writes nothing. Closing in_write gives the child end of file on its
        // input.
        DWORD wrote = 0;
        if (!options.input.empty())
            WriteFile(in_write, options.input.data(), static_cast<DWORD>(options.input.size()), &wrote, nullptr);
        CloseHandle(in_write);
    }
    std::pair<HANDLE, std::string *> out_job{out_read, &result.output};
    // Standard output drains on this thread. The error thread is joined before err_read is closed
    // because it is still reading that handle.
    drain_pipe(&out_job);
    if (err_thread) {
        WaitForSingleObject(err_thread, INFINITE);
        CloseHandle(err_thread);
    }
    close_all({out_read, err_read});
    WaitForSingleObject(pi.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(pi.hProcess, &code);
    result.exit_code = static_cast<int>(code);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    return result;
}

std::string own_directory()
{
    char path[MAX_PATH * 4];
    DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
    // n is the length written, and both separators count when the file name is cut off.
    std::string s(path, n);
    return s.substr(0, s.find_last_of("\\/"));
}

}  // namespace vextest
