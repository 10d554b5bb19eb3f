#include <libmnl/libmnl.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "lk/unique_fd.h"
#include "platform/route_watch.h"

namespace platform::route {
namespace {

// Reads everything a socket has queued; true when anything (or a lost burst) was told.
bool drain(mnl_socket* nl, std::vector<char>& buf) {
    bool changed = false;
    for (;;) {
        const ssize_t n = recv(mnl_socket_get_fd(nl), buf.data(), buf.size(), MSG_DONTWAIT);
        if (n > 0) {
            changed = true;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == ENOBUFS) {
            changed = true;  // notices were lost: something changed
            continue;
        }
        return changed;
    }
}

struct MnlClose {
    void operator()(mnl_socket* nl) const { mnl_socket_close(nl); }
};
using Netlink = std::unique_ptr<mnl_socket, MnlClose>;

class LinuxChangeWatch final : public ChangeWatch {
public:
    LinuxChangeWatch(Netlink routes, Netlink filters, lk::UniqueFd wake)
        : routes_(std::move(routes)), filters_(std::move(filters)), wake_(std::move(wake)),
          buf_(MNL_SOCKET_BUFFER_SIZE) {}

    PResult<bool> wait(std::optional<std::chrono::milliseconds> limit) override {
        pollfd fds[3] = {{mnl_socket_get_fd(routes_.get()), POLLIN, 0},
                         {filters_ ? mnl_socket_get_fd(filters_.get()) : -1, POLLIN, 0},
                         {wake_.get(), POLLIN, 0}};
        const int timeout = limit ? static_cast<int>(limit->count()) : -1;
        int ready = 0;
        for (;;) {
            ready = poll(fds, 3, timeout);
            if (ready < 0) {
                if (errno == EINTR) continue;
                return fail(win32_from_errno(errno));
            }
            break;
        }
        if (ready == 0) return true;  // the limit passed: the caller tries again
        if (fds[2].revents & POLLIN) {
            uint64_t n = 0;
            (void)!read(wake_.get(), &n, sizeof n);
            return false;
        }
        // Everything told so far is one change: the caller looks at the whole picture again.
        const bool routes = drain(routes_.get(), buf_);
        const bool filters = filters_ && drain(filters_.get(), buf_);
        return routes || filters;
    }

    void wake() override {
        const uint64_t one = 1;
        (void)!write(wake_.get(), &one, sizeof one);
    }

private:
    Netlink routes_, filters_;
    lk::UniqueFd wake_;
    std::vector<char> buf_;
};

PResult<Netlink> open_group_socket(int bus, unsigned groups, int group) {
    Netlink nl(mnl_socket_open2(bus, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!nl) return fail(win32_from_errno(errno));
    if (mnl_socket_bind(nl.get(), groups, MNL_SOCKET_AUTOPID) < 0) return fail(win32_from_errno(errno));
    if (group != 0 &&
        mnl_socket_setsockopt(nl.get(), NETLINK_ADD_MEMBERSHIP, &group, sizeof group) < 0)
        return fail(win32_from_errno(errno));
    return nl;
}

}  // namespace

PResult<std::unique_ptr<ChangeWatch>> open_linux_change_watch() {
    auto routes = open_group_socket(NETLINK_ROUTE, RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV4_ROUTE, 0);
    if (!routes) return fail(routes.error().code);
    // Every committed change of the ruleset, whoever made it: a table, chain or rule gone. Without
    // it (no nftables in the kernel) the routes are still followed.
    auto filters = open_group_socket(NETLINK_NETFILTER, 0, NFNLGRP_NFTABLES);
    lk::UniqueFd wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake) return fail(win32_from_errno(errno));
    return std::unique_ptr<ChangeWatch>(
        std::make_unique<LinuxChangeWatch>(std::move(*routes), filters ? std::move(*filters) : nullptr, std::move(wake)));
}

}  // namespace platform::route
