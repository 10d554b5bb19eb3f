// The tunnel over the real adapter library and a real TUN device, in a network namespace of the
// test's own (root). The engine is the fake one, so this needs no peer.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "lk-libwg/fake_engine.h"
#include "lkwg/tunnel.h"
#include "support/child_process.h"
#include "support/network_namespace.h"

namespace lkwg {
namespace {
using test_support::succeeds;

using Bytes = std::vector<uint8_t>;

// Waits up to 5 s for input on one descriptor. It is true only when poll reports exactly one ready
// descriptor, so a timeout or a poll error both give false. An error condition such as a refused
// port also counts as ready.
bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 5000) == 1;
}

// Computes the one's complement sum of big-endian 16-bit words, folds the carries back in, and
// complements the result. A trailing odd byte is not added; the only caller passes the 20-byte
// IPv4 header.
uint16_t ip_checksum(const uint8_t* p, size_t n) {
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < n; i += 2) sum += uint32_t{p[i]} << 8 | p[i + 1];
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

// A UDP/IPv4 packet's checksum is present and checks out over pseudo-header and datagram.
bool udp_checksum_valid(const Bytes& p) {
    // Needs at least a 20-byte IP header and an 8-byte UDP header. A zero checksum field at bytes
    // 26-27 counts as absent and gives false.
    if (p.size() < 28 || (p[26] == 0 && p[27] == 0)) return false;
    uint32_t sum = 0;
    auto add = [&sum](const uint8_t* d, size_t n) {
        for (size_t i = 0; i < n; i += 2) sum += uint32_t{d[i]} << 8 | (i + 1 < n ? d[i + 1] : 0u);
    };
    // The pseudo-header starts with the source and destination addresses, which sit at bytes 12 to
    // 19.
    add(&p[12], 8);
    // Holds a zero byte, the protocol, and a UDP length taken as the packet size minus 20. This
    // assumes an IPv4 header without options.
    const uint8_t tail[4] = {0, IPPROTO_UDP, static_cast<uint8_t>((p.size() - 20) >> 8),
                             static_cast<uint8_t>(p.size() - 20)};
    add(tail, 4);
    // Covers the UDP header, including its checksum field, plus the payload. The add lambda pads
    // an odd last byte with zero.
    add(&p[20], p.size() - 20);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    // A datagram whose stored checksum is right sums to 0xFFFF after folding.
    return sum == 0xFFFF;
}

// An IPv4/UDP packet (UDP checksum 0, allowed for IPv4).
Bytes udp_packet(const char* src, uint16_t sport, const char* dst, uint16_t dport,
                 const std::string& payload) {
    // Allocates 20 bytes of IP header, 8 of UDP header and the payload, all zero. For the 8-byte
    // "and back" reply that is 36 bytes.
    Bytes p(28 + payload.size());
    // Version 4 with a header length of 5 words, that is 20 bytes and no options.
    p[0] = 0x45;
    const auto total = static_cast<uint16_t>(p.size());
    p[2] = static_cast<uint8_t>(total >> 8);
    p[3] = static_cast<uint8_t>(total);
    p[8] = 64;
    p[9] = IPPROTO_UDP;
    inet_pton(AF_INET, src, &p[12]);
    inet_pton(AF_INET, dst, &p[16]);
    // The header checksum is taken while bytes 10-11 are still zero from the vector's
    // initialisation, as the sum requires.
    const uint16_t c = ip_checksum(p.data(), 20);
    p[10] = static_cast<uint8_t>(c >> 8);
    p[11] = static_cast<uint8_t>(c);
    p[20] = static_cast<uint8_t>(sport >> 8);
    p[21] = static_cast<uint8_t>(sport);
    p[22] = static_cast<uint8_t>(dport >> 8);
    p[23] = static_cast<uint8_t>(dport);
    // The UDP length counts its 8-byte header plus the payload. Bytes 26-27 stay zero, which marks
    // the checksum as unused.
    const auto ulen = static_cast<uint16_t>(8 + payload.size());
    p[24] = static_cast<uint8_t>(ulen >> 8);
    p[25] = static_cast<uint8_t>(ulen);
    std::memcpy(&p[28], payload.data(), payload.size());
    return p;
}

