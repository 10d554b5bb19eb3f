#pragma once
// Network namespaces of a test's own. Named ones carry a unique prefix ("lk", the test's tag, the
// process and a random part) so that tests running at the same time never meet, and are removed
// with every process in them when the object ends, also when the test fails.
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "lk/unique_fd.h"

namespace test_support {

// A short part unique to this process and call (hex digits), for names that tests share the
// machine with: namespaces, links, cgroups.
std::string unique_suffix();
// "lk" + TAG + unique_suffix(); short enough for a link name when TAG has at most three letters.
std::string unique_name(const std::string& tag);

// A namespace named in /run/netns, for tools (`ip -n`, `ip netns exec`) and for setns.
class NetworkNamespace {
public:
    explicit NetworkNamespace(const std::string& tag);
    ~NetworkNamespace();
    NetworkNamespace(const NetworkNamespace&) = delete;
    NetworkNamespace& operator=(const NetworkNamespace&) = delete;

    // False when it could not be made (its loopback is up when true).
    bool ok() const { return ok_; }
    const std::string& name() const { return name_; }
    std::string path() const { return "/run/netns/" + name_; }
    // "ip -n NAME " for commands against the namespace.
    std::string ip() const { return "ip -n " + name_ + " "; }
    std::string exec() const { return "ip netns exec " + name_ + " "; }
    // An open descriptor of the namespace, for setns in a child (-1 when it was not made).
    int fd() const { return fd_.get(); }

    // The calling thread enters the namespace until leave() or the end of the object.
    bool enter();
    void leave();

private:
    std::string name_;
    bool ok_ = false;
    lk::UniqueFd fd_;
    lk::UniqueFd home_;
};

// A fresh, unnamed namespace; it lives while the descriptor (or a process in it) does, so it goes
// away on every exit of the test. Invalid when namespaces cannot be made (not root).
lk::UniqueFd new_network_namespace();

// Runs FN on a thread that has entered the namespace NETNS and waits for it; what FN throws is
// thrown here.
void in_namespace(int netns, const std::function<void()>& fn);

#define LK_REQUIRE_ROOT()                                                      \
    do {                                                                       \
        if (geteuid() != 0) GTEST_SKIP() << "needs root (network namespaces)"; \
    } while (0)

}  // namespace test_support
