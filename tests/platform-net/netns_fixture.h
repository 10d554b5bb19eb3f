#pragma once
// A network namespace of the test's own, with a unique name, removed on every exit. The test's
// thread enters it (setns) so that the layer under test talks to that namespace only.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

namespace lktest {

inline std::string unique_suffix() {
    std::random_device rd;
    char buf[32];
    std::snprintf(buf, sizeof buf, "%x%04x", static_cast<unsigned>(getpid()), rd() & 0xFFFFu);
    return buf;
}

// Runs a shell command; its exit status.
inline int sh(const std::string& cmd) {
    const int rc = std::system(cmd.c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// A command's standard output.
inline std::string sh_out(const std::string& cmd) {
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        pclose(p);
    }
    return out;
}

class Netns {
public:
    explicit Netns(const std::string& tag) : name_("lk" + tag + unique_suffix()) {
        ok_ = sh("ip netns add " + name_) == 0 && sh("ip -n " + name_ + " link set lo up") == 0;
    }
    ~Netns() {
        leave();
        sh("ip netns pids " + name_ + " 2>/dev/null | xargs -r kill -9 2>/dev/null");
        sh("ip netns del " + name_ + " 2>/dev/null");
    }
    Netns(const Netns&) = delete;
    Netns& operator=(const Netns&) = delete;

    bool ok() const { return ok_; }
    const std::string& name() const { return name_; }
    // "ip -n NAME " for commands against the namespace.
    std::string ip() const { return "ip -n " + name_ + " "; }
    std::string exec() const { return "ip netns exec " + name_ + " "; }

    // The calling thread enters the namespace until leave() or the end of the object.
    bool enter() {
        if (home_ < 0) home_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        const int fd = open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return false;
        const bool entered = setns(fd, CLONE_NEWNET) == 0;
        close(fd);
        return entered;
    }
    void leave() {
        if (home_ >= 0) {
            (void)setns(home_, CLONE_NEWNET);
            close(home_);
            home_ = -1;
        }
    }

private:
    std::string name_;
    bool ok_ = false;
    int home_ = -1;
};

#define LK_REQUIRE_ROOT()                                                      \
    do {                                                                       \
        if (geteuid() != 0) GTEST_SKIP() << "needs root (network namespaces)"; \
    } while (0)

}  // namespace lktest
