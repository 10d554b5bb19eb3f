#include "batch_sender.h"

#include <errno.h>
#include <netinet/in.h>
#include <netinet/udp.h>

#include <algorithm>
#include <cstring>

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103  // linux/udp.h; older libc headers lack it
#endif

namespace lkwg {
namespace {

int system_send_batch(int fd, mmsghdr* msgs, unsigned count, int flags) {
    return sendmmsg(fd, msgs, count, flags);
}

}  // namespace

BatchSender::BatchSender(int fd, SendBatchFn send_batch)
    : fd_(fd),
      send_batch_(send_batch != nullptr ? send_batch : system_send_batch),
      arena_(send_arena_bytes) {}

void BatchSender::send(std::span<const uint8_t> d) {
    auto room = reserve(d.size());
    if (room.empty() && !d.empty()) return;
    std::copy(d.begin(), d.end(), room.begin());
    commit(d.size());
}

std::span<uint8_t> BatchSender::reserve(size_t max) {
    if (max > arena_.size()) return {};
    if (count_ == batch_messages || used_ >= burst_bytes || used_ + max > arena_.size()) flush();
    return std::span<uint8_t>(arena_).subspan(used_, max);
}

void BatchSender::commit(size_t size) {
    if (size == 0 || used_ + size > arena_.size()) return;
    queue(used_, size);
    used_ += size;
    // A burst past its half leaves as soon as its open run can take no more: then it ends on a
    // whole message, not on a stub of the next run that would cross the path as a message of its
    // own (each costs the path, the peer's socket included, as much as a run of dozens).
    if (used_ >= burst_bytes / 2 && run_full(messages_[count_ - 1])) flush();
}

bool BatchSender::run_full(const Message& m) const {
    return gso_ && m.segment <= gso_limit_ &&
           (m.closed || m.count == gso_max_segments || m.bytes + m.segment > gso_max_bytes);
}

// Joins the datagram to the open run when it continues it (same size, or a shorter last one),
// else starts a message of its own. Datagrams lie back to back in the arena, so a run is one span.
void BatchSender::queue(size_t offset, size_t size) {
    if (count_ > 0 && gso_) {
        Message& m = messages_[count_ - 1];
        if (!m.closed && size <= m.segment && m.segment <= gso_limit_ && m.count < gso_max_segments &&
            m.bytes + size <= gso_max_bytes && m.offset + m.bytes == offset) {
            m.bytes += size;
            ++m.count;
            m.closed = size < m.segment;
            return;
        }
    }
    if (count_ == batch_messages) return;  // reserve() flushed a full batch; not reached
    messages_[count_++] = Message{offset, size, size, 1, false};
}

void BatchSender::send_alone(const Message& m) {
    for (size_t at = 0; at < m.bytes; at += m.segment) {
        const size_t n = std::min(m.segment, m.bytes - at);
        (void)!::send(fd_, arena_.data() + m.offset + at, n, MSG_DONTWAIT);
    }
}

void BatchSender::flush() {
    for (size_t i = 0; i < count_; ++i) {
        const Message& m = messages_[i];
        iov_[i] = iovec{arena_.data() + m.offset, m.bytes};
        msgs_[i] = mmsghdr{};
        msgs_[i].msg_hdr.msg_iov = &iov_[i];
        msgs_[i].msg_hdr.msg_iovlen = 1;
        if (m.count > 1) {
            auto* c = reinterpret_cast<cmsghdr*>(control_[i].data());
            c->cmsg_level = SOL_UDP;
            c->cmsg_type = UDP_SEGMENT;
            c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
            const auto segment = static_cast<uint16_t>(m.segment);
            std::memcpy(CMSG_DATA(c), &segment, sizeof segment);
            msgs_[i].msg_hdr.msg_control = c;
            msgs_[i].msg_hdr.msg_controllen = CMSG_SPACE(sizeof(uint16_t));
        }
    }
    size_t at = 0;
    while (at < count_) {
        const int n = send_batch_(fd_, msgs_.data() + at, static_cast<unsigned>(count_ - at), MSG_DONTWAIT);
        if (n > 0) {
            at += static_cast<size_t>(n);
            continue;
        }
        if (n == 0) break;
        const int err = errno;
        if (err == EINTR) continue;
        if (err == EAGAIN || err == EWOULDBLOCK || err == ENOBUFS) break;  // full: the rest is lost
        const Message& m = messages_[at];
        if (m.count > 1 && (err == EIO || err == EINVAL || err == EOPNOTSUPP || err == EMSGSIZE)) {
            // The path cannot take this run as one message: EIO means no GSO at all here, the
            // others that segments of this size do not fit it.
            if (err == EIO || err == EOPNOTSUPP)
                gso_ = false;
            else
                gso_limit_ = m.segment - 1;
            send_alone(m);
        }
        ++at;  // this message was refused; go on with the next
    }
    count_ = 0;
    used_ = 0;
}

}  // namespace lkwg