// Each test runs in a fresh namespace of its own. There a loopback UDP socket plays the peer
// endpoint that the tunnel sends its messages to.
struct TunFixture : ::testing::Test {
    // First, so that it goes last: the test's thread leaves it after everything in it ended.
    std::unique_ptr<test_support::NetworkNamespace> ns;
    lk::UniqueFd server;
    sockaddr_in server_addr{};
    sockaddr_in client_addr{};
    // recvfrom fills client_addr with the tunnel socket's address. The tests reply to that address
    // and later connect to it.
    socklen_t client_len = sizeof client_addr;
    // Shared with every FakeEngine the engine seam builds, so the count outlives the engine.
    std::shared_ptr<testing::PassCounter> passes = std::make_shared<testing::PassCounter>();

    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace and a TUN device";
        ns = std::make_unique<test_support::NetworkNamespace>("tun");
        ASSERT_TRUE(ns->ok());
        // The namespace is entered before the socket is made, so the socket and the adapter both
        // live inside it.
        ASSERT_TRUE(ns->enter()) << std::strerror(errno);
        server.reset(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        server_addr.sin_family = AF_INET;
        server_addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Port 0 lets the kernel pick a free port. getsockname then reads it back so start() can
        // write it into the endpoint.
        ASSERT_EQ(bind(server.get(), reinterpret_cast<sockaddr*>(&server_addr), sizeof server_addr), 0);
        socklen_t len = sizeof server_addr;
        getsockname(server.get(), reinterpret_cast<sockaddr*>(&server_addr), &len);
    }

    lk::Expected<TunnelHandle, std::string> start() {
        auto cfg = parse_config(
            "private_key=AAUIAtANDqtOTPzRFC1OWrPPAwXKESOQNOeeKrhjHt1=\n"
            "public_key=ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj8=\n"
            "endpoint=127.0.0.1:" +
            std::to_string(ntohs(server_addr.sin_port)) + "\n");
        EXPECT_TRUE(cfg);
        TunnelSeams seams = default_seams();
        // Replaces only the engine seam. The keys are ignored and a FakeEngine is returned
        // instead, so no real peer is needed.
        seams.make_engine =
            [this](const EngineKeys&) -> lk::Expected<std::unique_ptr<TunnelEngine>, std::string> {
            return std::unique_ptr<TunnelEngine>(std::make_unique<testing::FakeEngine>(passes));
        };
        return start_tunnel(LKTUN_PATH, "Larkspire", "10.66.0.2", std::move(*cfg), seams);
    }

    // Returns an empty buffer when nothing arrives within 5 s or when recvfrom fails.
    Bytes server_receive() {
        if (!readable(server.get())) return {};
        // 65535 bytes holds any UDP datagram.
        Bytes buf(65535);
        const ssize_t n = recvfrom(server.get(), buf.data(), buf.size(), 0,
                                   reinterpret_cast<sockaddr*>(&client_addr), &client_len);
        buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return buf;
    }
    // The first data message carrying an IPv4 packet: skips the fake engine's initiation and the
    // IPv6 chatter of a link that just came up.
    Bytes next_data_message() {
        // Reads at most 20 datagrams, and stops at the first timeout, which returns empty.
        for (int i = 0; i < 20; ++i) {
            Bytes d = server_receive();
            // A message counts as data when its first byte is 4 and the high nibble of byte 4 is
            // 4. Byte 4 is the version field of the IP packet behind the 4-byte message header,
            // the same framing the test uses for its reply.
            if (d.empty() || (d.size() > 4 && d[0] == 4 && (d[4] >> 4) == 4)) return d;
        }
        return {};
    }
};

