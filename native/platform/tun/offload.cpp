#include "offload.h"

#include <algorithm>
#include <cstring>

namespace platform::tun {
namespace {

constexpr uint8_t proto_tcp = 6;
constexpr uint8_t tcp_fin = 0x01, tcp_psh = 0x08, tcp_ack = 0x10, tcp_cwr = 0x80;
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

uint64_t pseudo_header_sum(const uint8_t* p, bool ipv4, size_t tcp_len);

}  // namespace

namespace {

// The running sum of N bytes at P added to SUM; with COPY, each word is also stored to OUT on the
// way, so that a segment is cut and summed in one pass over its bytes.
template <bool copy>
uint64_t sum_words(const uint8_t* p, size_t n, uint8_t* out, uint64_t sum) {
    // 64-bit words, their carries counted apart: a carry out of bit 63 is worth 1 in the 16-bit
    // ones' complement sum (2^64 = 1 modulo 0xFFFF), so the folded sum is the same as word by word.
    uint64_t carries = 0;
    const auto add = [&](uint64_t w) {
        sum += w;
        carries += sum < w;
    };
    const auto take = [&](auto& w, size_t bytes) {
        std::memcpy(&w, p, bytes);
        if constexpr (copy) {
            std::memcpy(out, p, bytes);
            out += bytes;
        }
        p += bytes;
        n -= bytes;
    };
    while (n >= 32) {
        uint64_t w[4];
        take(w, sizeof w);
        add(w[0]);
        add(w[1]);
        add(w[2]);
        add(w[3]);
    }
    while (n >= 8) {
        uint64_t w;
        take(w, 8);
        add(w);
    }
    add(carries);
    if (sum < carries) ++sum;                // the last carry goes around too
    sum = (sum & 0xFFFFFFFF) + (sum >> 32);  // now below 2^33: the tail cannot carry out
    if (n >= 4) {
        uint32_t w;
        take(w, 4);
        sum += w;
    }
    if (n >= 2) {
        uint16_t w;
        take(w, 2);
        sum += w;
    }
    if (n == 1) {
        uint8_t last[2] = {0, 0};  // an odd byte is the high half of a last word
        take(last[0], 1);
        uint16_t w;
        std::memcpy(&w, last, 2);
        sum += w;
    }
    return sum;
}

}  // namespace

uint64_t checksum_add(std::span<const uint8_t> data, uint64_t sum) {
    return sum_words<false>(data.data(), data.size(), nullptr, sum);
}

uint64_t checksum_copy(std::span<const uint8_t> data, uint8_t* out, uint64_t sum) {
    return sum_words<true>(data.data(), data.size(), out, sum);
}

uint16_t checksum_fold(uint64_t sum) {
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

namespace {

// Addresses, protocol and TCP length (IPv6's 32-bit forms add the same words).
uint64_t pseudo_header_sum(const uint8_t* p, bool ipv4, size_t tcp_len) {
    uint8_t tail[4] = {0, proto_tcp, 0, 0};
    store16(tail + 2, static_cast<uint16_t>(tcp_len));
    const uint64_t sum = ipv4 ? checksum_add({p + 12, 8}, 0) : checksum_add({p + 8, 32}, 0);
    return checksum_add(tail, sum);
}

}  // namespace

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
    // The payload is summed as it is copied; the headers, changed below, are summed after.
    const uint64_t payload_sum = checksum_copy(packet_.subspan(offset, chunk), p + header_, 0);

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

    store16(tcp + 16, 0);
    const uint64_t sum = checksum_add({tcp, header_ - ip_header_}, pseudo_header_sum(p, ipv4_, tcp_len));
    store_checksum(tcp + 16, checksum_fold(sum + payload_sum));
    return size;
}

namespace {

TcpCoalescer::Segment read_segment(std::span<const uint8_t> p) {
    using Segment = TcpCoalescer::Segment;
    Segment s;
    if (p.size() < 20) return s;
    const unsigned version = p[0] >> 4;
    if (version == 4) {
        // Options, fragments and a length that disagrees with the packet are left alone.
        if (p[0] != 0x45 || p[9] != proto_tcp || load16(&p[2]) != p.size() || (load16(&p[6]) & 0x3FFF) != 0)
            return s;
        s.ipv4 = true;
        s.ip = 20;
    } else if (version == 6) {
        if (p.size() < ipv6_header || p[6] != proto_tcp || ipv6_header + load16(&p[4]) != p.size()) return s;
        s.ip = ipv6_header;
    } else {
        return s;
    }
    if (p.size() < s.ip + tcp_min_header) return s;
    const size_t tcp = size_t{p[s.ip + 12]} >> 4 << 2;
    if (tcp < tcp_min_header || p.size() < s.ip + tcp) return s;
    s.flow = true;
    s.header = s.ip + tcp;
    s.payload = p.size() - s.header;
    s.seq = load32(&p[s.ip + 4]);
    const uint8_t flags = p[s.ip + 13];
    // A segment with a bad checksum, of its IPv4 header or of its TCP segment, is passed on alone,
    // for the kernel to drop: merged, it would be taken as checked.
    s.mergeable = s.payload > 0 && (flags == tcp_ack || flags == (tcp_ack | tcp_psh)) &&
                  (!s.ipv4 || checksum_fold(checksum_add(p.first(20), 0)) == 0) &&
                  checksum_fold(checksum_add(p.subspan(s.ip),
                                             pseudo_header_sum(p.data(), s.ipv4, p.size() - s.ip))) == 0;
    return s;
}

// A packet that read_segment could not read as a TCP segment may still be one of a flow (behind
// IPv4 options or IPv6 extension headers, a fragment): none of its hosts' groups may take later
// segments past it. Nothing to keep in order: the protocol says it is not TCP. Addresses that
// cannot be read: every group.
enum class Hosts { not_tcp, these, unknown };
Hosts hosts_of_unreadable(std::span<const uint8_t> p) {
    const unsigned version = p.empty() ? 0 : p[0] >> 4;
    if (version == 4 && p.size() >= 20) return p[9] == proto_tcp ? Hosts::these : Hosts::not_tcp;
    if (version == 6 && p.size() >= ipv6_header) {
        constexpr uint8_t udp = 17, icmpv6 = 58, no_next = 59;
        return p[6] == udp || p[6] == icmpv6 || p[6] == no_next ? Hosts::not_tcp : Hosts::these;
    }
    return Hosts::unknown;
}

bool same_hosts(std::span<const uint8_t> a, std::span<const uint8_t> b) {
    if ((a[0] >> 4) != (b[0] >> 4)) return false;
    const bool v4 = (a[0] >> 4) == 4;
    const size_t addr = v4 ? 12 : 8, addr_len = v4 ? 8 : 32;
    return std::memcmp(&a[addr], &b[addr], addr_len) == 0;
}

// Same addresses and ports (the version is the first nibble of both).
bool same_flow(std::span<const uint8_t> a, std::span<const uint8_t> b, const TcpCoalescer::Segment& s) {
    if ((a[0] >> 4) != (b[0] >> 4)) return false;
    const size_t addr = s.ipv4 ? 12 : 8, addr_len = s.ipv4 ? 8 : 32;
    return std::memcmp(&a[addr], &b[addr], addr_len) == 0 && std::memcmp(&a[s.ip], &b[s.ip], 4) == 0;
}

}  // namespace

// P may follow the group's last segment: same IP header fields, same TCP header but for the
// sequence number (which continues the group) and the PSH flag.
bool TcpCoalescer::joins(const Group& g, std::span<const uint8_t> p, const Segment& s) const {
    const std::span<const uint8_t> f = packets_[g.first], last = packets_[g.last];
    if (!s.mergeable || g.closed || g.count >= max_segments || s.payload > g.segment ||
        g.bytes + s.payload > max_large_packet)
        return false;
    if (s.ipv4) {
        if (f[0] != 0x45 || f[1] != p[1] || (f[6] & 0x40) != (p[6] & 0x40) || f[8] != p[8]) return false;
        // Without DF the identification counts up, as the kernel's segmentation makes it again.
        if ((p[6] & 0x40) == 0 && load16(&p[4]) != static_cast<uint16_t>(load16(&last[4]) + 1)) return false;
    } else {
        if (std::memcmp(&f[0], &p[0], 4) != 0 || f[7] != p[7]) return false;
    }
    if (s.header != g.head.header || s.seq != g.next_seq) return false;
    // Acknowledgment, data offset, window and options; flags may differ only in PSH.
    const uint8_t* ft = &f[s.ip];
    const uint8_t* pt = &p[s.ip];
    return std::memcmp(ft + 8, pt + 8, 5) == 0 && std::memcmp(ft + 14, pt + 14, 2) == 0 &&
           std::memcmp(ft + 20, pt + 20, s.header - s.ip - tcp_min_header) == 0;
}

void TcpCoalescer::plan(std::span<const std::span<uint8_t>> packets) {
    packets_ = packets;
    groups_.clear();
    writes_.clear();
    pieces_.clear();
    next_.assign(packets.size(), SIZE_MAX);
    for (size_t i = 0; i < packets.size(); ++i) {
        const std::span<const uint8_t> p = packets[i];
        const Segment s = read_segment(p);
        if (!s.flow) {
            const Hosts hosts = hosts_of_unreadable(p);
            for (Group& g : groups_) {
                if (hosts == Hosts::unknown ||
                    (hosts == Hosts::these && g.head.flow && same_hosts(packets[g.first], p)))
                    g.closed = true;
            }
        }
        Group* flow = nullptr;  // this flow's newest group
        if (s.flow) {
            for (size_t k = groups_.size(); k-- > 0;) {
                const Segment& fs = groups_[k].head;
                if (fs.flow && fs.ipv4 == s.ipv4 && same_flow(packets[groups_[k].first], p, s)) {
                    flow = &groups_[k];
                    break;
                }
            }
        }
        if (flow != nullptr && joins(*flow, p, s)) {
            next_[flow->last] = i;
            flow->last = i;
            ++flow->count;
            flow->bytes += s.payload;
            flow->next_seq += static_cast<uint32_t>(s.payload);
            const bool push = (p[s.ip + 13] & tcp_psh) != 0;
            flow->push = flow->push || push;
            flow->closed = push || s.payload < flow->segment;
            continue;
        }
        if (flow != nullptr) flow->closed = true;  // later segments must not pass this one
        Group g;
        g.head = s;
        g.first = g.last = i;
        g.count = 1;
        g.bytes = p.size();
        g.segment = s.mergeable ? s.payload : 0;
        g.next_seq = s.seq + static_cast<uint32_t>(s.payload);
        g.push = s.mergeable && (p[s.ip + 13] & tcp_psh) != 0;
        g.closed = !s.mergeable || g.push;
        groups_.push_back(g);
    }
    for (Group& g : groups_) finish(g);
}

// The group's write: alone as it came, or as one large packet whose headers are the first
// segment's, rewritten for the whole, its checksum left to the kernel.
void TcpCoalescer::finish(Group& g) {
    Write w;
    w.first_piece = pieces_.size();
    w.packets = g.count;
    const std::span<uint8_t> f = packets_[g.first];
    pieces_.push_back(iovec{f.data(), f.size()});
    if (g.count > 1) {
        const Segment& s = g.head;
        uint8_t* p = f.data();
        if (s.ipv4) {
            store16(p + 2, static_cast<uint16_t>(g.bytes));
            store16(p + 10, 0);
            store_checksum(p + 10, checksum_fold(checksum_add({p, s.ip}, 0)));
        } else {
            store16(p + 4, static_cast<uint16_t>(g.bytes - s.ip));
        }
        uint8_t* tcp = p + s.ip;
        if (g.push) tcp[13] |= tcp_psh;
        // The field holds the pseudo-header's sum; the kernel adds the segment to it.
        store_checksum(tcp + 16,
                       static_cast<uint16_t>(~checksum_fold(pseudo_header_sum(p, s.ipv4, g.bytes - s.ip))));
        w.header.flags = vnet_needs_checksum;
        w.header.gso_type = s.ipv4 ? vnet_gso_tcpv4 : vnet_gso_tcpv6;
        w.header.hdr_len = static_cast<uint16_t>(s.header);
        w.header.gso_size = static_cast<uint16_t>(g.segment);
        w.header.csum_start = static_cast<uint16_t>(s.ip);
        w.header.csum_offset = 16;
        for (size_t i = next_[g.first]; i != SIZE_MAX; i = next_[i]) {
            const std::span<uint8_t> m = packets_[i];
            pieces_.push_back(iovec{m.data() + s.header, m.size() - s.header});
        }
    }
    w.pieces = pieces_.size() - w.first_piece;
    writes_.push_back(w);
}

}  // namespace platform::tun
