// Cryptokey routing on receive: a packet the peer sent, authentic and whole, reaches the tunnel
// only from an address inside the peer's allowed IPs; any other is dropped and counted.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "wg-engine/engine_pair.h"

namespace {

using wg::ResultKind;
using wgtest::Bytes;

wg::AllowedIp range(const char* text) {
    const std::string s(text);
    const auto slash = s.find('/');
    wg::AllowedIp r;
    r.family = s.find(':') == std::string::npos ? AF_INET : AF_INET6;
    r.prefix = static_cast<uint8_t>(std::stoi(s.substr(slash + 1)));
    // A bad address fails the test with the text that caused it, yet the range is still returned
    // so the case table can be built.
    EXPECT_EQ(inet_pton(r.family, s.substr(0, slash).c_str(), r.address.data()), 1) << text;
    return r;
}

// An inner packet from SOURCE: IPv4 (20-byte header, 40 bytes) or IPv6 (40-byte header, no payload).
Bytes from(const char* source) {
    Bytes p;
    if (std::string(source).find(':') == std::string::npos) {
        p = wgtest::ipv4_packet(40, 0);
        // Offset 12 is the IPv4 source field and 16 the destination; for IPv6 they are 8 and 24.
        // Only the source varies between cases.
        EXPECT_EQ(inet_pton(AF_INET, source, p.data() + 12), 1);
        inet_pton(AF_INET, "10.66.0.2", p.data() + 16);
    } else {
        p = wgtest::ipv6_packet(0, 0);
        EXPECT_EQ(inet_pton(AF_INET6, source, p.data() + 8), 1);
        inet_pton(AF_INET6, "fe80::2", p.data() + 24);
    }
    return p;
}

class AllowedIps : public wgtest::EnginePair {};

TEST_F(AllowedIps, inner_packets_from_the_peer_pass_only_from_its_allowed_ranges) {
    const std::vector<wg::AllowedIp> ipv4_only = {range("0.0.0.0/0")};
    const std::vector<wg::AllowedIp> both = {range("0.0.0.0/0"), range("::/0")};
    const std::vector<wg::AllowedIp> narrow = {range("10.66.0.0/23"), range("fd00::/8"),
                                               range("10.77.0.1/32")};
    const struct {
        const char* what;
        std::vector<wg::AllowedIp> allowed;
        const char* source;
        bool passes;
    } cases[] = {
        {"IPv4 with the full IPv4 range", ipv4_only, "10.66.0.1", true},
        {"IPv6 link-local with IPv4 ranges only", ipv4_only, "fe80::1", false},
        {"IPv6 global with IPv4 ranges only", ipv4_only, "2001:db8::1", false},
        {"IPv6 with ::/0", both, "fe80::1", true},
        {"IPv4 inside a /23", narrow, "10.66.1.255", true},
        {"IPv4 just past the /23", narrow, "10.66.2.0", false},
        {"IPv4 just before the /23", narrow, "10.65.255.255", false},
        {"IPv4 of a /32", narrow, "10.77.0.1", true},
        {"IPv4 beside a /32", narrow, "10.77.0.2", false},
        {"IPv6 inside an IPv6 range", narrow, "fd12::5", true},
        {"IPv6 outside it", narrow, "fe80::1", false},
        {"an IPv4-mapped IPv6 source is not IPv4", ipv4_only, "::ffff:10.66.0.1", false},
        {"no allowed IPs at all", {}, "10.66.0.1", false},
        {"a prefix above 32 is the whole address", {range("10.66.0.7/200")}, "10.66.0.7", true},
        {"and nothing beside it", {range("10.66.0.7/200")}, "10.66.0.8", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        wgtest::SideConfig receiver;
        receiver.allowed_ips = c.allowed;
        // Each case rebuilds both engines: A may send from anywhere and B takes the case's ranges.
        // Connecting again gives every case a fresh session.
        make({}, receiver);
        connect();
        b.tunnel.clear();
        const uint64_t dropped = b.stats().disallowed_source;
        const Bytes packet = from(c.source);
        const auto sent = send(a, packet);
        ASSERT_EQ(sent.kind, ResultKind::write_to_network);
        // send queued the datagram for pump as well; clearing the queue delivers it only once, by
        // hand, so its result is seen directly.
        in_flight.clear();
        const auto got = deliver(b, Bytes(sent.packet.begin(), sent.packet.end()));
        // A pass must be byte-identical and leave the counter alone; a drop must report
        // Error::dropped and add exactly one.
        if (c.passes) {
            EXPECT_NE(got.kind, ResultKind::error);
            ASSERT_EQ(b.tunnel.size(), 1u);
            EXPECT_EQ(b.tunnel[0], packet);
            EXPECT_EQ(b.stats().disallowed_source, dropped);
        } else {
            EXPECT_EQ(got.kind, ResultKind::error);
            EXPECT_EQ(got.error, wg::Error::dropped);
            EXPECT_TRUE(b.tunnel.empty());
            EXPECT_EQ(b.stats().disallowed_source, dropped + 1);
        }
    }
}

TEST_F(AllowedIps, a_dropped_packet_leaves_the_session_working) {
    wgtest::SideConfig receiver;
    receiver.allowed_ips = {range("10.66.0.0/24")};
    make({}, receiver);
    connect();
    b.tunnel.clear();
    const uint64_t dropped = b.stats().disallowed_source;
    // The disallowed source goes first, so the allowed packet after it shows the session survived
    // the drop.
    for (const char* source : {"10.99.0.1", "10.66.0.9"}) {
        const auto sent = send(a, from(source));
        in_flight.clear();
        deliver(b, Bytes(sent.packet.begin(), sent.packet.end()));
    }
    ASSERT_EQ(b.tunnel.size(), 1u);
    EXPECT_EQ(b.tunnel[0], from("10.66.0.9"));
    EXPECT_EQ(b.stats().disallowed_source, dropped + 1);
    // With no authentication or replay failures, the only drop counted comes from the source
    // check.
    EXPECT_EQ(b.stats().bad_tag + b.stats().replayed, 0u) << "dropped after it was authenticated";
}

}  // namespace