TEST_F(TunFixture, a_created_adapter_is_up_addressed_and_moves_packets) {
    auto h = start();
    ASSERT_TRUE(h) << h.error();
    const unsigned index = if_nametoindex("Larkspire");
    ASSERT_NE(index, 0u);
    // Bits 24 to 47 of the luid must equal the kernel's interface index, and its top 16 bits must
    // equal 53.
    EXPECT_EQ((h->luid >> 24) & 0xFFFFFF, index);
    EXPECT_EQ(h->luid >> 48, 53u);
    EXPECT_TRUE(succeeds("ip -br addr show dev Larkspire | grep -q '10.66.0.2/32'"));
    EXPECT_TRUE(succeeds("ip -br link show dev Larkspire | grep -qE 'UP|UNKNOWN'"));
    ASSERT_TRUE(succeeds("ip route add 10.77.0.0/24 dev Larkspire"));

    // Out: a datagram routed into the adapter reaches the server inside a data message.
    lk::UniqueFd app(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, "10.66.0.2", &local.sin_addr);
    // Binding to the adapter's address fixes the packet's source. Port 0 is read back by
    // getsockname because the reply must be addressed to it.
    ASSERT_EQ(bind(app.get(), reinterpret_cast<sockaddr*>(&local), sizeof local), 0) << std::strerror(errno);
    socklen_t len = sizeof local;
    getsockname(app.get(), reinterpret_cast<sockaddr*>(&local), &len);
    sockaddr_in inside{};
    inside.sin_family = AF_INET;
    inside.sin_port = htons(9);
    inet_pton(AF_INET, "10.77.0.1", &inside.sin_addr);
    const std::string hello = "hello through the adapter";
    ASSERT_EQ(
        sendto(app.get(), hello.data(), hello.size(), 0, reinterpret_cast<sockaddr*>(&inside), sizeof inside),
        static_cast<ssize_t>(hello.size()));
    const Bytes out = next_data_message();
    // The expected size is the 4-byte message header, 20 bytes of IP, 8 of UDP and 25 of payload,
    // 57 bytes in all.
    ASSERT_EQ(out.size(), 4u + 28u + hello.size());
    // The payload starts after the 4 + 20 + 8 = 32 header bytes.
    EXPECT_EQ(std::string(out.begin() + 32, out.end()), hello);
    // The host may leave the checksum to the device; the adapter library finishes it.
    EXPECT_TRUE(udp_checksum_valid(Bytes(out.begin() + 4, out.end())));

    // In: a data message from the server comes out of the adapter to the local socket.
    const std::string reply = "and back";
    const Bytes packet = udp_packet("10.77.0.1", 9, "10.66.0.2", ntohs(local.sin_port), reply);
    Bytes message{4, 0, 0, 0};
    message.insert(message.end(), packet.begin(), packet.end());
    // Sent to the address the tunnel's own datagrams came from.
    sendto(server.get(), message.data(), message.size(), 0, reinterpret_cast<sockaddr*>(&client_addr),
           client_len);
    ASSERT_TRUE(readable(app.get()));
    char buf[64];
    const ssize_t n = recv(app.get(), buf, sizeof buf, 0);
    EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), reply);

    stop_tunnel(*h);  // joined: the counters are final
    {
        std::lock_guard lock(h->counters->mutex);
        // tx_bytes is only bounded below, since the adapter's IPv6 chatter may pass too. rx_bytes
        // must be exactly the 36-byte reply packet.
        EXPECT_GE(h->counters->tx_bytes, 28u + hello.size());
        EXPECT_EQ(h->counters->rx_bytes, packet.size());
    }
    EXPECT_EQ(if_nametoindex("Larkspire"), 0u);  // a created adapter ends with the tunnel
    // With the tunnel stopped, its socket is gone. The connected server socket therefore gets a
    // port-unreachable answer, which recv reports as ECONNREFUSED. poll already counts that error
    // as readable.
    ASSERT_EQ(connect(server.get(), reinterpret_cast<sockaddr*>(&client_addr), client_len), 0);
    send(server.get(), message.data(), message.size(), 0);
    ASSERT_TRUE(readable(server.get()));
    EXPECT_LT(recv(server.get(), buf, sizeof buf, MSG_DONTWAIT), 0);
    EXPECT_EQ(errno, ECONNREFUSED);
}

TEST_F(TunFixture, an_existing_adapter_is_reused_and_left_in_place) {
    // The TUN device exists before the tunnel starts, so start_tunnel finds it rather than
    // creating it.
    ASSERT_TRUE(succeeds("ip tuntap add dev Larkspire mode tun"));
    const unsigned index = if_nametoindex("Larkspire");
    {
        auto h = start();
        ASSERT_TRUE(h) << h.error();
        EXPECT_EQ((h->luid >> 24) & 0xFFFFFF, index);
        EXPECT_TRUE(succeeds("ip -br addr show dev Larkspire | grep -q '10.66.0.2/32'"));
    }
    // After the handle's scope has ended, the pre-made device is still present with the same
    // index.
    EXPECT_EQ(if_nametoindex("Larkspire"), index);
}

TEST_F(TunFixture, a_name_held_by_another_kind_of_link_fails_the_start) {
    // A veth with the adapter's name occupies it with a link that is not a TUN device.
    ASSERT_TRUE(succeeds("ip link add Larkspire type veth peer name lkpeer"));
    auto h = start();
    ASSERT_FALSE(h);
    // The test pins the exact error text.
    EXPECT_EQ(h.error(), "Failed to create adapter");
}

}  // namespace
}  // namespace lkwg
