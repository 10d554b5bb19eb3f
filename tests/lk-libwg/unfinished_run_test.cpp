// Which of the decrypted packets waiting for the adapter may wait for its next write: the end of a
// TCP run its sender is still sending, begun after the current hold did.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "src/lib/worker.h"

namespace lkwg {
namespace {

using Bytes = std::vector<uint8_t>;
// TCP flag bytes: 0x10 is ACK alone and 0x18 is PSH with ACK.
constexpr uint8_t ack = 0x10, psh_ack = 0x18;

// One TCP segment to build. Flows differ only in the last byte of the source address, because
// every other address byte is the 0xAB filler.
struct Segment {
    uint8_t flow = 1;  // the last byte of the source address
    uint32_t seq = 0;
    size_t payload = 1000;
    uint8_t flags = ack;
    bool ipv6 = false;
};

// Fills the whole packet with 0xAB and then sets only a few fields. For IPv6 these are the next
// header at byte 6 and the last source byte at 23. For IPv4 they are the protocol at byte 9 and
// the last source byte at 15. In the TCP header it sets the big-endian sequence number at offset
// 4, a 5-word data offset, and the flags.
Bytes tcp_segment(const Segment& s) {
    const size_t ip = s.ipv6 ? 40 : 20;
    Bytes p(ip + 20 + s.payload, 0xAB);
    if (s.ipv6) {
        p[0] = 0x60;
        p[6] = 6;
        p[8 + 15] = s.flow;
    } else {
        p[0] = 0x45;
        p[9] = 6;
        p[12 + 3] = s.flow;
    }
    for (int i = 0; i < 4; ++i) p[ip + 4 + i] = static_cast<uint8_t>(s.seq >> (24 - 8 * i));
    p[ip + 12] = 5 << 4;
    p[ip + 13] = s.flags;
    return p;
}

// An 84-byte IPv4 packet with protocol 1, so it is not TCP.
Bytes ping() {
    Bytes p(84, 0);
    p[0] = 0x45;
    p[9] = 1;
    return p;
}

// COUNT segments of one flow in sequence from SEQ, all of the same size.
std::vector<Bytes> run(uint8_t flow, uint32_t seq, size_t count, size_t payload = 1000, bool ipv6 = false) {
    // Builds contiguous sequence numbers. For example, run(1, 0, 3) gives seq 0, 1000 and 2000.
    std::vector<Bytes> out;
    for (size_t i = 0; i < count; ++i)
        out.push_back(tcp_segment({flow, static_cast<uint32_t>(seq + i * payload), payload, ack, ipv6}));
    return out;
}

std::vector<Bytes> operator+(std::vector<Bytes> a, const std::vector<Bytes>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The views point into the buffers of packets, which must outlive the call.
size_t start_of(std::vector<Bytes>& packets, size_t held) {
    std::vector<LkTunPacket> pending;
    for (Bytes& p : packets) pending.push_back({p.data(), static_cast<uint32_t>(p.size())});
    return unfinished_run_start(pending, held);
}

// want is the index where the waiting run begins, and a want equal to the packet count means
// nothing waits. For example, with run(2,0,2)+run(1,0,3) and held 2, the flow-1 run starts at
// index 2, after the hold, so 2 is returned. With six segments and held 2, the run began at index
// 0, so the answer is 6.
TEST(UnfinishedRun, only_the_newest_run_begun_after_the_hold_waits) {
    struct Case {
        std::string name;
        std::vector<Bytes> packets;
        size_t held;
        size_t want;
    } cases[] = {
        {"nothing waits", {}, 0, 0},
        {"a run after its flow's finished write",
         run(1, 0, 3) + std::vector<Bytes>{tcp_segment({1, 3000, 1000, psh_ack})} + run(1, 4000, 4), 4, 4},
        {"every packet is one the hold kept", run(1, 0, 5), 5, 5},
        {"a run begun before the hold goes whole", run(1, 0, 6), 2, 6},
        {"a run begun right where the hold ends", run(2, 0, 2) + run(1, 0, 3), 2, 2},
        {"no hold: the whole run waits", run(1, 0, 4), 0, 0},
        {"the newest finished a write",
         run(1, 0, 3) + std::vector<Bytes>{tcp_segment({1, 3000, 1000, psh_ack})}, 0, 4},
        {"the newest is not TCP", run(1, 0, 3) + std::vector<Bytes>{ping()}, 0, 4},
        {"a ping ends the run", run(1, 0, 2) + std::vector<Bytes>{ping()} + run(1, 2000, 2), 0, 3},
        {"another flow's segment ends it", run(1, 0, 2) + run(2, 0, 1) + run(1, 2000, 2), 0, 3},
        {"a gap in sequence ends it", run(1, 0, 2) + run(1, 5000, 2), 0, 2},
        {"a segment of another size ends it", run(1, 0, 2, 500) + run(1, 1000, 2), 0, 2},
        {"IPv6 runs wait too", run(1, 0, 2) + run(1, 0, 3, 1000, true), 0, 2},
        {"a run that would not fit one write goes", run(1, 0, 60, 1100), 0, 60},
        {"one that fits waits", run(1, 0, 64), 0, 0},
        {"more segments than one write merges goes", run(1, 0, 65, 100), 0, 65},
    };
    // The case name is printed with any mismatch, so a failure shows which case it was.
    for (auto& c : cases) EXPECT_EQ(start_of(c.packets, c.held), c.want) << c.name;
}

}  // namespace
}  // namespace lkwg
