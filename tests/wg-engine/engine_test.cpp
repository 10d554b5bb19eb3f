// Handshake, transport and the queue rule, with two engines talking to each other.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include "src/protocol_limits.h"
#include "wg-engine/engine_pair.h"

namespace {

using namespace std::chrono_literals;
using wg::ResultKind;
using wgtest::Bytes;
using wgtest::EnginePair;
using wgtest::ipv4_packet;
using wgtest::ipv6_packet;

using EngineTest = EnginePair;

// With no session yet, the packet is queued and the initiation goes out in its place; type byte 1
// marks an initiation.
TEST_F(EngineTest, first_packet_starts_handshake_and_arrives_after_it) {
    const Bytes packet = ipv4_packet(84, 0x42);
    const wg::Result r = send(a, packet);
    ASSERT_EQ(r.kind, ResultKind::write_to_network);
    EXPECT_EQ(r.packet.size(), wg::initiation_size);
    EXPECT_EQ(r.packet[0], 1);
    pump();
    // B sends only its response; A's second datagram carries the queued packet, so 84 bytes are
    // padded to 96.
    ASSERT_EQ(b.sent.size(), 1u);
    EXPECT_EQ(b.sent[0].size(), wg::response_size);
    ASSERT_EQ(b.tunnel.size(), 1u);
    EXPECT_EQ(b.tunnel[0], packet);
    ASSERT_EQ(a.sent.size(), 2u);
    EXPECT_EQ(a.sent[1].size(), wg::transport_overhead + 96);  // padded to a multiple of 16
}

TEST_F(EngineTest, carries_ipv4_and_ipv6_both_ways) {
    connect();
    const struct {
        Bytes packet;
        ResultKind kind;
    } cases[] = {
        {ipv4_packet(20, 1), ResultKind::write_to_tunnel_v4},
        {ipv4_packet(1420, 2), ResultKind::write_to_tunnel_v4},
        {ipv6_packet(0, 3), ResultKind::write_to_tunnel_v6},
        {ipv6_packet(1380, 4), ResultKind::write_to_tunnel_v6},
        {ipv4_packet(wg::max_packet_size, 5), ResultKind::write_to_tunnel_v4},
    };
    for (const auto& c : cases) {
        for (auto* from : {&a, &b}) {
            const auto r = send(*from, c.packet);
            ASSERT_EQ(r.kind, ResultKind::write_to_network);
            ASSERT_LE(r.packet.size(), 65535u);
            Bytes d(r.packet.begin(), r.packet.end());
            // The datagram is delivered by hand, so the copy that send queued for pump is dropped.
            in_flight.clear();
            const auto got = deliver(other(*from), d);
            EXPECT_EQ(got.kind, c.kind);
            ASSERT_FALSE(other(*from).tunnel.empty());
            EXPECT_EQ(other(*from).tunnel.back(), c.packet);
        }
    }
}

// Plaintext is padded to a multiple of 16 but never past the MTU, and the overhead in every row is
// 32. With an MTU of 1420, 1405 pads to 1408 (1440), while 1409 and 1410 stop at 1420 (1452). A
// 1500-byte packet, already over the MTU, is not padded (1532). An MTU of 0 sets no cap, so 1410
// pads to 1424 (1456).
TEST_F(EngineTest, padding_stops_at_the_tunnel_mtu) {
    const struct {
        uint32_t mtu;
        size_t packet;
        size_t datagram;
    } cases[] = {
        {1420, 1420, 1452}, {1420, 1410, 1452}, {1420, 1409, 1452}, {1420, 1405, 1440},
        {1420, 100, 144},   {1420, 1500, 1532}, {0, 1410, 1456},    {1280, 1275, 1312},
    };
    for (const auto& c : cases) {
        make({.mtu = c.mtu}, {.mtu = c.mtu});
        connect();
        const Bytes packet = ipv4_packet(c.packet, 9);
        const auto r = send(a, packet);
        ASSERT_EQ(r.kind, ResultKind::write_to_network);
        EXPECT_EQ(r.packet.size(), c.datagram) << "mtu " << c.mtu << ", packet " << c.packet;
        Bytes d(r.packet.begin(), r.packet.end());
        in_flight.clear();
        deliver(b, d);
        ASSERT_FALSE(b.tunnel.empty());
        EXPECT_EQ(b.tunnel.back(), packet);
    }
}

TEST_F(EngineTest, a_packet_laid_where_its_datagram_carries_it_is_sealed_in_place) {
    // The first is queued before the initiation takes its place in the buffer; the second is
    // sealed on the session where it lies.
    for (const Bytes& packet : {ipv4_packet(1420, 7), ipv6_packet(1000, 8)}) {
        // The packet sits where a transport datagram carries its plaintext, so encapsulate's input
        // overlaps its own output buffer.
        const auto at = a.buf.begin() + wg::transport_header_size;
        std::copy(packet.begin(), packet.end(), at);
        handle(a, a.engine->encapsulate({&*at, packet.size()}, a.buf));
        pump();
        ASSERT_FALSE(b.tunnel.empty());
        EXPECT_EQ(b.tunnel.back(), packet);
    }
    // Two packets and no more: the queued one is not sent twice.
    EXPECT_EQ(b.tunnel.size(), 2u);
}

TEST_F(EngineTest, queued_packets_follow_the_handshake_in_order) {
    std::vector<Bytes> packets;
    for (uint8_t i = 0; i < 5; ++i) packets.push_back(ipv4_packet(100 + i, i));
    EXPECT_EQ(send(a, packets[0]).kind, ResultKind::write_to_network);
    // Once the initiation is out, later packets are only queued and return done; pump then
    // delivers all five in send order.
    for (size_t i = 1; i < packets.size(); ++i) EXPECT_EQ(send(a, packets[i]).kind, ResultKind::done);
    pump();
    EXPECT_EQ(b.tunnel, packets);
}

TEST_F(EngineTest, queue_keeps_the_newest_when_full) {
    // With the link down, every initiation is lost and all limit+3 packets pile up in the queue.
    // The three oldest (fills 0, 1 and 2) are evicted, so fill 3 arrives first.
    link_up = false;
    for (size_t i = 0; i < wg::queued_packet_limit + 3; ++i)
        send(a, ipv4_packet(40, static_cast<uint8_t>(i)));
    EXPECT_EQ(a.stats().queue_overflow, 3u);
    link_up = true;
    advance(6s);
    tick(a);  // the retry reaches the peer
    pump();
    ASSERT_EQ(b.tunnel.size(), wg::queued_packet_limit);
    EXPECT_EQ(b.tunnel.front(), ipv4_packet(40, 3));
}

TEST_F(EngineTest, responder_waits_for_confirmation_before_sending) {
    send(a, ipv4_packet(60, 0x11));
    // Only the initiation is delivered, so B's response stays in flight and A has not yet
    // confirmed the session.
    auto [to, initiation] = in_flight.front();
    in_flight.pop_front();
    deliver(b, initiation);  // the response is now in flight
    const Bytes reply = ipv4_packet(70, 0x22);
    // Although B holds keys, it queues its reply until A's first transport datagram confirms the
    // session.
    EXPECT_EQ(send(b, reply).kind, ResultKind::done);
    EXPECT_EQ(b.sent.size(), 1u);  // the response only
    pump();
    ASSERT_EQ(a.tunnel.size(), 1u);
    EXPECT_EQ(a.tunnel[0], reply);
}

TEST_F(EngineTest, keepalive_confirmation_releases_responder_queue) {
    make({.keepalive = 25}, {});
    // A persistent keepalive makes the first tick start a handshake with no data to carry.
    ASSERT_EQ(tick(a).kind, ResultKind::write_to_network);  // the keepalive's handshake
    auto [to, initiation] = in_flight.front();
    in_flight.pop_front();
    deliver(b, initiation);
    const Bytes reply = ipv6_packet(30, 0x33);
    EXPECT_EQ(send(b, reply).kind, ResultKind::done);
    pump();  // A confirms with a keepalive; B's queued packet follows it
    ASSERT_EQ(a.sent.size(), 2u);
    // Having nothing queued, A confirms with an empty keepalive that is exactly the transport
    // overhead, and B's queued reply then reaches A.
    EXPECT_EQ(a.sent[1].size(), wg::transport_overhead);
    ASSERT_EQ(a.tunnel.size(), 1u);
    EXPECT_EQ(a.tunnel[0], reply);
}

TEST_F(EngineTest, empty_decapsulate_with_nothing_queued_is_done) {
    // An empty datagram is the flush call; with nothing queued it is done both before any session
    // and after one.
    EXPECT_EQ(a.engine->decapsulate(nullptr, 0, {}, a.buf).kind, ResultKind::done);
    connect();
    EXPECT_EQ(a.engine->decapsulate(nullptr, 0, {}, a.buf).kind, ResultKind::done);
}

TEST_F(EngineTest, time_since_last_handshake_counts_from_completion) {
    EXPECT_FALSE(a.engine->time_since_last_handshake());
    EXPECT_FALSE(b.engine->time_since_last_handshake());
    connect();
    advance(7s);
    // Both sides count from the same completed handshake on the shared manual clock, so each
    // reports exactly the 7 s advanced.
    EXPECT_EQ(a.engine->time_since_last_handshake(), std::chrono::nanoseconds(7s));
    EXPECT_EQ(b.engine->time_since_last_handshake(), std::chrono::nanoseconds(7s));
}

TEST_F(EngineTest, preshared_keys_must_match) {
    const wg::Key k1 = wgtest::random_key(), k2 = wgtest::random_key();
    const struct {
        std::optional<wg::Key> a_psk, b_psk;
        bool works;
    } cases[] = {
        {k1, k1, true}, {k1, k2, false}, {k1, std::nullopt, false}, {std::nullopt, std::nullopt, true}};
    for (const auto& c : cases) {
        // Each row rebuilds both engines. Mismatched or one-sided keys deliver nothing, and it is
        // A's counter that rises, as A is the side that checks B's response.
        make({.psk = c.a_psk}, {.psk = c.b_psk});
        send(a, ipv4_packet(60, 1));
        pump();
        EXPECT_EQ(b.tunnel.size(), c.works ? 1u : 0u);
        EXPECT_EQ(a.stats().bad_handshake, c.works ? 0u : 1u);
    }
}

TEST_F(EngineTest, initiation_from_another_key_is_refused) {
    // A stranger that knows B's public key: its MAC1 is right, its static key is not A's.
    wg::EngineConfig config;
    config.private_key = wgtest::random_key();
    config.peer_public_key = wg::public_key_of(b_key);
    config.clock = &clock;
    // The stranger shares the clock but not A's key; B drops its initiation, counts a bad
    // handshake and sends nothing.
    auto stranger = std::move(wg::Engine::create(config)).value();
    Bytes buf(65535);
    const auto r = stranger->encapsulate(ipv4_packet(60, 1), buf);
    ASSERT_EQ(r.kind, ResultKind::write_to_network);
    const auto got = deliver(b, Bytes(r.packet.begin(), r.packet.end()));
    EXPECT_EQ(got.error, wg::Error::dropped);
    EXPECT_EQ(b.stats().bad_handshake, 1u);
    EXPECT_TRUE(b.sent.empty());
}

TEST_F(EngineTest, replayed_or_too_frequent_initiation_is_refused) {
    send(a, ipv4_packet(60, 1));
    const Bytes initiation = in_flight.front().second;
    pump();
    // Replaying the accepted initiation fails because its timestamp is not newer than the one B
    // already took.
    deliver(b, initiation);
    EXPECT_EQ(b.stats().stale_timestamp, 1u);

    // A fresh initiation (newer timestamp) only 10 ms after the last accepted one.
    advance(10ms);
    auto& sa = a.state();
    // Clearing A's pending handshake lets the internal send_initiation build a new one with a
    // later timestamp, without waiting for A's timers.
    sa.pending.reset();
    const auto r = wg::send_initiation(sa, a.buf, clock.since_boot());
    deliver(b, Bytes(r.packet.begin(), r.packet.end()));
    EXPECT_EQ(b.stats().flood, 1u);
    // B refuses as a flood, so its only datagram is still the first response.
    EXPECT_EQ(b.sent.size(), 1u);
}

// Initiations that cross: each side answers the other's and takes no answer to its own (one
// handshake per peer, as the reference implementations keep it), so that the session both use is
// initiated by one side, which rekeys it. The first retry that does not cross settles it.
TEST_F(EngineTest, simultaneous_initiations_still_carry_traffic_both_ways) {
    send(a, ipv4_packet(60, 1));
    send(b, ipv4_packet(60, 2));
    pump();
    EXPECT_TRUE(a.tunnel.empty() && b.tunnel.empty()) << "an answer to a crossed initiation was taken";
    // One-millisecond steps for 30 s give the retries time to stop crossing.
    run(30s, 1ms);
    ASSERT_EQ(a.tunnel.size(), 1u);
    ASSERT_EQ(b.tunnel.size(), 1u);
    ASSERT_TRUE(a.state().current && b.state().current);
    // One session holds the initiator role and the other the responder role, so the two sides are
    // not both initiators.
    EXPECT_NE(a.state().current->initiator, b.state().current->initiator);
    for (uint8_t i = 0; i < 3; ++i) {
        send(a, ipv4_packet(50, i));
        send(b, ipv6_packet(50, i));
        pump();
    }
    // The packet from the settled handshake plus three more each way makes four per side.
    EXPECT_EQ(a.tunnel.size(), 4u);
    EXPECT_EQ(b.tunnel.size(), 4u);
}

TEST_F(EngineTest, cookie_reply_under_load_then_mac2_admits) {
    wg::RateLimiter limiter(50, clock);
    // B is forced under load, so it answers with a cookie reply and starts no session (next stays
    // empty).
    limiter.force_load(true);
    make({}, {.limiter = &limiter});
    send(a, ipv4_packet(60, 7));
    pump();
    EXPECT_EQ(b.stats().cookie_sent, 1u);
    ASSERT_EQ(b.sent.size(), 1u);
    EXPECT_EQ(b.sent[0].size(), wg::cookie_reply_size);
    EXPECT_TRUE(b.tunnel.empty());
    EXPECT_FALSE(b.state().next);

    advance(wg::limits::rekey_timeout + wg::limits::rekey_jitter_max);
    ASSERT_EQ(tick(a).kind, ResultKind::write_to_network);  // the retry carries MAC2
    const Bytes retry = a.sent.back();
    // MAC2 fills the last 16 bytes; this checks that the retry now sets it from the cookie.
    EXPECT_NE(Bytes(retry.end() - 16, retry.end()), Bytes(16, 0));
    pump();
    EXPECT_EQ(b.stats().cookie_sent, 1u);
    ASSERT_EQ(b.tunnel.size(), 1u);
}

TEST_F(EngineTest, cookie_is_bound_to_the_source_address) {
    wg::RateLimiter limiter(50, clock);
    limiter.force_load(true);
    make({}, {.limiter = &limiter});
    sockaddr_in first{}, second{};
    // Both sources use AF_INET with a zero address and differ only in port, so the port alone
    // tells them apart.
    first.sin_family = second.sin_family = AF_INET;
    first.sin_port = htons(1000);
    second.sin_port = htons(1001);
    const auto from = [](const sockaddr_in& s) { return reinterpret_cast<const sockaddr*>(&s); };

    auto r = a.engine->encapsulate(ipv4_packet(60, 1), a.buf);
    Bytes init(r.packet.begin(), r.packet.end());
    r = b.engine->decapsulate(from(first), sizeof first, init, b.buf);
    ASSERT_EQ(r.packet.size(), wg::cookie_reply_size);
    // A stores the cookie and has nothing to send, so the call is done.
    ASSERT_EQ(a.engine->decapsulate(nullptr, 0, Bytes(r.packet.begin(), r.packet.end()), a.buf).kind,
              ResultKind::done);
    advance(6s);
    r = a.engine->update_timers(a.buf);
    Bytes with_cookie(r.packet.begin(), r.packet.end());
    // From another port the cookie does not count: another cookie reply.
    r = b.engine->decapsulate(from(second), sizeof second, with_cookie, b.buf);
    EXPECT_EQ(r.packet.size(), wg::cookie_reply_size);
    r = b.engine->decapsulate(from(first), sizeof first, with_cookie, b.buf);
    EXPECT_EQ(r.packet.size(), wg::response_size);
}

TEST_F(EngineTest, oversized_packet_and_small_buffer_are_errors) {
    Bytes tiny(10);
    // A 10-byte buffer cannot hold the initiation before a session, nor a transport datagram after
    // one, nor the decrypted packet on the receiving side.
    EXPECT_EQ(a.engine->encapsulate(ipv4_packet(60, 1), tiny).error, wg::Error::output_too_small);
    connect();
    EXPECT_EQ(a.engine->encapsulate(Bytes(wg::max_packet_size + 1, 0x45), a.buf).error,
              wg::Error::packet_too_large);
    EXPECT_EQ(a.engine->encapsulate(ipv4_packet(60, 1), tiny).error, wg::Error::output_too_small);
    const auto r = a.engine->encapsulate(ipv4_packet(60, 1), a.buf);
    EXPECT_EQ(b.engine->decapsulate(nullptr, 0, Bytes(r.packet.begin(), r.packet.end()), tiny).error,
              wg::Error::output_too_small);
}

TEST(EngineCreate, refuses_low_order_peer_key) {
    wg::EngineConfig config;
    config.private_key = wgtest::random_key();
    config.peer_public_key = wg::Key{};
    // Creation reports the refused peer key through the returned error, with no engine built.
    auto e = wg::Engine::create(config);
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(e.error(), wg::CreateError::invalid_peer_key);
}

}  // namespace
