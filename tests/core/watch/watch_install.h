// A made-up server installation for the watcher tests, set up once per test
// process: <temp>/vex_watch_<pid>/Program Files/Srv with the tailor file
// naming a configuration file (a blank in its name too) that holds the
// secret among lines the watcher's reading must skip.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "vexcore/getpath.h"
#include "watch_test_sys.h"

namespace watchtest {

inline constexpr const char *kSecret = "s3cret";

class Installation {
public:
    Installation()
    {
        namespace fs = std::filesystem;
        base_ = fs::temp_directory_path() / ("vex_watch_" + std::to_string(::getpid()));
        fs::remove_all(base_);
        root_ = base_ / "Program Files" / "Srv";
        fs::create_directories(root_ / "config");
        fs::create_directories(root_ / "lib");
        jbc_path_ = (root_ / "config" / "jbc config.cfg").string();
        write(root_ / "config" / "vorx_tailor", "# tailor\nVORX_JBC_CONFIG_FILE=" + jbc_path_ + "\n");
        set_secret(true);
        getpath_init(root_.string().c_str(), nullptr, nullptr, nullptr, 0);
        start_sockets();
    }
    ~Installation()
    {
        std::error_code ignored;
        std::filesystem::remove_all(base_, ignored);
    }

    // Comment lines of "[" and "<" and a repeated name must not stop the read.
    void set_secret(bool present)
    {
        write(jbc_path_, present ? "[jbc]\n<settings/>\nsecret=" + std::string(kSecret) + "\nsecret=second\n"
                                 : "[jbc]\nport=1\n");
    }

    const std::filesystem::path &root() const { return root_; }
    const std::string &jbc_path() const { return jbc_path_; }

private:
    static void write(const std::filesystem::path &file, const std::string &text)
    {
        std::ofstream out(file, std::ios::binary);
        out << text;
    }

    std::filesystem::path base_, root_;
    std::string jbc_path_;
};

inline Installation &installation()
{
    static Installation once;
    return once;
}

}  // namespace watchtest
