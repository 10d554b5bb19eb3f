#pragma once
// Datagrams for the tunnel's connected UDP socket, gathered in one arena and sent per batch: one
// sendmmsg per flush, and runs of equal-size datagrams as one UDP GSO message each (the kernel cuts
// them apart again), so a burst of full-size packets costs a few passes through the stack, not one
// per datagram.
#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "lkwg/awg.h"

namespace lkwg {

inline constexpr size_t batch_messages = 64;
// A flush is due once this much is queued: bursts small enough for the peer's socket to take while
// a transfer runs, so that a ping between them is not lost. The arena has room for one largest
// datagram beyond it.
inline constexpr size_t burst_bytes = 64 * 1024;
inline constexpr size_t send_arena_bytes = burst_bytes + 65536 + 64;
// What the kernel takes in one GSO message: segments, and bytes of one IPv4 UDP payload.
inline constexpr size_t gso_max_segments = 64;
inline constexpr size_t gso_max_bytes = 65535 - 20 - 8;

// The system call a flush makes; replaceable in tests to refuse what the kernel may refuse.
using SendBatchFn = int (*)(int fd, mmsghdr* msgs, unsigned count, int flags);

class BatchSender : public DatagramSink {
public:
    explicit BatchSender(int fd, SendBatchFn send_batch = nullptr);

    // Copies D into the batch (flushing first when it is full). Datagrams leave in the order given.
    void send(std::span<const uint8_t> d) override;

    // Room for the next datagram of at most MAX bytes, to be written in place and queued with
    // commit(); empty when MAX exceeds the arena.
    std::span<uint8_t> reserve(size_t max);
    void commit(size_t size);

    // Sends everything queued. Send errors lose datagrams; the engine's timers resend what matters.
    void flush();

    // False once the kernel refused a GSO message as unsupported (then every datagram goes alone).
    bool gso_enabled() const { return gso_; }

private:
    struct Message {
        size_t offset = 0;   // in the arena
        size_t bytes = 0;    // all segments
        size_t segment = 0;  // size of each but the last
        size_t count = 0;
        bool closed = false;  // a shorter last segment ends the run
    };
    void queue(size_t offset, size_t size);
    // True when M can take no further datagram of its size.
    bool run_full(const Message& m) const;
    void send_alone(const Message& m);

    int fd_;
    SendBatchFn send_batch_;
    bool gso_ = true;
    size_t gso_limit_ = SIZE_MAX;  // largest segment size the path took as one message
    std::vector<uint8_t> arena_;
    size_t used_ = 0;
    std::array<Message, batch_messages> messages_{};
    size_t count_ = 0;
    std::array<mmsghdr, batch_messages> msgs_{};
    std::array<iovec, batch_messages> iov_{};
    // One control block per message: a cmsghdr carrying the 16-bit segment size.
    std::array<std::array<uint64_t, 4>, batch_messages> control_{};
};

}  // namespace lkwg
