#pragma once
// Gives this process, and every program it starts, a service socket folder of its own: a temp
// folder mounted over /run/larkspire in a private mount namespace. Services of tests that run at
// the same time then never meet, and the machine's folder is never used. Call it while the
// process has one thread (a mount namespace cannot be left by one thread of many); later calls
// give the same folder.
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "platform/pipe.h"

namespace test_support {

inline const std::string& private_pipe_folder() {
    struct Folder {
        std::string path;
        Folder() {
            const std::string target(platform::pipe::vpn_pipe_folder);
            std::string tmpl = (std::filesystem::temp_directory_path() / "lk-pipe-XXXXXX").string();
            if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
            path = tmpl;
            chmod(path.c_str(), 0755);
            // The mount point; the folder the product would create there itself.
            if (mkdir(target.c_str(), 0755) != 0 && errno != EEXIST)
                throw std::runtime_error("cannot make " + target);
            if (unshare(CLONE_NEWNS) != 0 ||
                mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                mount(path.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0)
                throw std::runtime_error("cannot mount a private " + target);
        }
        ~Folder() {
            std::error_code ec;
            std::filesystem::remove_all(path, ec);
        }
    };
    static const Folder folder;
    return folder.path;
}

}  // namespace test_support
