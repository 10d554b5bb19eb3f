#include "platform/rtnl.h"

#include <libmnl/libmnl.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <ctime>

namespace platform::rtnl {

int Socket::open(std::unique_ptr<Socket>& out) {
    std::unique_ptr<Socket> s(new Socket);
    s->nl_ = mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC);
    if (!s->nl_) return errno;
    if (mnl_socket_bind(s->nl_, 0, MNL_SOCKET_AUTOPID) < 0) return errno;
    // The kernel always answers a request; a limit keeps a lost answer from hanging the service.
    timeval limit{5, 0};
    setsockopt(mnl_socket_get_fd(s->nl_), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    s->port_ = mnl_socket_get_portid(s->nl_);
    s->seq_ = static_cast<unsigned>(time(nullptr));
    s->buf_ = std::make_unique<char[]>(buffer_size);
    out = std::move(s);
    return 0;
}

Socket::~Socket() {
    if (nl_) mnl_socket_close(nl_);
}

namespace {
int on_data(const nlmsghdr* nlh, void* data) {
    const auto* fn = static_cast<const MessageFn*>(data);
    if (*fn && !(*fn)(nlh)) {
        errno = EPROTO;
        return MNL_CB_ERROR;
    }
    return MNL_CB_OK;
}
}  // namespace

namespace {
int on_attr(const nlattr* attr, void* data) {
    (*static_cast<const std::function<void(const nlattr*)>*>(data))(attr);
    return MNL_CB_OK;
}
}  // namespace

void for_each_attr(const nlmsghdr* nlh, size_t offset, const std::function<void(const nlattr*)>& fn) {
    mnl_attr_parse(nlh, static_cast<unsigned>(offset), on_attr,
                   const_cast<std::function<void(const nlattr*)>*>(&fn));
}

int Socket::request(nlmsghdr* nlh, const MessageFn& on_message) {
    nlh->nlmsg_seq = ++seq_;
    // NLM_F_DUMP shares its bits with NLM_F_REPLACE/NLM_F_EXCL: only a get (type 4n+2) dumps.
    const bool dump = (nlh->nlmsg_type % 4) == 2 && (nlh->nlmsg_flags & NLM_F_DUMP) == NLM_F_DUMP;
    if (!dump) nlh->nlmsg_flags |= NLM_F_ACK;
    if (mnl_socket_sendto(nl_, nlh, nlh->nlmsg_len) < 0) return errno;
    const unsigned seq = nlh->nlmsg_seq;
    // The request buffer is reused for the replies: the request is no longer needed.
    for (;;) {
        const ssize_t n = mnl_socket_recvfrom(nl_, buf_.get(), buffer_size);
        if (n < 0) return errno;
        const int rc = mnl_cb_run(buf_.get(), static_cast<size_t>(n), seq, port_, on_data,
                                  const_cast<MessageFn*>(&on_message));
        if (rc == MNL_CB_ERROR) return errno ? errno : EPROTO;
        if (rc == MNL_CB_STOP) return 0;
    }
}

}  // namespace platform::rtnl
