#pragma once
// A small rtnetlink request helper over libmnl, for the Linux implementations of the layers.
#include <linux/netlink.h>

#include <cstddef>
#include <functional>
#include <memory>

#include "base/win_error.h"

struct mnl_socket;

namespace platform::rtnl {

// One message of a reply; return false to stop with an error (errno left at EPROTO).
using MessageFn = std::function<bool(const nlmsghdr*)>;

// Calls `fn` for each attribute of a message after its fixed header of `offset` bytes.
void for_each_attr(const nlmsghdr* nlh, size_t offset, const std::function<void(const nlattr*)>& fn);

class Socket {
public:
    // An rtnetlink socket in the calling thread's network namespace; fails with the errno.
    static int open(std::unique_ptr<Socket>& out);
    ~Socket();
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    // A buffer for building one request.
    char* buffer() { return buf_.get(); }
    // Sends the request in buffer() (sequence number set here, NLM_F_ACK added unless it is a
    // get with NLM_F_DUMP) and runs `on_message` over each reply message. 0 on success, else the
    // errno that the kernel (or the socket) reported.
    int request(nlmsghdr* nlh, const MessageFn& on_message = {});

    static constexpr size_t buffer_size = 32768;

private:
    Socket() = default;
    mnl_socket* nl_ = nullptr;
    unsigned port_ = 0;
    unsigned seq_ = 0;
    std::unique_ptr<char[]> buf_;
};

}  // namespace platform::rtnl
