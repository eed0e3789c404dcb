// Certificate-map files for tests: a temporary folder per test, a mapper made
// from a text, and certificates whose names are plain texts (the host
// functions below hand them back as they are), for cases that need no
// directory or that need a name no real certificate would carry.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "vexcore/certmap.h"

namespace certmaptest {

namespace fs = std::filesystem;

// A folder of its own per test, removed afterwards.
class TempDir {
public:
    TempDir()
    {
        const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string("vex_certmap_") + info->test_suite_name() + "_" + info->name() + "_" +
                           std::to_string(std::rand());
        for (char &c : name)
            if (c == '/')
                c = '_';
        dir_ = fs::temp_directory_path() / name;
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    ~TempDir()
    {
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    std::string write(const std::string &name, const std::string &content) const
    {
        std::ofstream out(dir_ / name, std::ios::binary);
        out << content;
        return path(name);
    }
    std::string path(const std::string &name) const { return (dir_ / name).string(); }

private:
    fs::path dir_;
};

// A certificate whose issuer and subject are texts.
struct TextCert {
    certmap_cert head{};  // first
    std::string issuer;
    std::string subject;
    std::string der;

    TextCert(std::string issuer_text, std::string subject_text, std::string der_bytes = "DER")
        : issuer(std::move(issuer_text)), subject(std::move(subject_text)), der(std::move(der_bytes))
    {
        head.issuer = &issuer;
        head.subject = &subject;
        head.der = der.data();
        head.der_len = der.size();
    }
    certmap_cert *cert() { return &head; }

    static char *nametoascii(void *name)
    {
        const auto *text = static_cast<const std::string *>(name);
        char *copy = static_cast<char *>(std::malloc(text->size() + 1));
        std::memcpy(copy, text->c_str(), text->size() + 1);
        return copy;
    }
    static void freestr(char *text) { std::free(text); }
    static void use(certmap_params *p)
    {
        p->cert_nametoascii = nametoascii;
        p->cert_freestr = freestr;
    }
};

// A case's description as a test name: letters and digits kept, the rest "_".
inline std::string case_name(const char *what)
{
    std::string name;
    for (const char *c = what; *c; ++c)
        name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
    return name;
}

}  // namespace certmaptest
