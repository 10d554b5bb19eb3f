// The adapter library's cutting of large TCP packets and finishing of checksums, checked against
// a plain reference checksum (big-endian 16-bit words, as the protocol documents define it).
#include "tun/offload.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

namespace platform::tun {
namespace {

using Bytes = std::vector<uint8_t>;

// Reads a big-endian 16-bit field; be32, put16 and put32 read and write the other network-order
// fields that these tests build and check.
uint16_t be16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}
uint32_t be32(const uint8_t* p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}
void put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
void put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

// Adds big-endian 16-bit words into 32 bits without folding. An odd last byte counts as a word's
// high half, so {0x12,0x34,0x56} adds 0x1234 + 0x5600 = 0x6834. SUM lets a pseudo-header sum be
// carried in.
uint32_t reference_sum(std::span<const uint8_t> data, uint32_t sum = 0) {
    for (size_t i = 0; i < data.size(); i += 2)
        sum += static_cast<uint32_t>(data[i] << 8 | (i + 1 < data.size() ? data[i + 1] : 0));
    return sum;
}
// Folds the carries back into the low 16 bits until none are left; data that includes its own
// correct checksum folds to 0xFFFF.
bool sum_is_valid(uint32_t sum) {
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return sum == 0xFFFF;
}

// The transport checksum of an IPv4 or IPv6 packet checks out (over pseudo-header and segment).
bool transport_checksum_valid(const Bytes& p) {
    // The IPv4 header length comes from IHL in 32-bit words, so 0x45 gives 20 bytes. IPv6 is taken
    // as its fixed 40 bytes with the transport header right after, as in the packets built here.
    const bool v4 = (p[0] >> 4) == 4;
    const size_t ip = v4 ? size_t{p[0] & 0x0Fu} * 4 : 40;
    const uint8_t proto = v4 ? p[9] : p[6];
    // The pseudo-header is the address pair (bytes 12..20 for IPv4, 8..40 for IPv6), then zero,
    // the protocol and a 16-bit length. For IPv6 this short form sums the same as the form with a
    // 32-bit length, because zero words add nothing.
    Bytes pseudo(v4 ? p.begin() + 12 : p.begin() + 8, v4 ? p.begin() + 20 : p.begin() + 40);
    const size_t len = p.size() - ip;
    pseudo.insert(pseudo.end(), {0, proto, static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)});
    return sum_is_valid(
        reference_sum(Bytes(p.begin() + static_cast<std::ptrdiff_t>(ip), p.end()), reference_sum(pseudo)));
}

bool ipv4_header_valid(const Bytes& p) {
    // Sums the IHL*4 header bytes, its own checksum field included.
    return sum_is_valid(reference_sum(std::span(p).first(size_t{p[0] & 0x0Fu} * 4)));
}

// TCP flag bits as they sit in byte 13 of the TCP header.
constexpr uint8_t fin = 0x01, psh = 0x08, ack = 0x10, cwr = 0x80;

// A large TCP packet as the kernel hands it over: lengths of the whole, checksum left unfinished.
Bytes large_tcp(bool v4, size_t payload, uint32_t seq, uint8_t flags, size_t options = 12) {
    // The default 12 option bytes give a 32-byte TCP header, so 52 header bytes come before the
    // payload for IPv4 and 72 for IPv6.
    const size_t ip = v4 ? 20 : 40, tcp = 20 + options;
    Bytes p(ip + tcp + payload);
    if (v4) {
        p[0] = 0x45;
        // The 16-bit total length caps at 65535; the largest cases size the payload so the whole
        // packet is exactly 65535.
        put16(&p[2], static_cast<uint16_t>(std::min<size_t>(p.size(), 65535)));
        put16(&p[4], 0xFFFE);  // identification: wraps on the way
        p[6] = 0x40;           // DF
        p[8] = 64;
        p[9] = 6;
        const uint8_t addrs[8] = {10, 66, 0, 2, 10, 77, 0, 1};
        std::memcpy(&p[12], addrs, 8);
    } else {
        p[0] = 0x60;
        put16(&p[4], static_cast<uint16_t>(tcp + payload));
        p[6] = 6;
        p[7] = 64;
        for (int i = 0; i < 32; ++i) p[8 + i] = static_cast<uint8_t>(0xfd + i);
    }
    uint8_t* t = &p[ip];
    put16(t, 40000);
    put16(t + 2, 5201);
    put32(t + 4, seq);
    put32(t + 8, 0x01020304);
    // The data offset in 32-bit words goes in the high nibble: 32 bytes give 8, so the byte is
    // 0x80.
    t[12] = static_cast<uint8_t>((tcp / 4) << 4);
    t[13] = flags;
    put16(t + 14, 502);
    for (size_t i = 20; i < tcp; ++i) t[i] = 1;  // NOP options
    // Payload bytes follow i*7+3, so a lost, doubled or reordered chunk changes the bytes that are
    // compared.
    for (size_t i = 0; i < payload; ++i) p[ip + tcp + i] = static_cast<uint8_t>(i * 7 + 3);
    put16(t + 16, 0xBEEF);  // whatever the kernel left there is not trusted
    return p;
}

