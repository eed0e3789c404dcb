// A log context that keeps every line with its level, for tests that check
// what a family reports.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "vexcore/logcx.h"

namespace vextest {

struct CapturedLog {
    logcx base{&CapturedLog::record};  // first: the library calls back with &base
    std::vector<std::pair<int, std::string>> lines;

    logcx *cx() { return &base; }
    std::string text() const
    {
        std::string all;
        for (const auto &l : lines)
            all += l.second;
        return all;
    }

    static void record(logcx *cx, int level, const char *format, va_list args)
    {
        char text[4096];
        std::vsnprintf(text, sizeof text, format, args);
        reinterpret_cast<CapturedLog *>(cx)->lines.emplace_back(level, text);
    }
};

}  // namespace vextest
