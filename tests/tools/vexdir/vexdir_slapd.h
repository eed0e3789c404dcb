// Private slapds for the vexdir suites, and vexdir run against them.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "slapd_fixture.h"
#include "vexdir_run.h"

namespace vdtest {

class DomainDirectorySuite : public ::testing::Test {
protected:
    // Starts the server with the entries of `extra_ldif_file` added (none: null).
    static void start_directory(const char *extra_ldif_file)
    {
        vextest::SlapdOptions o;
        o.tls = false;
        o.data = vextest::SlapdData::domains_schema1;
        if (extra_ldif_file) {
            std::ifstream in(extra_ldif_file);
            std::ostringstream ldif;
            ldif << in.rdbuf();
            o.extra_ldif = ldif.str();
        }
        std::string why;
        dir_ = vextest::Slapd::start(o, &why).release();
        ASSERT_NE(dir_, nullptr) << why;
    }
    static void TearDownTestSuite()
    {
        delete dir_;
        dir_ = nullptr;
    }

    // vexdir COMMAND -H <this server> ARGS...
    static ProcessResult run(std::vector<std::string> args)
    {
        args.insert(args.begin() + 1, {"-H", dir_->host() + ":" + std::to_string(dir_->port())});
        return vexdir(args);
    }

    static inline vextest::Slapd *dir_ = nullptr;
};

// One private slapd per suite holding the sample directory, with its ldaps
// port, for the suites that hold vexdir to ldapsearch.
class SampleDirectorySuite : public ::testing::Test {
protected:
    static void start_directory()
    {
        std::string why;
        dir_ = vextest::Slapd::start({}, &why).release();
        ASSERT_NE(dir_, nullptr) << why;
    }
    static void TearDownTestSuite()
    {
        delete dir_;
        dir_ = nullptr;
    }
    static std::string hosts() { return dir_->host() + ":" + std::to_string(dir_->port()); }
    // ldapsearch -LLL -x against the suite's server, with `args`.
    static ProcessResult ldapsearch(std::vector<std::string> args)
    {
        args.insert(args.begin(), {"/usr/bin/ldapsearch", "-LLL", "-x", "-H", dir_->url()});
        return vextest::run_process(args, ProcessOptions{});
    }
    std::string file(const std::string &name, const std::string &text) { return files_.write(name, text); }

    static inline vextest::Slapd *dir_ = nullptr;
    TempFiles files_;
};

}  // namespace vdtest