// A GSO header asking for TCP segmentation at MSS with the checksum still to finish; csum_start,
// csum_offset and hdr_len stay zero.
VnetHeader tso(bool v4, uint16_t mss) {
    VnetHeader h{};
    h.flags = vnet_needs_checksum;
    h.gso_type = v4 ? vnet_gso_tcpv4 : vnet_gso_tcpv6;
    h.gso_size = mss;
    return h;
}

// A refused start gives no segments. Otherwise each next() writes one segment into the 64 KiB
// buffer and returns its length, until nothing is pending.
std::vector<Bytes> cut(const VnetHeader& h, const Bytes& packet) {
    TcpSegmenter s;
    std::vector<Bytes> out;
    if (!s.start(h, packet)) return out;
    Bytes buf(65536);
    while (s.pending()) {
        const size_t n = s.next(buf);
        out.emplace_back(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    }
    return out;
}

TEST(Checksum, matches_the_worked_example_and_odd_lengths) {
    // The classic example: words 0001 f203 f4f5 f6f7 sum to ddf2; the checksum is 220d.
    const Bytes data{0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
    uint8_t field[2];
    // checksum_fold gives the field as it is stored in memory, so its bytes are copied out and
    // read big-endian to compare with 0x220d.
    const uint16_t c = checksum_fold(checksum_add(data, 0));
    std::memcpy(field, &c, 2);
    EXPECT_EQ(be16(field), 0x220d);
    // Odd lengths check that a lone last byte is summed as a word's high half.
    for (size_t n : {1u, 3u, 5u, 7u, 1499u}) {
        Bytes odd(n);
        for (size_t i = 0; i < n; ++i) odd[i] = static_cast<uint8_t>(i * 13 + 1);
        const uint16_t got = checksum_fold(checksum_add(odd, 0));
        std::memcpy(field, &got, 2);
        uint32_t ref = reference_sum(odd);
        while (ref >> 16) ref = (ref & 0xFFFF) + (ref >> 16);
        // The expected field is the complement of the folded reference sum.
        EXPECT_EQ(be16(field), static_cast<uint16_t>(~ref & 0xFFFF)) << n;
        // Summed while copied: the same sum, and a whole copy that stops at its end.
        Bytes copy(n + 1, 0xAA);
        // checksum_copy must give the same sum while copying exactly n bytes; the spare byte,
        // preset to 0xAA, catches a write past the end.
        EXPECT_EQ(checksum_fold(checksum_copy(odd, copy.data(), 0)), got) << n;
        EXPECT_EQ(Bytes(copy.begin(), copy.end() - 1), odd) << n;
        EXPECT_EQ(copy.back(), 0xAA) << n;
    }
    // All-ones words carry out of every wide add; a running sum of all ones (a zero of the ones'
    // complement sum, the same in either byte order) carries at once.
    for (size_t n : {8u, 31u, 32u, 33u, 64u, 1500u, 65535u}) {
        for (uint64_t start : {uint64_t{0}, ~uint64_t{0}}) {
            const Bytes ones(n, 0xFF);
            const uint16_t got = checksum_fold(checksum_add(ones, start));
            Bytes copy(n);
            EXPECT_EQ(checksum_fold(checksum_copy(ones, copy.data(), start)), got) << n;
            std::memcpy(field, &got, 2);
            // A start of all 64 one bits folds to 0xFFFF, so the reference adds 0xFFFF for it.
            uint64_t ref = reference_sum(ones) + (start != 0 ? 0xFFFF : 0);
            while (ref >> 16) ref = (ref & 0xFFFF) + (ref >> 16);
            EXPECT_EQ(be16(field), static_cast<uint16_t>(~ref & 0xFFFF)) << n << " from " << start;
        }
    }
}

// One segmentation case: IP version, payload bytes, MSS and the number of segments expected.
struct CutCase {
    const char* name;
    bool v4;
    size_t payload;
    uint16_t mss;
    size_t segments;
};

TEST(TcpSegmenter, cuts_into_segments_the_kernel_would_have_sent) {
    // 5000 over 1368 is 3 full segments and 896 bytes left, so 4 segments; 65535 - 52 = 65483 is
    // 47 full and 1187 left, so 48; 5000 over 1348 is 3 full and 956 left, so 4.
    const CutCase cases[] = {
        {"IPv4, a short last one", true, 5000, 1368, 4},   {"IPv4, exact multiple", true, 1368 * 3, 1368, 3},
        {"IPv4, the largest", true, 65535 - 52, 1368, 48}, {"IPv6, a short last one", false, 5000, 1348, 4},
        {"IPv6, one segment", false, 100, 1348, 1},
    };
    for (const CutCase& c : cases) {
        SCOPED_TRACE(c.name);
        const uint32_t seq = 0xFFFFF000;  // wraps within the packet
        // All four flags are set, to see on which segments each one lands.
        const Bytes whole = large_tcp(c.v4, c.payload, seq, ack | psh | fin | cwr);
        const auto segs = cut(tso(c.v4, c.mss), whole);
        ASSERT_EQ(segs.size(), c.segments);
        // 32 is the 20-byte TCP header plus large_tcp's 12 option bytes.
        const size_t ip = c.v4 ? 20 : 40, header = ip + 32;
        Bytes payload;
        for (size_t i = 0; i < segs.size(); ++i) {
            SCOPED_TRACE(i);
            const Bytes& s = segs[i];
            // For example, in the first case at i = 3: 5000 - 4104 = 896 bytes.
            const size_t chunk = std::min<size_t>(c.mss, c.payload - i * c.mss);
            ASSERT_EQ(s.size(), header + chunk);
            if (c.v4) {
                EXPECT_EQ(be16(&s[2]), s.size());
                // The IPv4 identification counts up per segment from 0xFFFE and wraps: FFFE, FFFF,
                // 0000, 0001.
                EXPECT_EQ(be16(&s[4]), static_cast<uint16_t>(0xFFFE + i));
                EXPECT_TRUE(ipv4_header_valid(s));
            } else {
                // The IPv6 payload length leaves out the 40-byte fixed header.
                EXPECT_EQ(be16(&s[4]), s.size() - 40);
            }
            const uint8_t* t = &s[ip];
            // Sequence numbers advance by MSS modulo 2^32; in the 5000-byte IPv4 case, 3 * 1368 =
            // 4104 is past the 4096 bytes left before zero, so the fourth segment wraps.
            EXPECT_EQ(be32(t + 4), static_cast<uint32_t>(seq + i * c.mss));
            const bool last = i + 1 == segs.size();
            // ACK on every segment, PSH and FIN only on the last, CWR only on the first.
            EXPECT_EQ(t[13], static_cast<uint8_t>(ack | (last ? psh | fin : 0) | (i == 0 ? cwr : 0)));
            EXPECT_TRUE(transport_checksum_valid(s));
            EXPECT_EQ(be16(t), 40000);
            EXPECT_EQ(be32(t + 8), 0x01020304u);
            payload.insert(payload.end(), s.begin() + static_cast<std::ptrdiff_t>(header), s.end());
        }
        // The payloads joined equal the original's, so nothing was lost, doubled or moved.
        EXPECT_EQ(payload, Bytes(whole.begin() + static_cast<std::ptrdiff_t>(header), whole.end()));
    }
}

TEST(TcpSegmenter, refuses_what_it_cannot_cut) {
    struct Case {
        const char* name;
        Bytes packet;
        VnetHeader header;
    };
    // Each packet is well formed except for the one thing its case names.
    Bytes udp = large_tcp(true, 3000, 1, ack);
    udp[9] = 17;
    Bytes extension = large_tcp(false, 3000, 1, ack);
    extension[6] = 0;  // a hop-by-hop header before TCP
    Bytes short_tcp = large_tcp(true, 0, 1, ack, 0);
    // 30 bytes leave only 10 of the 20 that a TCP header needs.
    short_tcp.resize(30);
    VnetHeader udp_gso = tso(true, 1000);
    udp_gso.gso_type = 3;
    const Case cases[] = {
        {"no segment size", large_tcp(true, 3000, 1, ack), tso(true, 0)},
        {"IPv6 packet called IPv4", large_tcp(false, 3000, 1, ack), tso(true, 1000)},
        {"IPv4 packet called IPv6", large_tcp(true, 3000, 1, ack), tso(false, 1000)},
        {"not TCP", udp, tso(true, 1000)},
        {"an IPv6 extension header", extension, tso(false, 1000)},
        {"TCP header cut short", short_tcp, tso(true, 1000)},
        {"UDP segmentation", large_tcp(true, 3000, 1, ack), udp_gso},
        {"empty", Bytes{}, tso(true, 1000)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TcpSegmenter s;
        EXPECT_FALSE(s.start(c.header, c.packet));
        // A refused start leaves nothing pending, so a caller's next() loop never runs.
        EXPECT_FALSE(s.pending());
    }
}

TEST(FinishChecksum, completes_what_the_kernel_started_and_checks_offsets) {
    // A UDP/IPv4 datagram whose checksum field holds the pseudo-header sum, as the kernel leaves it.
    Bytes p(20 + 8 + 33);
    // An IPv4 UDP datagram of 61 bytes: 20 header, 8 UDP and 33 payload.
    p[0] = 0x45;
    put16(&p[2], static_cast<uint16_t>(p.size()));
    p[9] = 17;
    const uint8_t addrs[8] = {10, 66, 0, 2, 10, 77, 0, 1};
    std::memcpy(&p[12], addrs, 8);
    put16(&p[20], 5353);
    put16(&p[22], 53);
    put16(&p[24], static_cast<uint16_t>(p.size() - 20));
    for (size_t i = 28; i < p.size(); ++i) p[i] = static_cast<uint8_t>(i);
    Bytes pseudo(p.begin() + 12, p.begin() + 20);
    pseudo.insert(pseudo.end(), {0, 17, 0, static_cast<uint8_t>(p.size() - 20)});
    // Folded but not complemented, the form that finish_checksum completes.
    uint32_t partial = reference_sum(pseudo);
    while (partial >> 16) partial = (partial & 0xFFFF) + (partial >> 16);
    put16(&p[26], static_cast<uint16_t>(partial));

    VnetHeader h{};
    h.flags = vnet_needs_checksum;
    // Summing starts at the UDP header, byte 20; offset 6 puts the field at byte 26, the UDP
    // checksum.
    h.csum_start = 20;
    h.csum_offset = 6;
    ASSERT_TRUE(finish_checksum(p, h));
    EXPECT_TRUE(transport_checksum_valid(p));

    // 20 + 40 = 60 is the last byte, so the field's second byte would fall at 61, past the end.
    h.csum_offset = static_cast<uint16_t>(p.size() - 20 - 1);  // the field would run past the end
    EXPECT_FALSE(finish_checksum(p, h));
    // A start beyond the packet is refused even with offset 0.
    h.csum_start = static_cast<uint16_t>(p.size() + 1);
    h.csum_offset = 0;
    EXPECT_FALSE(finish_checksum(p, h));
}

// Segments as the peer's side sends them: a large packet cut to MSS, each with its checksums.
std::vector<Bytes> segments(bool v4, size_t payload, uint16_t mss, uint32_t seq = 1000,
                            uint16_t port = 40000) {
    // Built with ACK|PSH; the cut leaves PSH only on the last segment and finishes every segment's
    // checksums.
    Bytes whole = large_tcp(v4, payload, seq, ack | psh);
    // PORT overwrites the TCP source port, so tests can make separate flows between the same
    // hosts.
    put16(&whole[v4 ? 20 : 40], port);
    return cut(tso(v4, mss), whole);
}

// One write as planned: its vnet header, the bytes of its pieces joined together, and how many
// input packets it carries.
struct Written {
    VnetHeader header;
    Bytes bytes;
    size_t packets;
};

// Plans the writes for PACKETS (copies; the coalescer rewrites headers in place) and flattens each.
std::vector<Written> coalesce(std::vector<Bytes> packets) {
    // The spans point into the local copies, which stay alive for every read of pieces() below.
    std::vector<std::span<uint8_t>> spans(packets.begin(), packets.end());
    TcpCoalescer c;
    c.plan(spans);
    std::vector<Written> out;
    for (const auto& w : c.writes()) {
        Written x{w.header, {}, w.packets};
        // Each write names a run of pieces() by first index and count; joining them gives the
        // bytes handed to the kernel.
        for (const iovec& v : c.pieces().subspan(w.first_piece, w.pieces)) {
            const auto* b = static_cast<const uint8_t*>(v.iov_base);
            x.bytes.insert(x.bytes.end(), b, b + v.iov_len);
        }
        out.push_back(std::move(x));
    }
    return out;
}

// What the kernel makes of one write: the large packet cut again, or the packet as it came.
std::vector<Bytes> as_received(const Written& w) {
    // A write with GSO is cut again with its own header; any other write comes through unchanged.
    if (w.header.gso_type == vnet_gso_none) return {w.bytes};
    return cut(w.header, w.bytes);
}

std::vector<Bytes> concat(std::initializer_list<std::vector<Bytes>> parts) {
    std::vector<Bytes> all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

TEST(TcpCoalescer, merges_a_run_into_one_large_packet_that_cuts_back_into_the_same_segments) {
    const CutCase cases[] = {
        {"IPv4, a short last one", true, 5000, 1368, 4},
        {"IPv4, exact multiple", true, 1368 * 3, 1368, 3},
        {"IPv4, as large as one packet goes", true, 65535 - 52, 1368, 48},
        {"IPv6, a short last one", false, 5000, 1348, 4},
    };
    // Each run must come out as one write that cuts back into exactly its input segments.
    for (const CutCase& c : cases) {
        SCOPED_TRACE(c.name);
        const auto segs = segments(c.v4, c.payload, c.mss);
        ASSERT_EQ(segs.size(), c.segments);
        const auto writes = coalesce(segs);
        ASSERT_EQ(writes.size(), 1u);
        const Written& w = writes[0];
        EXPECT_EQ(w.packets, c.segments);
        EXPECT_EQ(w.header.gso_type, c.v4 ? vnet_gso_tcpv4 : vnet_gso_tcpv6);
        EXPECT_EQ(w.header.gso_size, c.mss);
        EXPECT_EQ(w.header.flags, vnet_needs_checksum);
        const size_t ip = c.v4 ? 20 : 40;
        // hdr_len covers the IP header and the 32-byte TCP header; csum_start points at the TCP
        // header, and offset 16 is the TCP checksum field inside it.
        EXPECT_EQ(w.header.hdr_len, ip + 32);
        EXPECT_EQ(w.header.csum_start, ip);
        EXPECT_EQ(w.header.csum_offset, 16);
        ASSERT_EQ(w.bytes.size(), ip + 32 + c.payload);
        if (c.v4) {
            EXPECT_EQ(be16(&w.bytes[2]), w.bytes.size());
            EXPECT_TRUE(ipv4_header_valid(w.bytes));
        } else {
            EXPECT_EQ(be16(&w.bytes[4]), w.bytes.size() - 40);
        }
        // The merged header keeps ACK and the last segment's PSH.
        EXPECT_EQ(w.bytes[ip + 13], ack | psh);
        // The field holds the pseudo-header sum: finished over the whole, it checks out.
        Bytes finished = w.bytes;
        ASSERT_TRUE(finish_checksum(finished, w.header));
        EXPECT_TRUE(transport_checksum_valid(finished));
        // Cutting the merged packet with its own header gives back the input byte for byte,
        // checksums included.
        EXPECT_EQ(as_received(w), segs);
    }
}

TEST(TcpCoalescer, keeps_flows_apart_and_each_in_order) {
    // a and b differ in source port and sequence; v6 shares a's port but not its IP version, so it
    // is a flow of its own.
    const auto a = segments(true, 3 * 1368, 1368, 1000, 40000);
    const auto b = segments(true, 2 * 1368 + 10, 1368, 5000, 40001);
    const auto v6 = segments(false, 2 * 1348, 1348, 9000, 40000);
    // b: 2*1368+10 bytes give three segments, the last one 10 bytes long.
    Bytes udp = segments(true, 100, 1368)[0];
    udp[9] = 17;
    // A1 B1 V1 A2 udp B2 V2 A3 B3: three merged runs and the datagram, in order of their first packet.
    const std::vector<Bytes> in{a[0], b[0], v6[0], a[1], udp, b[1], v6[1], a[2], b[2]};
    const auto writes = coalesce(in);
    // Writes follow the position of each flow's first packet: a at 0, b at 1, v6 at 2 and the
    // datagram at 4.
    ASSERT_EQ(writes.size(), 4u);
    EXPECT_EQ(as_received(writes[0]), a);
    EXPECT_EQ(as_received(writes[1]), b);
    EXPECT_EQ(as_received(writes[2]), v6);
    EXPECT_EQ(writes[3].header.gso_type, vnet_gso_none);
    EXPECT_EQ(writes[3].bytes, udp);
}

TEST(TcpCoalescer, passes_other_packets_as_they_came) {
    Bytes udp = segments(true, 1000, 1368)[0];
    udp[9] = 17;
    Bytes icmp = segments(true, 56, 1368)[0];
    icmp[9] = 1;
    Bytes options = segments(true, 1000, 1368)[0];
    options[0] = 0x46;  // an IPv4 option word (the packet is not parsed further)
    Bytes fragment = segments(true, 1000, 1368)[0];
    fragment[6] |= 0x20;  // more fragments
    Bytes truncated = segments(true, 1000, 1368)[0];
    truncated.resize(30);
    Bytes not_ip = segments(true, 1000, 1368)[0];
    not_ip[0] = 0x55;
    // Two of each in a row: none may be merged with its twin.
    for (const Bytes& p : {udp, icmp, options, fragment, truncated, not_ip}) {
        // Each packet twice in a row; neither copy may merge with its twin.
        const auto writes = coalesce({p, p});
        ASSERT_EQ(writes.size(), 2u);
        for (const auto& w : writes) {
            EXPECT_EQ(w.header.gso_type, vnet_gso_none);
            // A passed packet carries a zeroed header: no GSO and no checksum request.
            EXPECT_EQ(w.header.flags, 0);
            EXPECT_EQ(w.bytes, p);
        }
    }
}

TEST(TcpCoalescer, segments_that_must_not_be_merged_end_the_run_and_keep_their_place) {
    // Four segments of 1000 bytes from sequence 1000; only the fourth carries PSH.
    const auto run = segments(true, 4 * 1000, 1000);  // four full segments
    auto with = [&](size_t i, auto change) {
        auto in = run;
        change(in[i]);
        return in;
    };
    // Byte 33 holds the TCP flags of an IPv4 segment with a 20-byte header.
    auto set_flags = [](uint8_t f) { return [f](Bytes& p) { p[33] = f; }; };
    struct Case {
        const char* name;
        std::vector<Bytes> in;
        std::vector<size_t> runs;  // packets per write
    };
    // Byte 60 lies in the payload (past 20 + 32), 24 is the sequence, 28 the acknowledgment and 8
    // the TTL. A changed packet 2 goes alone and packet 3 starts anew, {2,1,1}; a changed packet 1
    // leaves packet 0 alone, {1,1,2}; a SYN first stands alone; CWR cannot join the end of a run;
    // a PSH segment is merged as the last of its run, {2,2}.
    const Case cases[] = {
        {"a bad checksum", with(2, [](Bytes& p) { p[60] ^= 1; }), {2, 1, 1}},
        {"a gap in the sequence", with(2, [](Bytes& p) { put32(&p[24], be32(&p[24]) + 1); }), {2, 1, 1}},
        {"another acknowledgment", with(1, [](Bytes& p) { put32(&p[28], 7); }), {1, 1, 2}},
        {"a FIN", with(1, set_flags(ack | fin)), {1, 1, 2}},
        {"a SYN", with(0, set_flags(0x02)), {1, 3}},
        {"CWR", with(3, set_flags(ack | cwr)), {3, 1}},
        {"PSH ends the run", with(1, set_flags(ack | psh)), {2, 2}},
        {"another TTL", with(2, [](Bytes& p) { p[8] = 9; }), {2, 1, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Recomputed checksums, so that only the change named stands against merging.
        auto in = c.in;
        for (auto& p : in) {
            // The bad-checksum case keeps its flipped byte, so its checksums are not recomputed.
            if (std::string_view(c.name) == "a bad checksum") break;
            put16(&p[10], 0);
            // The IPv4 header checksum over 20 bytes with the field zeroed, stored as the memory
            // bytes checksum_fold returns.
            const uint16_t ipc = checksum_fold(checksum_add({p.data(), 20}, 0));
            std::memcpy(&p[10], &ipc, 2);
            // The TCP checksum sits at 20 + 16: it is zeroed, summed with the pseudo-header and
            // stored complemented, big-endian.
            put16(&p[36], 0);
            Bytes pseudo(p.begin() + 12, p.begin() + 20);
            pseudo.insert(pseudo.end(), {0, 6, static_cast<uint8_t>((p.size() - 20) >> 8),
                                         static_cast<uint8_t>(p.size() - 20)});
            uint32_t sum = reference_sum(Bytes(p.begin() + 20, p.end()), reference_sum(pseudo));
            while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
            put16(&p[36], static_cast<uint16_t>(~sum));
        }
        const auto writes = coalesce(in);
        std::vector<size_t> runs;
        std::vector<Bytes> received;
        for (const auto& w : writes) {
            runs.push_back(w.packets);
            for (auto& p : as_received(w)) received.push_back(std::move(p));
        }
        EXPECT_EQ(runs, c.runs);
        // All writes, as the kernel would receive them, must give back the input in order.
        EXPECT_EQ(received, in);  // nothing lost, nothing moved
    }
}

// Sets the IPv4 header's checksum (whatever its length) and the TCP checksum of a segment whose
// TCP header starts at TCP_AT.
void refresh_checksums(Bytes& p, size_t tcp_at) {
    // The IPv4 header length comes from IHL, so the sum covers the option word that
    // behind_more_headers adds.
    const bool v4 = (p[0] >> 4) == 4;
    Bytes pseudo;
    const size_t tcp_len = p.size() - tcp_at;
    if (v4) {
        put16(&p[10], 0);
        uint32_t h = reference_sum(Bytes(p.begin(), p.begin() + (p[0] & 0xF) * 4));
        while (h >> 16) h = (h & 0xFFFF) + (h >> 16);
        put16(&p[10], static_cast<uint16_t>(~h));
        pseudo.assign(p.begin() + 12, p.begin() + 20);
        pseudo.insert(pseudo.end(),
                      {0, 6, static_cast<uint8_t>(tcp_len >> 8), static_cast<uint8_t>(tcp_len)});
    } else {
        pseudo.assign(p.begin() + 8, p.begin() + 40);
        // The IPv6 pseudo-header takes the form with a 32-bit length and next header 6 in its last
        // byte, whatever extension header comes before TCP.
        pseudo.insert(pseudo.end(),
                      {0, 0, static_cast<uint8_t>(tcp_len >> 8), static_cast<uint8_t>(tcp_len), 0, 0, 0, 6});
    }
    // The field is zeroed first because it lies inside the summed range.
    put16(&p[tcp_at + 16], 0);
    uint32_t sum =
        reference_sum(Bytes(p.begin() + static_cast<long>(tcp_at), p.end()), reference_sum(pseudo));
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    put16(&p[tcp_at + 16], static_cast<uint16_t>(~sum));
}

// A segment of SEGMENT's flow without payload, with FLAGS, whose TCP header the coalescer cannot
// reach: behind an IPv4 option word, or behind an IPv6 hop-by-hop header.
Bytes behind_more_headers(const Bytes& segment, uint8_t flags) {
    const bool v4 = (segment[0] >> 4) == 4;
    // Only the IP header and the TCP header are copied, with no payload; tcp is the data offset
    // times 4.
    const size_t ip = v4 ? 20 : 40, tcp = size_t{segment[ip + 12]} >> 4 << 2;
    Bytes p(segment.begin(), segment.begin() + static_cast<long>(ip));
    if (v4) {
        p[0] = 0x46;
        p.insert(p.end(), {1, 1, 1, 1});  // four no-operation options
    } else {
        p[6] = 0;                                     // hop-by-hop options next
        p.insert(p.end(), {6, 0, 1, 4, 0, 0, 0, 0});  // then TCP; padding
    }
    // TCP now starts at 24 for IPv4 and at 48 for IPv6.
    const size_t tcp_at = p.size();
    p.insert(p.end(), segment.begin() + static_cast<long>(ip), segment.begin() + static_cast<long>(ip + tcp));
    p[tcp_at + 13] = flags;
    if (v4) {
        // The lengths now count headers only; the IPv6 payload length includes the hop-by-hop
        // header.
        put16(&p[2], static_cast<uint16_t>(p.size()));
    } else {
        put16(&p[4], static_cast<uint16_t>(p.size() - 40));
    }
    refresh_checksums(p, tcp_at);
    return p;
}

TEST(TcpCoalescer, a_bad_header_checksum_or_a_packet_it_cannot_read_keeps_its_place_in_the_flow) {
    constexpr uint8_t rst = 0x04;
    const auto run = segments(true, 4 * 1000, 1000);
    const auto run6 = segments(false, 4 * 1000, 1000);
    Bytes bad_header = run[2];
    bad_header[10] ^= 1;  // the IPv4 header's checksum only; the TCP checksum is right
    // An RST behind options, with the options stripped back to a 20-byte header and More Fragments
    // set, so it is a fragment between the run's hosts.
    Bytes fragment = behind_more_headers(run[0], ack | rst);
    fragment[0] = 0x45;
    fragment.erase(fragment.begin() + 20, fragment.begin() + 24);
    put16(&fragment[2], static_cast<uint16_t>(fragment.size()));
    fragment[6] |= 0x20;  // more fragments
    Bytes other_hosts = behind_more_headers(run[0], ack | rst);
    // Byte 19 is the last byte of the destination address, so this packet is between other hosts;
    // checksums are refreshed for its 24-byte header.
    other_hosts[19] ^= 1;
    refresh_checksums(other_hosts, 24);
    Bytes udp = segments(true, 100, 1000)[0];
    udp[9] = 17;
    // 10 bytes, too short to reach the addresses at bytes 12..20.
    const Bytes too_short = {0x45, 0, 0, 10, 0, 0, 0, 0, 64, 6};
    struct Case {
        const char* name;
        std::vector<Bytes> in;
        std::vector<size_t> runs;  // packets per write
        std::vector<Bytes> received;
    };
    const Bytes rst4 = behind_more_headers(run[1], ack | rst), fin6 = behind_more_headers(run6[1], ack | fin);
    // A packet between the run's hosts that cannot be merged or read ends the run and keeps its
    // place, {2,1,2}. A packet of other hosts, or a readable datagram, lets the run go on, and its
    // write follows the run's, {4,1}.
    const Case cases[] = {
        {"a bad IPv4 header checksum goes alone",
         {run[0], run[1], bad_header, run[3]},
         {2, 1, 1},
         {run[0], run[1], bad_header, run[3]}},
        {"an RST behind IPv4 options",
         {run[0], run[1], rst4, run[2], run[3]},
         {2, 1, 2},
         {run[0], run[1], rst4, run[2], run[3]}},
        {"a FIN behind an IPv6 extension header",
         {run6[0], run6[1], fin6, run6[2], run6[3]},
         {2, 1, 2},
         {run6[0], run6[1], fin6, run6[2], run6[3]}},
        {"a fragment between the same hosts",
         {run[0], run[1], fragment, run[2], run[3]},
         {2, 1, 2},
         {run[0], run[1], fragment, run[2], run[3]}},
        {"a packet too short to name its hosts",
         {run[0], run[1], too_short, run[2], run[3]},
         {2, 1, 2},
         {run[0], run[1], too_short, run[2], run[3]}},
        {"an unreadable packet of other hosts leaves the run whole",
         {run[0], run[1], other_hosts, run[2], run[3]},
         {4, 1},
         {run[0], run[1], run[2], run[3], other_hosts}},
        {"a datagram between the same hosts too",
         {run[0], run[1], udp, run[2], run[3]},
         {4, 1},
         {run[0], run[1], run[2], run[3], udp}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto writes = coalesce(c.in);
        std::vector<size_t> runs;
        std::vector<Bytes> received;
        for (const auto& w : writes) {
            runs.push_back(w.packets);
            for (auto& p : as_received(w)) received.push_back(std::move(p));
        }
        EXPECT_EQ(runs, c.runs);
        EXPECT_EQ(received, c.received);
    }
}

TEST(TcpCoalescer, a_run_ends_at_its_short_segment_at_the_segment_limit_and_at_the_size_limit) {
    // full, short, full: the short one closes the first write.
    auto in = concat({segments(true, 1000 + 500, 1000, 1000), segments(true, 1000, 1000, 2500)});
    // 1500 bytes cut at 1000 give a full segment and a 500-byte one ending at 2500, where the
    // third segment starts; the sequence is contiguous, yet the short one closes the first write.
    auto writes = coalesce(in);
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0].packets, 2u);
    EXPECT_EQ(as_received(writes[1]), std::vector<Bytes>{in[2]});

    // Small segments: 64 to a write at most.
    in = segments(true, 70 * 100, 100);
    // 70 segments of 100 bytes: max_segments go in the first write and the rest in the second.
    writes = coalesce(in);
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0].packets, TcpCoalescer::max_segments);
    EXPECT_EQ(writes[1].packets, 70 - TcpCoalescer::max_segments);
    EXPECT_EQ(concat({as_received(writes[0]), as_received(writes[1])}), in);

    // No more than one IPv4 length's worth in a write.
    in = segments(true, 50 * 1368, 1368);
    writes = coalesce(in);
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_LE(writes[0].bytes.size(), 65535u);
    // 52 + 47 * 1368 = 64348 bytes fit in 65535; a 48th segment would make 65716, so it starts the
    // second write with the 3 left.
    EXPECT_EQ(writes[0].packets, 47u);
    EXPECT_EQ(concat({as_received(writes[0]), as_received(writes[1])}), in);
}

}  // namespace
}  // namespace platform::tun
