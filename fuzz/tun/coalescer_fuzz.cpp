// Feeds the TUN coalescer batches built from the input: TCP segments of a few flows between two
// pairs of hosts (in sequence or not, of mixed sizes, some with a bad IPv4 header or TCP
// checksum), segments it cannot read (behind IPv4 options or an IPv6 extension header), datagrams
// and raw bytes. The oracle: every write the kernel would cut back (merged ones through the
// segmenter) gives exactly the packets that went in, each segment of a merged write had right
// checksums, and the packets of each flow come out in the order they went in, unreadable ones of
// the flow's hosts included.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

#include "support/byte_reader.h"
#include "tun/offload.h"

namespace {

using platform::tun::TcpCoalescer;
using Bytes = std::vector<uint8_t>;

using Reader = fuzz::ByteReader;

void put16(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
void put32(uint8_t* p, uint32_t v) {
    put16(p, v >> 16);
    put16(p + 2, v);
}

uint16_t sum_of(const Bytes& data, size_t from, size_t to, uint64_t start) {
    return platform::tun::checksum_fold(
        platform::tun::checksum_add(std::span<const uint8_t>(data).subspan(from, to - from), start));
}

// What the generator knows of a packet.
struct Made {
    int hosts = -1;         // which pair of hosts; -1: raw bytes
    int flow = -1;          // a readable TCP segment's flow; -1: none
    bool tcp_like = false;  // a TCP segment, readable or not
    bool valid = true;      // its checksums are right
};

struct Batch {
    std::vector<Bytes> packets;
    std::vector<Made> made;
    uint32_t seq[8] = {};

    // A TCP segment of flow F (bit 2: IPv6; bits 0-1: ports; hosts by bit 0 too) with FLAGS and
    // PAYLOAD bytes; EXTRA: header bytes the coalescer cannot read past.
    Bytes segment(int f, uint8_t flags, size_t payload, bool extra) {
        const bool v4 = (f & 4) == 0;
        const int hosts = f & 1;
        const size_t ip = v4 ? 20 : 40, more = extra ? (v4 ? 4 : 8) : 0, tcp_at = ip + more;
        Bytes p(tcp_at + 20 + payload, 0);
        if (v4) {
            p[0] = extra ? 0x46 : 0x45;
            put16(&p[2], static_cast<uint32_t>(p.size()));
            put16(&p[4], static_cast<uint32_t>(packets.size()));
            p[6] = 0x40;
            p[8] = 64;
            p[9] = 6;
            put32(&p[12], 0x0A000001u + (static_cast<uint32_t>(hosts) << 8));
            put32(&p[16], 0x0A000002u + (static_cast<uint32_t>(hosts) << 8));
            if (extra) std::memset(&p[20], 1, 4);
        } else {
            p[0] = 0x60;
            put16(&p[4], static_cast<uint32_t>(p.size() - 40));
            p[6] = extra ? 0 : 6;
            p[7] = 64;
            p[8] = 0xFD;
            p[23] = static_cast<uint8_t>(1 + hosts * 16);
            p[24] = 0xFD;
            p[39] = static_cast<uint8_t>(2 + hosts * 16);
            if (extra) {
                const uint8_t hop[] = {6, 0, 1, 4, 0, 0, 0, 0};
                std::memcpy(&p[40], hop, sizeof hop);
                put16(&p[44], static_cast<uint32_t>(packets.size()));
            }
        }
        uint8_t* t = &p[tcp_at];
        put16(t, 40000u + static_cast<uint32_t>(f & 3));
        put16(t + 2, 443);
        put32(t + 4, seq[f]);
        put32(t + 8, 12345);
        t[12] = 5 << 4;
        t[13] = flags;
        put16(t + 14, 0xFFFF);
        // Each payload is told apart by the packet's number.
        for (size_t i = 0; i < payload; ++i)
            t[20 + i] = static_cast<uint8_t>(i < 2 ? packets.size() >> (8 * i) : i);
        const size_t tcp_len = p.size() - tcp_at;
        Bytes pseudo(p.begin() + (v4 ? 12 : 8), p.begin() + (v4 ? 20 : 40));
        if (v4) {
            pseudo.insert(pseudo.end(),
                          {0, 6, static_cast<uint8_t>(tcp_len >> 8), static_cast<uint8_t>(tcp_len)});
        } else {
            pseudo.insert(pseudo.end(), {0, 0, static_cast<uint8_t>(tcp_len >> 8),
                                         static_cast<uint8_t>(tcp_len), 0, 0, 0, 6});
        }
        // The folded sum goes into its field as the words were read: byte for byte.
        const uint16_t tcp_sum = sum_of(p, tcp_at, p.size(), platform::tun::checksum_add(pseudo, 0));
        std::memcpy(t + 16, &tcp_sum, 2);
        if (v4) {
            const uint16_t header_sum = sum_of(p, 0, ip + more, 0);
            std::memcpy(&p[10], &header_sum, 2);
        }
        return p;
    }

    void add(Bytes p, Made m) {
        packets.push_back(std::move(p));
        made.push_back(m);
    }
};

// The bytes compared: fields the segmenter rewrites (IPv4 identification, checksums) cleared.
Bytes normal(Bytes p) {
    if (p.size() >= 40 && p[0] == 0x45 && p[9] == 6) {
        p[4] = p[5] = p[10] = p[11] = 0;
        p[36] = p[37] = 0;
    } else if (p.size() >= 60 && (p[0] >> 4) == 6 && p[6] == 6) {
        p[56] = p[57] = 0;
    }
    return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Reader in{data, size};
    Batch b;
    for (int i = 0; i < 8; ++i) b.seq[i] = 1000u * static_cast<uint32_t>(i);
    while (in.n > 0 && b.packets.size() < 160) {
        const uint8_t op = in.byte();
        const int f = (op >> 3) & 7;
        const int hosts = f & 5;  // IPv4 and IPv6 hosts are never the same
        switch (op & 7) {
            case 0:
            case 1:
            case 2: {  // data: mostly full segments, sometimes a short one, a gap or a bad checksum
                const uint8_t how = in.byte();
                const size_t payload = (how & 3) == 3 ? 2 + in.byte() : 1000;
                if (how & 0x40) b.seq[f] += 7;
                Bytes p = b.segment(f, (how & 4) ? 0x18 : 0x10, payload, false);
                b.seq[f] += static_cast<uint32_t>(payload);
                bool valid = true;
                if ((how & 0x30) == 0x10) {
                    p[p.size() - 1] ^= 0x55;
                    valid = false;
                } else if ((how & 0x30) == 0x20 && (f & 4) == 0) {
                    p[10] ^= 0x01;
                    valid = false;
                }
                b.add(std::move(p), {hosts, f, true, valid});
                break;
            }
            case 3:  // an RST or a FIN the coalescer cannot read
                b.add(b.segment(f, (in.byte() & 1) ? 0x14 : 0x11, 0, true), {hosts, -1, true, true});
                break;
            case 4: {  // a readable segment that is no data: SYN, FIN, RST
                const uint8_t flags[] = {0x02, 0x11, 0x14, 0x12};
                b.add(b.segment(f, flags[in.byte() & 3], 0, false), {hosts, f, true, true});
                break;
            }
            case 5: {  // a datagram between the same hosts
                Bytes p = b.segment(f, 0x10, 8, false);
                p[(f & 4) ? 6 : 9] = 17;
                b.add(std::move(p), {hosts, -1, false, true});
                break;
            }
            default: {  // raw bytes
                Bytes p(in.byte() % 64);
                for (auto& x : p) x = in.byte();
                b.add(std::move(p), {});
                break;
            }
        }
    }

    std::vector<Bytes> copies = b.packets;  // the coalescer rewrites headers in place
    std::vector<std::span<uint8_t>> spans(copies.begin(), copies.end());
    TcpCoalescer c;
    c.plan(spans);

    // Every input is found once, by its bytes; the output order as input numbers.
    std::multimap<Bytes, size_t> unmatched;
    for (size_t i = 0; i < b.packets.size(); ++i) unmatched.emplace(normal(b.packets[i]), i);
    std::vector<size_t> order;
    auto take = [&](const Bytes& p, bool merged) {
        const Bytes key = normal(p);
        const auto it = unmatched.lower_bound(key);                   // of equal ones, the first that went in
        if (it == unmatched.end() || it->first != key) std::abort();  // a packet that never went in
        if (merged && !b.made[it->second].valid) std::abort();        // a bad checksum taken as checked
        if (!merged && p != b.packets[it->second]) std::abort();      // alone, but changed
        order.push_back(it->second);
        unmatched.erase(it);
    };
    Bytes cut(65535);
    for (const auto& w : c.writes()) {
        Bytes whole;
        for (const iovec& v : c.pieces().subspan(w.first_piece, w.pieces)) {
            const auto* x = static_cast<const uint8_t*>(v.iov_base);
            whole.insert(whole.end(), x, x + v.iov_len);
        }
        if (w.header.gso_type == platform::tun::vnet_gso_none) {
            if (w.packets != 1) std::abort();
            take(whole, false);
            continue;
        }
        platform::tun::TcpSegmenter segmenter;
        if (!segmenter.start(w.header, whole) || segmenter.max_segment() > cut.size()) std::abort();
        size_t n = 0;
        while (segmenter.pending()) {
            const size_t len = segmenter.next(cut);
            take(Bytes(cut.begin(), cut.begin() + static_cast<long>(len)), true);
            ++n;
        }
        if (n != w.packets || n < 2) std::abort();
    }
    if (!unmatched.empty()) std::abort();  // a packet lost

    // Order: within a flow, and of an unreadable segment against every segment of its hosts.
    std::vector<size_t> at(order.size());
    for (size_t k = 0; k < order.size(); ++k) at[order[k]] = k;
    for (size_t i = 0; i < b.made.size(); ++i) {
        for (size_t j = i + 1; j < b.made.size(); ++j) {
            const Made &x = b.made[i], &y = b.made[j];
            const bool same_flow = x.flow >= 0 && x.flow == y.flow;
            const bool unreadable_pair =
                x.tcp_like && y.tcp_like && (x.flow < 0 || y.flow < 0) && x.hosts == y.hosts;
            if ((same_flow || unreadable_pair) && at[i] > at[j]) std::abort();
        }
    }
    return 0;
}
