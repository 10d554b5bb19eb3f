#include "support/network_namespace.h"

#include <fcntl.h>
#include <sched.h>

#include <atomic>
#include <cstdio>
#include <exception>
#include <random>
#include <stdexcept>
#include <thread>

#include "support/child_process.h"

namespace test_support {

std::string unique_suffix() {
    static std::atomic<unsigned> counter{0};
    std::random_device rd;
    char buf[32];
    // The counter keeps two names of one process apart; the random part keeps a reused pid apart
    // from a leftover of an earlier run.
    std::snprintf(buf, sizeof buf, "%x%04x", static_cast<unsigned>(getpid()),
                  (rd() + counter++ * 0x9E37u) & 0xFFFFu);
    return buf;
}

std::string unique_name(const std::string& tag) {
    return "lk" + tag + unique_suffix();
}

NetworkNamespace::NetworkNamespace(const std::string& tag) : name_(unique_name(tag)) {
    ok_ = sh("ip netns add " + name_) == 0 && sh(ip() + "link set lo up") == 0;
    if (ok_) fd_.reset(open(path().c_str(), O_RDONLY | O_CLOEXEC));
    ok_ = ok_ && fd_;
}

NetworkNamespace::~NetworkNamespace() {
    leave();
    fd_.reset();
    sh("ip netns pids " + name_ + " 2>/dev/null | xargs -r kill -9 2>/dev/null");
    sh("ip netns del " + name_ + " 2>/dev/null");
}

bool NetworkNamespace::enter() {
    if (!fd_) return false;
    if (!home_) home_.reset(open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC));
    return setns(fd_.get(), CLONE_NEWNET) == 0;
}

void NetworkNamespace::leave() {
    if (home_) {
        (void)setns(home_.get(), CLONE_NEWNET);
        home_.reset();
    }
}

lk::UniqueFd new_network_namespace() {
    lk::UniqueFd ns;
    // A network namespace belongs to a thread: make it on one that ends right after.
    std::thread([&] {
        if (unshare(CLONE_NEWNET) == 0) ns.reset(open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC));
    }).join();
    return ns;
}

void in_namespace(int netns, const std::function<void()>& fn) {
    std::exception_ptr failure;
    std::thread([&] {
        try {
            if (setns(netns, CLONE_NEWNET) != 0) throw std::runtime_error("setns failed");
            fn();
        } catch (...) {
            failure = std::current_exception();
        }
    }).join();
    if (failure) std::rethrow_exception(failure);
}

}  // namespace test_support
