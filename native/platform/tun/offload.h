#pragma once
// What the TUN device's offloads leave to us. With a virtio-net header on each packet, the kernel
// may hand over a TCP stream as one large packet (up to 64 KiB) and leave checksums unfinished; a
// tunnel carries only whole IP packets of the link's size with their checksums, so each large
// packet is cut into the segments the kernel would have sent, and unfinished checksums are done.
// One read then brings dozens of packets instead of one.
#include <cstddef>
#include <cstdint>
#include <span>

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

}  // namespace platform::tun
