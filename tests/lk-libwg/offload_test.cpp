// The adapter library's cutting of large TCP packets and finishing of checksums, checked against
// a plain reference checksum (big-endian 16-bit words, as the protocol documents define it).
#include "offload.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <span>
#include <vector>

namespace platform::tun {
namespace {

using Bytes = std::vector<uint8_t>;

uint16_t be16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}
// Reads four bytes as one big-endian 32-bit value, the way TCP sequence and acknowledgement
// numbers sit on the wire.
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

// Adds the data as big-endian 16-bit words onto SUM, padding an odd last byte with a zero low
// byte: {01, 02, 03} adds 0x0102 + 0x0300 = 0x0402. Carries pile up above bit 15 and are left for
// the caller to fold.
uint32_t reference_sum(std::span<const uint8_t> data, uint32_t sum = 0) {
    for (size_t i = 0; i < data.size(); i += 2)
        sum += static_cast<uint32_t>(data[i] << 8 | (i + 1 < data.size() ? data[i + 1] : 0));
    return sum;
}
// Folds the end-around carries. A region that holds its own correct checksum sums to 0xFFFF: in
// the worked example below, ddf2 + 220d = ffff.
bool sum_is_valid(uint32_t sum) {
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return sum == 0xFFFF;
}

// The transport checksum of an IPv4 or IPv6 packet checks out (over pseudo-header and segment).
bool transport_checksum_valid(const Bytes& p) {
    // Anything whose version nibble is not 4 is taken as IPv6 with a bare 40-byte header, so
    // extension headers are not handled here.
    const bool v4 = (p[0] >> 4) == 4;
    const size_t ip = v4 ? size_t{p[0] & 0x0Fu} * 4 : 40;
    const uint8_t proto = v4 ? p[9] : p[6];
    // The pseudo-header's addresses are source and destination: bytes 12 to 19 of an IPv4 header,
    // or bytes 8 to 39 of an IPv6 header.
    Bytes pseudo(v4 ? p.begin() + 12 : p.begin() + 8, v4 ? p.begin() + 20 : p.begin() + 40);
    // The transport length is everything after the IP header, so the packet must carry no trailing
    // padding.
    const size_t len = p.size() - ip;
    pseudo.insert(pseudo.end(), {0, proto, static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)});
    return sum_is_valid(
        reference_sum(Bytes(p.begin() + static_cast<std::ptrdiff_t>(ip), p.end()), reference_sum(pseudo)));
}

bool ipv4_header_valid(const Bytes& p) {
    // Only the header is summed, and its length comes from IHL (5 words gives 20 bytes).
    return sum_is_valid(reference_sum(std::span(p).first(size_t{p[0] & 0x0Fu} * 4)));
}

// Bits of TCP header byte 13.
constexpr uint8_t fin = 0x01, psh = 0x08, ack = 0x10, cwr = 0x80;

