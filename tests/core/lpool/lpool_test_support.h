// Plumbing shared by the pool's suites: a log that keeps every line, a pool
// made for a test, and a synchronous search that hands back its result.
#pragma once

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "vexcore/lpool.h"

namespace lptest {

// One captured log call: the level the pool passed and the formatted text, cut to at most 4095
// bytes by the buffer in log.
struct LogLine {
    int level;
    std::string text;
};

// Gives the pool a logcx whose callback appends each formatted line; the mutex lets lines be added
// and read from different threads, and every query works on the lines held at that moment.
class LogCapture {
public:
    LogCapture() = default;
    // Not copyable: the pool is given the address of base_, and log casts that address back to
    // this object.
    LogCapture(const LogCapture &) = delete;
    logcx *cx() { return &base_; }

    std::vector<LogLine> lines() const
    {
        std::lock_guard<std::mutex> g(mu_);
        return lines_;
    }
    // The level of the first line holding `part`, or -1.
    int level_of(const std::string &part) const
    {
        std::lock_guard<std::mutex> g(mu_);
        for (const auto &l : lines_)
            if (l.text.find(part) != std::string::npos)
                return l.level;
        return -1;
    }
    int count(const std::string &part) const
    {
        std::lock_guard<std::mutex> g(mu_);
        int n = 0;
        for (const auto &l : lines_)
            n += l.text.find(part) != std::string::npos;
        return n;
    }
    std::string all() const
    {
        std::lock_guard<std::mutex> g(mu_);
        std::string s;
        for (const auto &l : lines_)
            s += std::to_string(l.level) + " " + l.text + (l.text.empty() || l.text.back() != '\n' ? "\n" : "");
        return s;
    }

private:
    static void log(logcx *cx, int level, const char *format, va_list args)
    {
        // Works only because base_ is the first member, so the logcx address the pool passes back
        // is this object's address; moving base_ would break the cast.
        auto *self = reinterpret_cast<LogCapture *>(cx);
        char line[4096];
        // Text longer than the buffer is cut, and vsnprintf still ends it with a terminator.
        std::vsnprintf(line, sizeof line, format, args);
        std::lock_guard<std::mutex> g(self->mu_);
        self->lines_.push_back({level, line});
    }

    logcx base_{&LogCapture::log};  // first: the pool sees a logcx
    mutable std::mutex mu_;
    std::vector<LogLine> lines_;
};

// A pool released at the end of the test.
struct Pool {
    lpool_ctx *p = nullptr;
    Pool(const std::string &hosts, LogCapture *log, const char *binddn = nullptr, const char *bindpw = nullptr,
         memcx *mem = nullptr)
    {
        // A failed lpool_new is only an EXPECT, so the test carries on; a null log gives the pool
        // no logcx.
        EXPECT_EQ(lpool_new(&p, hosts.c_str(), binddn, bindpw, log ? log->cx() : nullptr, mem), 0);
    }
    ~Pool() { lpool_release(p); }
    Pool(const Pool &) = delete;
    lpool_config config()
    {
        lpool_config c{};
        EXPECT_EQ(lpool_getconfig(p, &c, LPOOL_CONFIG_VERSION), 0);
        return c;
    }
    // ASSERT_EQ here returns from set alone, not from the calling test, though the test is still
    // marked failed.
    void set(const lpool_config &c) { ASSERT_EQ(lpool_setconfig(p, &c, LPOOL_CONFIG_VERSION), 0); }
    operator lpool_ctx *() const { return p; }
};

// A result released at the end of its scope.
struct Result {
    lpool_result *r = nullptr;
    lpool_ctx *pool = nullptr;
    Result() = default;
    Result(const Result &) = delete;
    // pool must be set, as search does, before r is released; a default Result releases a null r
    // with a null pool.
    ~Result() { lpool_result_release(pool, r); }
    // The return of lpool_result_info is taken as the result code; the null pointers ask for no
    // other field.
    int code() const { return lpool_result_info(r, nullptr, nullptr, nullptr, nullptr, nullptr); }
    int entries() const
    {
        int n = 0;
        lpool_result_info(r, nullptr, nullptr, &n, nullptr, nullptr);
        return n;
    }
    std::string first_dn() const
    {
        const char *dn = nullptr;
        // An empty string stands both for no first entry and for an entry whose info could not be
        // read.
        if (lpool_entry_info(lpool_first_entry(r), &dn, nullptr, nullptr, nullptr, nullptr) != 0)
            return "";
        return dn;
    }
};

inline void search(lpool_ctx *pool, Result &out, const char *base, int scope = LPOOL_SCOPE_SUBTREE,
                   const char *filter = nullptr, const char *const *attrs = nullptr,
                   const lpool_actconf *sconf = nullptr, const char *host = nullptr)
{
    out.pool = pool;
    // The return of lpool_search is dropped; the caller reads the outcome through out.code() and
    // the other Result accessors.
    lpool_search(pool, &out.r, host, base, scope, filter, attrs, sconf, nullptr, nullptr, nullptr, nullptr);
}

}  // namespace lptest
