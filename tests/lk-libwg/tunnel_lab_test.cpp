// The tunnel against a wireguard-go server in the shared lab. Runs inside the lab's client
// namespace: `tests/lab/lab.sh run tests/lab/lab.sh cli <this test>` (ctest does that).
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "lab_tunnel.h"
#include "support/nft_table.h"

namespace lkwg {
namespace {
using namespace lab;

// The rule's start that matches our datagrams to the server, as nft lists it.
std::string to_server_rule() {
    return "ip daddr " + env("LAB_ENDPOINT_IP") + " udp dport " + env("LAB_ENDPOINT_PORT");
}

struct LabFixture : ::testing::Test {
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root";
        if (env("LAB_NS_SRV").empty()) GTEST_SKIP() << "not inside the lab (run through tests/lab/lab.sh)";
        // A fresh server peer: no session left over from an earlier case.
        fresh_server_peer();
    }

    lk::Expected<TunnelHandle, std::string> start(bool keepalive) { return start_lab_tunnel(keepalive); }
};

TEST_F(LabFixture, ping_and_tcp_cross_the_tunnel_and_are_counted) {
    const uint64_t started = unix_now();
    auto h = start(true);
    ASSERT_TRUE(h) << h.error();
    const uint64_t first = counters(*h).last_handshake_sec;
    EXPECT_TRUE(first == 0 || first >= started);

    // The socket's buffers hold a burst at line rate (the default 208 KiB did not).
    const std::string memory = output("ss -Hunm dst " + env("LAB_ENDPOINT"));
    for (const char* field : {"rb", "tb"}) {
        const auto at = memory.find(std::string(",") + field);
        ASSERT_NE(at, std::string::npos) << memory;
        EXPECT_GE(std::stoull(memory.substr(at + 3)), 4u << 20) << field << " in " << memory;
    }
    ASSERT_TRUE(succeeds("ping -c 3 -W 2 " + env("LAB_INSIDE_HOST")));
    ASSERT_TRUE(succeeds("iperf3 -c " + env("LAB_INSIDE_HOST") + " -t 2"));
    const Values c = counters(*h);
    EXPECT_GT(c.tx_bytes, 1'000'000u);
    EXPECT_GT(c.rx_bytes, 10'000u);
    EXPECT_GE(c.last_handshake_sec, started);
    EXPECT_LE(c.last_handshake_sec, unix_now());
    const std::string server_seen =
        output(srv("wg show " + env("LAB_WG_SERVER_IF") + " latest-handshakes") + " | cut -f2");
    EXPECT_NE(server_seen, "0");

    stop_tunnel(*h);
    EXPECT_FALSE(succeeds("ip link show dev Larkspire"));  // the adapter is gone: nothing can enter it
    EXPECT_FALSE(succeeds("ping -c 1 -W 1 " + env("LAB_INSIDE_HOST")));
    EXPECT_EQ(output("ss -Hun dst " + env("LAB_ENDPOINT")), "");  // the socket is closed
    const Values after = counters(*h);
    EXPECT_EQ(after.tx_bytes, counters(*h).tx_bytes);
    stop_tunnel(*h);
}

// Inner packets up to the tunnel's MTU leave as datagrams no larger than WireGuard's own: the
// padding stops at the MTU, so a path sized for WireGuard carries them.
TEST_F(LabFixture, padding_never_passes_the_tunnel_mtu) {
    auto h = start(true);
    ASSERT_TRUE(h) << h.error();
    // Counted on the router, where every datagram has its final size.
    const std::string to_server = to_server_rule();
    const test_support::NftTable sizes(env("LAB_NS_ISP"), "pad",
                            " chain lkfw {\n  type filter hook forward priority 0;\n  " + to_server +
                                " ip length > 1480 counter\n  " + to_server + " ip length 1480 counter\n }");
    ASSERT_TRUE(sizes.ok());
    // IP packets of 1420 (the MTU) and 1409 (rounded up, the padding would pass it).
    for (const char* size : {"1392", "1381"})
        EXPECT_TRUE(succeeds(std::string("ping -q -M do -c 3 -i 0.2 -W 2 -s ") + size + " " +
                             env("LAB_INSIDE_HOST")))
            << size;
    EXPECT_EQ(sizes.packets(to_server + " ip length > 1480"), 0u);
    EXPECT_GE(sizes.packets(to_server + " ip length 1480").value_or(0), 6u);
    stop_tunnel(*h);
}

// What the tunnel sends while its handshake cannot complete waits for it: a hundred pings sent
// while the uplink drops everything all reach the server once it passes again.
TEST_F(LabFixture, packets_staged_during_a_handshake_arrive_after_it) {
    const NoIpv6OnNewLinks quiet;
    test_support::NftTable cut(env("LAB_NS_ISP"), "cut", " chain lkfw {\n  type filter hook forward priority 0;\n  " +
                                          to_server_rule() + " drop\n }");
    ASSERT_TRUE(cut.ok());
    const std::string echo = "iifname \"" + env("LAB_WG_SERVER_IF") + "\" icmp type echo-request";
    const test_support::NftTable seen(env("LAB_NS_SRV"), "stg", " chain pre {\n  type filter hook prerouting priority -300;\n  " +
                                           echo + " counter\n }");
    ASSERT_TRUE(seen.ok());
    auto h = start(false);
    ASSERT_TRUE(h) << h.error();
    // Every one is sent (and staged) before the uplink comes back.
    (void)succeeds("ping -q -c 100 -i 0.01 -W 1 " + env("LAB_INSIDE_HOST") + " >/dev/null");
    ASSERT_TRUE(cut.remove());
    // The next initiation (every 5 s) completes the handshake and lets the staged packets go.
    std::optional<uint64_t> arrived;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (arrived.value_or(0) < 100 && std::chrono::steady_clock::now() < give_up) {
        (void)succeeds("sleep 0.1");
        arrived = seen.packets(echo);
    }
    EXPECT_EQ(arrived, 100u);
    stop_tunnel(*h);
}

// 30 MB of random bytes in the lab's folder, with their SHA-256; removed at the end.
struct RandomFile {
    std::string path;
    std::string sha256;
    explicit RandomFile(const std::string& name) : path(env("LAB_DIR") + "/" + name) {
        (void)output("head -c 30000000 /dev/urandom > " + path);
        sha256 = output("sha256sum " + path + " | cut -d' ' -f1");
    }
    ~RandomFile() { std::remove(path.c_str()); }
};

// The start of a Python client that connects `c` to the inside host (its first argument) on PORT,
// retrying until the server listens.
std::string connected_client(int port) {
    return "python3 -c 'import hashlib,socket,sys,time\n"
           "for _ in range(200):\n"
           "    try: c=socket.create_connection((sys.argv[1], " +
           std::to_string(port) +
           "), 5); break\n"
           "    except OSError: time.sleep(0.05)\n";
}

// A download comes through the merged writes into the device byte for byte: TCP would not notice
// a merge that broke the data, since the kernel takes a merged packet's checksum as done.
TEST_F(LabFixture, a_download_arrives_intact) {
    auto h = start(true);
    ASSERT_TRUE(h) << h.error();
    const RandomFile file("download.bin");
    // The server sends the file to the first client that connects; the client prints the hash of
    // what it got.
    ASSERT_TRUE(
        succeeds(srv("python3 -c 'import socket,sys; s=socket.create_server((\"0.0.0.0\", 5301)); "
                     "c=s.accept()[0]; c.sendfile(open(sys.argv[1], \"rb\")); c.close()' " +
                     file.path + " & ")));
    const std::string got = output(connected_client(5301) +
                                   "h=hashlib.sha256()\n"
                                   "while (b := c.recv(1 << 20)): h.update(b)\n"
                                   "print(h.hexdigest())' " +
                                   env("LAB_INSIDE_HOST"));
    EXPECT_EQ(got, file.sha256);
    EXPECT_GT(counters(*h).rx_bytes, 30'000'000u);
}

// An upload leaves the device as large packets that are cut up and sealed back to back: the
// server gets it byte for byte and sends back the hash of what it got.
TEST_F(LabFixture, an_upload_arrives_intact) {
    auto h = start(true);
    ASSERT_TRUE(h) << h.error();
    const RandomFile file("upload.bin");
    ASSERT_TRUE(
        succeeds(srv("python3 -c 'import hashlib,socket; s=socket.create_server((\"0.0.0.0\", 5302)); "
                     "c=s.accept()[0]; h=hashlib.sha256()\n"
                     "while (b := c.recv(1 << 20)): h.update(b)\n"
                     "c.sendall(h.hexdigest().encode()); c.close()' & ")));
    const std::string got = output(connected_client(5302) +
                                   "c.sendfile(open(sys.argv[2], \"rb\")); c.shutdown(socket.SHUT_WR)\n"
                                   "print(c.recv(64).decode())' " +
                                   env("LAB_INSIDE_HOST") + " " + file.path);
    EXPECT_EQ(got, file.sha256);
    EXPECT_GT(counters(*h).tx_bytes, 30'000'000u);
}

TEST_F(LabFixture, answers_a_handshake_the_server_starts) {
    NoIpv6OnNewLinks quiet;
    auto h = start(false);
    ASSERT_TRUE(h) << h.error();
    ASSERT_EQ(output("sysctl -n net.ipv6.conf.Larkspire.disable_ipv6"), "1");
    // Tell the server where the client is, then let the server send first.
    const std::string local = tunnel_socket_address();
    ASSERT_FALSE(local.empty());
    ASSERT_TRUE(succeeds(srv("wg set " + env("LAB_WG_SERVER_IF") + " peer " + env("LAB_CLIENT_PUBLIC_KEY") +
                             " endpoint " + local)));
    EXPECT_EQ(counters(*h).last_handshake_sec, 0u);
    EXPECT_EQ(counters(*h).tx_bytes, 0u);  // nothing of ours went out that could have started it
    ASSERT_TRUE(succeeds(srv("ping -c 3 -W 2 " + env("LAB_CLIENT_ADDR"))));
    EXPECT_GT(counters(*h).last_handshake_sec, 0u);
    EXPECT_GT(counters(*h).rx_bytes, 0u);
}

}  // namespace
}  // namespace lkwg