// A large TCP packet as the kernel hands it over: lengths of the whole, checksum left unfinished.
Bytes large_tcp(bool v4, size_t payload, uint32_t seq, uint8_t flags, size_t options = 12) {
    // With the default 12 bytes of options the TCP header is 32 bytes, which the tests below rely
    // on as header = ip + 32.
    const size_t ip = v4 ? 20 : 40, tcp = 20 + options;
    Bytes p(ip + tcp + payload);
    if (v4) {
        p[0] = 0x45;
        // The 16-bit total length is capped. The largest case fills it exactly: 20 + 32 + 65483 =
        // 65535.
        put16(&p[2], static_cast<uint16_t>(std::min<size_t>(p.size(), 65535)));
        put16(&p[4], 0xFFFE);  // identification: wraps on the way
        p[6] = 0x40;           // DF
        p[8] = 64;
        p[9] = 6;
        const uint8_t addrs[8] = {10, 66, 0, 2, 10, 77, 0, 1};
        std::memcpy(&p[12], addrs, 8);
    } else {
        p[0] = 0x60;
        // IPv6's payload length leaves out the 40-byte fixed header.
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
    // Data offset in 32-bit words, held in the high nibble: a 32-byte header gives 8 << 4 = 0x80.
    t[12] = static_cast<uint8_t>((tcp / 4) << 4);
    t[13] = flags;
    put16(t + 14, 502);
    for (size_t i = 20; i < tcp; ++i) t[i] = 1;  // NOP options
    // A position-dependent pattern, so a reordered or shifted payload fails the reassembly
    // comparison.
    for (size_t i = 0; i < payload; ++i) p[ip + tcp + i] = static_cast<uint8_t>(i * 7 + 3);
    put16(t + 16, 0xBEEF);  // whatever the kernel left there is not trusted
    return p;
}

// Asks for both cutting at MSS and checksum completion; csum_start and csum_offset stay zero.
VnetHeader tso(bool v4, uint16_t mss) {
    VnetHeader h{};
    h.flags = vnet_needs_checksum;
    h.gso_type = v4 ? vnet_gso_tcpv4 : vnet_gso_tcpv6;
    h.gso_size = mss;
    return h;
}

// Returns no segments when start refuses the packet. The 64 KiB buffer holds any single segment;
// next returns the length it wrote.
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

TEST(Checksum, MatchesTheWorkedExampleAndOddLengths) {
    // The classic example: words 0001 f203 f4f5 f6f7 sum to ddf2; the checksum is 220d.
    const Bytes data{0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
    uint8_t field[2];
    // The folded value is copied out in memory order and read back as wire bytes. The check is
    // therefore on the bytes as they would be stored, whatever the host's byte order.
    const uint16_t c = checksum_fold(checksum_add(data, 0));
    std::memcpy(field, &c, 2);
    EXPECT_EQ(be16(field), 0x220d);
    // Odd lengths check that the last byte is padded as the high half of a word.
    for (size_t n : {1u, 3u, 5u, 7u, 1499u}) {
        Bytes odd(n);
        for (size_t i = 0; i < n; ++i) odd[i] = static_cast<uint8_t>(i * 13 + 1);
        const uint16_t got = checksum_fold(checksum_add(odd, 0));
        std::memcpy(field, &got, 2);
        uint32_t ref = reference_sum(odd);
        while (ref >> 16) ref = (ref & 0xFFFF) + (ref >> 16);
        EXPECT_EQ(be16(field), static_cast<uint16_t>(~ref & 0xFFFF)) << n;
    }
}

struct CutCase {
    const char* name;
    bool v4;
    size_t payload;
    uint16_t mss;
    size_t segments;
};

TEST(TcpSegmenter, CutsIntoSegmentsTheKernelWouldHaveSent) {
    // Expected counts come from ceil(payload / mss): 5000 / 1368 gives 3 full segments plus 896
    // bytes, so 4. 65483 / 1368 gives 47 full segments plus 1187 bytes, so 48. 5000 / 1348 gives 3
    // plus 956, so 4.
    const CutCase cases[] = {
        {"IPv4, a short last one", true, 5000, 1368, 4},   {"IPv4, exact multiple", true, 1368 * 3, 1368, 3},
        {"IPv4, the largest", true, 65535 - 52, 1368, 48}, {"IPv6, a short last one", false, 5000, 1348, 4},
        {"IPv6, one segment", false, 100, 1348, 1},
    };
    for (const CutCase& c : cases) {
        SCOPED_TRACE(c.name);
        // 0xFFFFF000 + 3 * 1368 wraps past zero to 0x8, so later segments must wrap their sequence
        // numbers.
        const uint32_t seq = 0xFFFFF000;  // wraps within the packet
        const Bytes whole = large_tcp(c.v4, c.payload, seq, ack | psh | fin | cwr);
        const auto segs = cut(tso(c.v4, c.mss), whole);
        ASSERT_EQ(segs.size(), c.segments);
        const size_t ip = c.v4 ? 20 : 40, header = ip + 32;
        Bytes payload;
        for (size_t i = 0; i < segs.size(); ++i) {
            SCOPED_TRACE(i);
            const Bytes& s = segs[i];
            // The last chunk is the remainder, for example 5000 - 3 * 1368 = 896.
            const size_t chunk = std::min<size_t>(c.mss, c.payload - i * c.mss);
            ASSERT_EQ(s.size(), header + chunk);
            if (c.v4) {
                EXPECT_EQ(be16(&s[2]), s.size());
                // Identification rises by one per segment from 0xFFFE, so the third segment wraps
                // to 0.
                EXPECT_EQ(be16(&s[4]), static_cast<uint16_t>(0xFFFE + i));
                EXPECT_TRUE(ipv4_header_valid(s));
            } else {
                EXPECT_EQ(be16(&s[4]), s.size() - 40);
            }
            const uint8_t* t = &s[ip];
            EXPECT_EQ(be32(t + 4), static_cast<uint32_t>(seq + i * c.mss));
            const bool last = i + 1 == segs.size();
            // ACK stays on every segment, PSH and FIN only on the last, CWR only on the first.
            EXPECT_EQ(t[13], static_cast<uint8_t>(ack | (last ? psh | fin : 0) | (i == 0 ? cwr : 0)));
            EXPECT_TRUE(transport_checksum_valid(s));
            EXPECT_EQ(be16(t), 40000);
            EXPECT_EQ(be32(t + 8), 0x01020304u);
            payload.insert(payload.end(), s.begin() + static_cast<std::ptrdiff_t>(header), s.end());
        }
        // The segments' payloads, joined in order, must equal the original payload byte for byte.
        EXPECT_EQ(payload, Bytes(whole.begin() + static_cast<std::ptrdiff_t>(header), whole.end()));
    }
}

TEST(TcpSegmenter, RefusesWhatItCannotCut) {
    struct Case {
        const char* name;
        Bytes packet;
        VnetHeader header;
    };
    Bytes udp = large_tcp(true, 3000, 1, ack);
    // Protocol 17 marks the IPv4 packet as UDP.
    udp[9] = 17;
    Bytes extension = large_tcp(false, 3000, 1, ack);
    extension[6] = 0;  // a hop-by-hop header before TCP
    Bytes short_tcp = large_tcp(true, 0, 1, ack, 0);
    // No options and no payload make 40 bytes; cutting to 30 leaves a TCP header of only 10 bytes.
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
        // A refused start must leave nothing pending, so a caller's loop ends at once.
        EXPECT_FALSE(s.pending());
    }
}

TEST(FinishChecksum, CompletesWhatTheKernelStartedAndChecksOffsets) {
    // A UDP/IPv4 datagram whose checksum field holds the pseudo-header sum, as the kernel leaves it.
    Bytes p(20 + 8 + 33);
    p[0] = 0x45;
    put16(&p[2], static_cast<uint16_t>(p.size()));
    p[9] = 17;
    const uint8_t addrs[8] = {10, 66, 0, 2, 10, 77, 0, 1};
    std::memcpy(&p[12], addrs, 8);
    put16(&p[20], 5353);
    put16(&p[22], 53);
    // The UDP length covers header and data: 8 + 33 = 41, small enough that the pseudo-header's
    // length fits in its low byte.
    put16(&p[24], static_cast<uint16_t>(p.size() - 20));
    for (size_t i = 28; i < p.size(); ++i) p[i] = static_cast<uint8_t>(i);
    Bytes pseudo(p.begin() + 12, p.begin() + 20);
    pseudo.insert(pseudo.end(), {0, 17, 0, static_cast<uint8_t>(p.size() - 20)});
    // The pseudo-header sum is folded but not complemented, and is left in the checksum field for
    // finish_checksum to complete.
    uint32_t partial = reference_sum(pseudo);
    while (partial >> 16) partial = (partial & 0xFFFF) + (partial >> 16);
    put16(&p[26], static_cast<uint16_t>(partial));

    VnetHeader h{};
    h.flags = vnet_needs_checksum;
    // Summing starts at the UDP header; the checksum field sits 6 bytes into it.
    h.csum_start = 20;
    h.csum_offset = 6;
    ASSERT_TRUE(finish_checksum(p, h));
    EXPECT_TRUE(transport_checksum_valid(p));

    // Start 20 plus offset 40 puts the field at byte 60, but the 61-byte packet ends there,
    // leaving no room for the second byte.
    h.csum_offset = static_cast<uint16_t>(p.size() - 20 - 1);  // the field would run past the end
    EXPECT_FALSE(finish_checksum(p, h));
    // A start past the end of the packet must be refused even with offset 0.
    h.csum_start = static_cast<uint16_t>(p.size() + 1);
    h.csum_offset = 0;
    EXPECT_FALSE(finish_checksum(p, h));
}

}  // namespace
}  // namespace platform::tun
