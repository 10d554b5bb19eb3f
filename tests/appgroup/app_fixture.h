#pragma once
// What the app-group tests share: cgroup2 at /sys/fs/cgroup (the unified layout), mounted in a
// mount namespace of the test process's own when the machine has another layout there, or the
// hybrid layout made there (cgroup2 at /sys/fs/cgroup/unified below a tmpfs), and a stand-in for
// the desktop app that runs as a process of its own.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/child_process.h"

namespace lktest {

inline bool is_cgroup2(const char* path) {
    struct statfs fs {};
    return statfs(path, &fs) == 0 && fs.f_type == 0x63677270;
}

// Set by the environment below: empty when cgroup2 is ready at cgroup_root.
inline std::string cgroup2_problem = "not set up";
inline std::string cgroup_root = "/sys/fs/cgroup";

class Cgroup2Environment : public ::testing::Environment {
public:
    explicit Cgroup2Environment(bool hybrid = false) : hybrid_(hybrid) {}

    void SetUp() override {
        if (geteuid() != 0) {
            cgroup2_problem = "needs root (cgroups and firewall rules)";
            return;
        }
        if (hybrid_) {
            // The v1 controllers' tmpfs at /sys/fs/cgroup and cgroup2 one folder down, as systemd
            // mounts them on the hybrid layout.
            cgroup_root = "/sys/fs/cgroup/unified";
            if (unshare(CLONE_NEWNS) != 0 ||
                mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                mount("lk-cgroup", "/sys/fs/cgroup", "tmpfs", 0, "mode=0755") != 0 ||
                mkdir(cgroup_root.c_str(), 0755) != 0 ||
                mount("cgroup2", cgroup_root.c_str(), "cgroup2", 0, nullptr) != 0) {
                cgroup2_problem = "cannot make the hybrid layout: " + std::string(std::strerror(errno));
                return;
            }
        } else if (!is_cgroup2("/sys/fs/cgroup")) {
            // Only this process sees the mount: the machine's own layout stays as it is.
            if (unshare(CLONE_NEWNS) != 0 ||
                mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                mount("cgroup2", "/sys/fs/cgroup", "cgroup2", 0, nullptr) != 0) {
                cgroup2_problem =
                    std::string("cannot mount cgroup2 at /sys/fs/cgroup: ") + std::strerror(errno);
                return;
            }
        }
        cgroup2_problem.clear();
    }

private:
    bool hybrid_;
};

inline std::string cgroup_line(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cgroup");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("0::", 0) == 0) return line.substr(3);
    }
    return {};
}

// The stand-in app (app_stand_in), started from `program`; its own child plays the bridge.
class StandIn {
public:
    explicit StandIn(const std::string& program) : StandIn(test_support::Launch({program}).keep_stderr()) {}
    // Started as LAUNCH says (another user, a network namespace, the real bridge as its child).
    explicit StandIn(const test_support::Launch& launch) : process_(launch) {
        child_ = static_cast<pid_t>(std::stol(line()));
    }
    ~StandIn() { end(); }
    StandIn(const StandIn&) = delete;
    StandIn& operator=(const StandIn&) = delete;

    pid_t pid() const { return process_.pid(); }
    pid_t child() const { return child_; }

    // One command and its answer line.
    std::string command(const std::string& text) {
        const std::string l = text + "\n";
        if (!process_.write(l)) return "write failed";
        return line();
    }

    // The next line on its output (also one of a child that outlived it).
    std::string next_line() { return line(); }

    // A program started through the stand-in's launcher: its cgroup and its connect's result.
    struct Launched {
        std::string cgroup, result;
    };
    // `how`: "launch" (through the launcher) or "fork" (the stand-in's own child).
    Launched launch(const std::string& address, int port, const std::string& how = "launch") {
        const std::string first = command(how + " " + address + " " + std::to_string(port));
        if (first != "started" && first.rfind("launched ", 0) != 0) return {"", first};
        const std::string second = line();
        const std::string& l = first == "started" ? second : first;
        if (l.rfind("launched ", 0) != 0) return {"", l};
        const auto gap = l.find(' ', 9);
        if (gap == std::string::npos) return {"", l};
        return {l.substr(9, gap - 9), l.substr(gap + 1)};
    }

    // Ends the stand-in and its child and waits for both (a cgroup can go only once empty).
    void end() {
        process_.close_input();
        (void)process_.wait();
    }

private:
    std::string line() { return process_.read_line().value_or("0"); }

    test_support::ChildProcess process_;
    pid_t child_ = 0;
};

// A temp folder others may look into, as the stand-in app's folder must be for the users it runs as.
inline std::filesystem::path open_to_all(const std::string& folder) {
    using std::filesystem::perms;
    std::filesystem::permissions(folder, perms::owner_all | perms::group_read | perms::group_exec |
                                             perms::others_read | perms::others_exec);
    return folder;
}

// A folder that plays the service's directory, with the stand-in installed as the desktop app.
inline std::filesystem::path install_stand_in(const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir);
    const auto app = std::filesystem::canonical(dir) / "larkspire_desktop";
    std::filesystem::copy_file(APP_STAND_IN, app, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::permissions(app, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                          std::filesystem::perms::group_exec);
    return app;
}

}  // namespace lktest
