#pragma once
// What the TUN device's offloads leave to us. With a virtio-net header on each packet, the kernel
// may hand over a TCP stream as one large packet (up to 64 KiB) and leave checksums unfinished; a
// tunnel carries only whole IP packets of the link's size with their checksums, so each large
// packet is cut into the segments the kernel would have sent, and unfinished checksums are done.
// One read then brings dozens of packets instead of one.
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace platform::tun {

// The header the device puts before each packet (the kernel's virtio-net header, 10 bytes, in
// host byte order). The kernel's own declaration is not usable from C++.
struct VnetHeader {
    uint8_t flags;
    uint8_t gso_type;
    uint16_t hdr_len;
    uint16_t gso_size;
    uint16_t csum_start;
    uint16_t csum_offset;
};
static_assert(sizeof(VnetHeader) == 10);
inline constexpr uint8_t vnet_needs_checksum = 1;  // flags
inline constexpr uint8_t vnet_gso_none = 0, vnet_gso_tcpv4 = 1, vnet_gso_tcpv6 = 4, vnet_gso_ecn = 0x80;

// The Internet checksum's running sum (ones' complement, 16-bit words) of DATA added to SUM.
uint64_t checksum_add(std::span<const uint8_t> data, uint64_t sum);
// The same while copying DATA to OUT (as many bytes, not overlapping): one pass instead of two.
uint64_t checksum_copy(std::span<const uint8_t> data, uint8_t* out, uint64_t sum);
// The checksum field's value for a running sum: folded to 16 bits and complemented.
uint16_t checksum_fold(uint64_t sum);

// Finishes the checksum the header asks for (vnet_needs_checksum): the field at
// csum_start + csum_offset holds the pseudo-header sum; the checksum covers csum_start to the end.
// False when the offsets do not fit the packet.
bool finish_checksum(std::span<uint8_t> packet, const VnetHeader& h);

// Cuts one TCP packet over IPv4 or IPv6 (no extension headers) into segments of at most gso_size
// payload bytes: headers copied, lengths, IPv4 identification, sequence numbers and flags (FIN
// and PSH on the last only, CWR on the first only) adjusted, checksums computed.
class TcpSegmenter {
public:
    // False (and nothing pending) when the header or the packet is not a TCP packet we can cut.
    bool start(const VnetHeader& h, std::span<const uint8_t> packet);
    bool pending() const { return next_ < count_; }
    // Writes the next segment to OUT (room for header + gso_size bytes) and returns its size.
    size_t next(std::span<uint8_t> out);
    size_t max_segment() const { return header_ + gso_size_; }

private:
    std::span<const uint8_t> packet_;
    bool ipv4_ = false;
    size_t ip_header_ = 0;
    size_t header_ = 0;  // IP + TCP header
    size_t gso_size_ = 0;
    size_t count_ = 0;
    size_t next_ = 0;
};

// The reverse for the way in: consecutive segments of one TCP flow (IPv4 or IPv6 without options
// or extension headers, ACK with or without PSH, in sequence, equal-size but for a shorter last
// one, valid IPv4 header and TCP checksums) become one large packet with its virtio-net header,
// so the kernel takes dozens of segments in one write. Everything else is written as it came; the
// packets of a flow keep their order, also behind a packet of its hosts that cannot be read as a
// TCP segment (IPv4 options, IPv6 extension headers), which might be one of the flow's.
class TcpCoalescer {
public:
    // One write to the device: its header, then `pieces` iovecs from `first_piece` in pieces().
    struct Write {
        VnetHeader header{};
        size_t first_piece = 0;
        size_t pieces = 0;
        size_t packets = 0;  // IP packets it carries
    };

    // Plans the writes for PACKETS (whole IP packets, in the order received). The first segment
    // of each merged run gets the large packet's headers, in place; the others lend their payloads.
    void plan(std::span<const std::span<uint8_t>> packets);
    std::span<const Write> writes() const { return writes_; }
    std::span<iovec> pieces() { return pieces_; }

    // Most segments in one large packet, as the kernel's own receive offload merges at most.
    static constexpr size_t max_segments = 64;

    // Largest packet written, as an IPv4 length field can say it.
    static constexpr size_t max_large_packet = 65535;

    // What the coalescer reads of one packet.
    struct Segment {
        bool flow = false;       // TCP whose addresses and ports could be read
        bool mergeable = false;  // and a data segment that may join others
        bool ipv4 = false;
        size_t ip = 0;
        size_t header = 0;  // IP + TCP
        size_t payload = 0;
        uint32_t seq = 0;
    };

private:
    struct Group {
        Segment head;      // the first packet's
        size_t first = 0;  // packet index
        size_t last = 0;
        size_t count = 0;
        size_t bytes = 0;  // the large packet's size so far
        size_t segment = 0;
        uint32_t next_seq = 0;
        bool push = false;
        bool closed = false;
    };
    bool joins(const Group& g, std::span<const uint8_t> p, const Segment& s) const;
    void finish(Group& g);

    std::span<const std::span<uint8_t>> packets_;
    std::vector<Group> groups_;
    std::vector<size_t> next_;  // the packet after each one in its group; SIZE_MAX at the end
    std::vector<Write> writes_;
    std::vector<iovec> pieces_;
};

}  // namespace platform::tun
