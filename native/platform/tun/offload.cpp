#include "offload.h"

#include <algorithm>
#include <cstring>

namespace platform::tun {
namespace {

constexpr uint8_t proto_tcp = 6;
constexpr uint8_t tcp_fin = 0x01, tcp_psh = 0x08, tcp_cwr = 0x80;
constexpr size_t ipv6_header = 40;
constexpr size_t tcp_min_header = 20;

uint16_t load16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}
uint32_t load32(const uint8_t* p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}
void store16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
void store32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}
// A checksum computed over native-order words is stored as those bytes (the sum does not depend
// on byte order, as long as both sides agree).
void store_checksum(uint8_t* p, uint16_t c) {
    std::memcpy(p, &c, sizeof c);
}

}  // namespace

uint64_t checksum_add(std::span<const uint8_t> data, uint64_t sum) {
    const uint8_t* p = data.data();
    size_t n = data.size();
    // 32-bit words into a 64-bit sum: no carry is lost for any packet size.
    while (n >= 4) {
        uint32_t w;
        std::memcpy(&w, p, 4);
        sum += w;
        p += 4;
        n -= 4;
    }
    if (n >= 2) {
        uint16_t w;
        std::memcpy(&w, p, 2);
        sum += w;
        p += 2;
        n -= 2;
    }
    if (n == 1) {
        const uint8_t last[2] = {p[0], 0};  // an odd byte is the high half of a last word
        uint16_t w;
        std::memcpy(&w, last, 2);
        sum += w;
    }
    return sum;
}

uint16_t checksum_fold(uint64_t sum) {
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

bool finish_checksum(std::span<uint8_t> packet, const VnetHeader& h) {
    const size_t start = h.csum_start, field = size_t{h.csum_start} + h.csum_offset;
    if (start > packet.size() || field + 2 > packet.size()) return false;
    store_checksum(packet.data() + field, checksum_fold(checksum_add(packet.subspan(start), 0)));
    return true;
}

bool TcpSegmenter::start(const VnetHeader& h, std::span<const uint8_t> packet) {
    count_ = next_ = 0;
    const uint8_t type = h.gso_type & static_cast<uint8_t>(~vnet_gso_ecn);
    if ((type != vnet_gso_tcpv4 && type != vnet_gso_tcpv6) || h.gso_size == 0) return false;
    if (packet.empty()) return false;
    const uint8_t version = packet[0] >> 4;
    if (type == vnet_gso_tcpv4) {
        if (version != 4 || packet.size() < 20) return false;
        ip_header_ = size_t{packet[0] & 0x0Fu} * 4;
        if (ip_header_ < 20 || packet[9] != proto_tcp) return false;
        ipv4_ = true;
    } else {
        if (version != 6 || packet.size() < ipv6_header || packet[6] != proto_tcp) return false;
        ip_header_ = ipv6_header;
        ipv4_ = false;
    }
    if (packet.size() < ip_header_ + tcp_min_header) return false;
    const size_t tcp_header = size_t{packet[ip_header_ + 12]} >> 4 << 2;
    if (tcp_header < tcp_min_header || packet.size() < ip_header_ + tcp_header) return false;
    header_ = ip_header_ + tcp_header;
    gso_size_ = h.gso_size;
    packet_ = packet;
    const size_t payload = packet.size() - header_;
    count_ = payload == 0 ? 1 : (payload + gso_size_ - 1) / gso_size_;
    return true;
}

size_t TcpSegmenter::next(std::span<uint8_t> out) {
    if (!pending()) return 0;
    const size_t i = next_++;
    const size_t offset = header_ + i * gso_size_;
    const size_t chunk = std::min(gso_size_, packet_.size() - std::min(offset, packet_.size()));
    const size_t size = header_ + chunk;
    if (out.size() < size) return 0;
    uint8_t* p = out.data();
    std::memcpy(p, packet_.data(), header_);
    std::memcpy(p + header_, packet_.data() + offset, chunk);

    const size_t tcp_len = size - ip_header_;
    if (ipv4_) {
        store16(p + 2, static_cast<uint16_t>(size));
        store16(p + 4, static_cast<uint16_t>(load16(p + 4) + i));
        store16(p + 10, 0);
        store_checksum(p + 10, checksum_fold(checksum_add({p, ip_header_}, 0)));
    } else {
        store16(p + 4, static_cast<uint16_t>(tcp_len));
    }
    uint8_t* tcp = p + ip_header_;
    store32(tcp + 4, static_cast<uint32_t>(load32(tcp + 4) + i * gso_size_));
    if (i + 1 < count_) tcp[13] &= static_cast<uint8_t>(~(tcp_fin | tcp_psh));
    if (i > 0) tcp[13] &= static_cast<uint8_t>(~tcp_cwr);

    // Pseudo-header: addresses, protocol, TCP length (IPv6's 32-bit forms add the same words).
    uint8_t tail[4] = {0, proto_tcp, 0, 0};
    store16(tail + 2, static_cast<uint16_t>(tcp_len));
    uint64_t sum = ipv4_ ? checksum_add({p + 12, 8}, 0) : checksum_add({p + 8, 32}, 0);
    sum = checksum_add(tail, sum);
    store16(tcp + 16, 0);
    sum = checksum_add({tcp, tcp_len}, sum);
    store_checksum(tcp + 16, checksum_fold(sum));
    return size;
}

}  // namespace platform::tun
