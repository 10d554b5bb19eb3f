// Every kind of bad datagram is dropped, counted by kind, and leaves the engine usable.
#include <gtest/gtest.h>

#include <functional>

#include "wg-engine/engine_pair.h"

namespace {

using wg::ResultKind;
using wgtest::Bytes;
using wgtest::ipv4_packet;

// Builds bad datagrams for B from A's established session or from scratch.
class MalformedTest : public wgtest::EnginePair {
protected:
    // Encapsulates on A's session and copies the result out of a.buf, which the next call reuses;
    // each call uses A's next counter.
    Bytes transport_from_a(const Bytes& packet) {
        const auto r = a.engine->encapsulate(packet, a.buf);
        return Bytes(r.packet.begin(), r.packet.end());
    }
    // Filler bytes with a valid-looking header (type plus three zero reserved bytes), so only size
    // or content can fail.
    Bytes with_type(size_t size, uint8_t type) {
        Bytes d(size, 0x5A);
        d[0] = type;
        d[1] = d[2] = d[3] = 0;
        return d;
    }
    // A handshake message of SIZE bytes with a correct MAC1 for B and a garbage body.
    Bytes signed_for_b(size_t size, uint8_t type) {
        Bytes d = with_type(size, type);
        // A correct MAC1 lets the datagram past the MAC check, so what is counted is the next
        // failure: decryption for an initiation, the index lookup for a response.
        wg::write_mac1(d, wg::public_key_of(b_key));
        return d;
    }
};

TEST_F(MalformedTest, each_bad_datagram_is_dropped_and_counted) {
    connect();
    // Built once: its first delivery below is accepted, and the replay case delivers it again.
    const Bytes good = transport_from_a(ipv4_packet(60, 1));
    using Counter = uint64_t wg::Stats::*;
    // Each case pairs a datagram with the one Stats counter, as a pointer to member, that must
    // rise by exactly one.
    const struct {
        const char* name;
        std::function<Bytes()> make;
        Counter counter;
    } cases[] = {
        {"too short for a type",
         [] {
             // Three bytes are shorter than the four-byte type header.
             return Bytes{1, 0, 0};
         },
         &wg::Stats::bad_length},
        {"unknown type", [&] { return with_type(64, 5); }, &wg::Stats::unknown_type},
        {"type with reserved bytes set",
         [] {
             // Only four bytes, yet counted as an unknown type: a set reserved byte is rejected
             // before any length check.
             return Bytes{1, 1, 0, 0};
         },
         &wg::Stats::unknown_type},
        {"type zero", [&] { return with_type(148, 0); }, &wg::Stats::unknown_type},
        {"initiation too short", [&] { return with_type(147, 1); }, &wg::Stats::bad_length},
        {"initiation too long", [&] { return with_type(149, 1); }, &wg::Stats::bad_length},
        {"response wrong size", [&] { return with_type(93, 2); }, &wg::Stats::bad_length},
        {"cookie reply wrong size", [&] { return with_type(63, 3); }, &wg::Stats::bad_length},
        {"transport too short", [&] { return with_type(31, 4); }, &wg::Stats::bad_length},
        {"initiation with a bad MAC1", [&] { return with_type(148, 1); }, &wg::Stats::bad_mac1},
        {"response with a bad MAC1", [&] { return with_type(92, 2); }, &wg::Stats::bad_mac1},
        {"initiation that does not decrypt", [&] { return signed_for_b(148, 1); }, &wg::Stats::bad_handshake},
        {"response for no pending handshake", [&] { return signed_for_b(92, 2); }, &wg::Stats::unknown_index},
        {"cookie reply nobody asked for", [&] { return with_type(64, 3); }, &wg::Stats::bad_cookie},
        {"transport to an unknown index",
         [&] {
             Bytes d = good;
             // Bytes 4 to 7 are the receiver index, so flipping byte 4 names a session B does not
             // have.
             d[4] ^= 0xFF;
             return d;
         },
         &wg::Stats::unknown_index},
        {"transport with a bad tag",
         [&] {
             Bytes d = transport_from_a(ipv4_packet(60, 2));
             // Byte 20 lies past the 16-byte header (type, index, counter) inside the ciphertext,
             // so authentication fails.
             d[20] ^= 1;
             return d;
         },
         &wg::Stats::bad_tag},
        {"transport with a forged counter",
         [&] {
             Bytes d = transport_from_a(ipv4_packet(60, 2));
             // Byte 9 is inside the counter (bytes 8 to 15); a changed nonce fails authentication
             // and is counted as a bad tag, not a replay.
             d[9] ^= 1;
             return d;
         },
         &wg::Stats::bad_tag},
        {"replayed transport", [&] { return good; }, &wg::Stats::replayed},
        {"payload that is no IP packet", [&] { return transport_from_a(Bytes(40, 0x00)); },
         &wg::Stats::bad_inner_packet},
        {"IPv4 length beyond the payload",
         [&] {
             Bytes p = ipv4_packet(60, 3);
             // Byte 3 is the low byte of the IPv4 total length: 80 claims more than the 60 bytes
             // carried.
             p[3] = 80;
             return transport_from_a(p);
         },
         &wg::Stats::bad_inner_packet},
        {"IPv6 shorter than its header",
         [&] {
             // The version nibble 6 with only four bytes, less than an IPv6 header.
             return transport_from_a(Bytes{0x60, 0, 0, 0});
         },
         &wg::Stats::bad_inner_packet},
    };
    // connect already put one packet in B's tunnel, so this makes two.
    deliver(b, good);  // first delivery is accepted; the replay case repeats it
    ASSERT_EQ(b.tunnel.size(), 2u);
    // Every case must come back as dropped and move only its own counter.
    for (const auto& c : cases) {
        const wg::Stats before = b.stats();
        const Bytes d = c.make();
        const auto r = deliver(b, d);
        EXPECT_EQ(r.kind, ResultKind::error) << c.name;
        EXPECT_EQ(r.error, wg::Error::dropped) << c.name;
        EXPECT_EQ(b.stats().*c.counter, before.*c.counter + 1) << c.name;
    }
    EXPECT_EQ(b.tunnel.size(), 2u);
    // After all the bad input the session still carries data.
    send(a, ipv4_packet(70, 4));
    pump();
    ASSERT_EQ(b.tunnel.size(), 3u);
    EXPECT_EQ(b.tunnel.back(), ipv4_packet(70, 4));
}

// Fifty messages delivered newest first are each accepted once; delivering them all again counts
// fifty replays, and the tunnel holds connect's packet plus fifty.
TEST_F(MalformedTest, reordered_transport_is_accepted_once_each) {
    connect();
    std::vector<Bytes> messages;
    for (uint8_t i = 0; i < 50; ++i) messages.push_back(transport_from_a(ipv4_packet(40, i)));
    for (size_t i = messages.size(); i-- > 0;) deliver(b, messages[i]);
    for (const auto& m : messages) deliver(b, m);
    EXPECT_EQ(b.tunnel.size(), 51u);
    EXPECT_EQ(b.stats().replayed, 50u);
}

TEST_F(MalformedTest, random_datagrams_never_break_the_session) {
    connect();
    for (int i = 0; i < 2000; ++i) {
        Bytes d(1 + wg::crypto::random_below(200));
        wg::crypto::random_bytes(d);
        // Half of the datagrams get a valid type (1 to 4 from i % 4) and zero reserved bytes, so
        // they reach the per-type checks instead of stopping at the header.
        if (i % 2 == 0 && d.size() >= 4) d[0] = static_cast<uint8_t>(1 + i % 4), d[1] = d[2] = d[3] = 0;
        deliver(b, d);
    }
    // Nothing random reached the tunnel beyond connect's packet.
    EXPECT_EQ(b.tunnel.size(), 1u);
    send(a, ipv4_packet(70, 4));
    pump();
    EXPECT_EQ(b.tunnel.size(), 2u);
}

}  // namespace
