#include <libmnl/libmnl.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>

#include <cerrno>
#include <vector>

#include "lk/unique_fd.h"
#include "platform/route_watch.h"

namespace platform::route {
namespace {

class LinuxChangeWatch final : public ChangeWatch {
public:
    LinuxChangeWatch(mnl_socket* nl, lk::UniqueFd wake)
        : nl_(nl), wake_(std::move(wake)), buf_(MNL_SOCKET_BUFFER_SIZE) {}
    ~LinuxChangeWatch() override { mnl_socket_close(nl_); }

    PResult<bool> wait() override {
        pollfd fds[2] = {{mnl_socket_get_fd(nl_), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
        for (;;) {
            if (poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return fail(win32_from_errno(errno));
            }
            break;
        }
        if (fds[1].revents & POLLIN) {
            uint64_t n = 0;
            (void)!read(wake_.get(), &n, sizeof n);
            return false;
        }
        // Everything told so far is one change: the caller looks at the whole table again.
        bool changed = false;
        for (;;) {
            const ssize_t n = recv(mnl_socket_get_fd(nl_), buf_.data(), buf_.size(), MSG_DONTWAIT);
            if (n > 0) {
                changed = true;
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno == ENOBUFS) {
                changed = true;  // notices were lost: something changed
                continue;
            }
            break;
        }
        return changed;
    }

    void wake() override {
        const uint64_t one = 1;
        (void)!write(wake_.get(), &one, sizeof one);
    }

private:
    mnl_socket* nl_;
    lk::UniqueFd wake_;
    std::vector<char> buf_;
};

}  // namespace

PResult<std::unique_ptr<ChangeWatch>> open_linux_change_watch() {
    mnl_socket* nl = mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (!nl) return fail(win32_from_errno(errno));
    const unsigned groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV4_ROUTE;
    if (mnl_socket_bind(nl, groups, MNL_SOCKET_AUTOPID) < 0) {
        const int err = errno;
        mnl_socket_close(nl);
        return fail(win32_from_errno(err));
    }
    lk::UniqueFd wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake) {
        const int err = errno;
        mnl_socket_close(nl);
        return fail(win32_from_errno(err));
    }
    return std::unique_ptr<ChangeWatch>(std::make_unique<LinuxChangeWatch>(nl, std::move(wake)));
}

}  // namespace platform::route
