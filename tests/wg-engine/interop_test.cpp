// Our engine against a real wireguard-go + wg peer in network namespaces this test creates:
// client namespace (our engine on a plain UDP socket) -- veth -- server namespace (wireguard-go).
// Names carry the pid so that tests running at the same time never meet.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sodium.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/file_wait.h"
#include "support/network_namespace.h"
#include "support/temp_folder.h"
#include "wg/engine.h"

namespace {
using test_support::succeeds;

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Addresses of the two veth ends; both sit in one /24, so the client reaches the server over the
// link without a route.
constexpr const char* client_addr = "10.213.0.1";
constexpr const char* server_addr = "10.213.0.2";
// Addresses inside the tunnel: the server's interface takes server_tunnel_ip/24 and accepts only
// our_tunnel_ip/32 from our peer, so every ICMP packet built below must carry exactly these two as
// source and destination.
constexpr const char* our_tunnel_ip = "10.66.0.2";
constexpr const char* server_tunnel_ip = "10.66.0.1";
// wireguard-go listens here, and open_client_socket connects to it.
constexpr uint16_t server_port = 51820;

// Standard padded base64, the form wg reads from key files and peer arguments; a 32-byte key needs
// 44 characters plus the terminator, which fits in 64, and the return copies up to that
// terminator.
std::string base64(const wg::Key& k) {
    char out[64];
    sodium_bin2base64(out, sizeof out, k.data(), k.size(), sodium_base64_VARIANT_ORIGINAL);
    return out;
}

// Each test gets fresh keys from libsodium's generator, for both private keys and the preshared
// key.
wg::Key random_key() {
    wg::Key k;
    randombytes_buf(k.data(), k.size());
    return k;
}

// Internet checksum: big-endian 16-bit words are summed, carries are folded back into the low 16
// bits and the sum is complemented. For example, the words 0x4500 and 0x001C sum to 0x451C, giving
// 0xBAE3.
uint16_t checksum(const uint8_t* p, size_t n) {
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < n; i += 2) sum += uint32_t(p[i]) << 8 | p[i + 1];
    // An odd last byte counts as the high byte of a word whose low byte is zero.
    if (n % 2) sum += uint32_t(p[n - 1]) << 8;
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

// An IPv4 ICMP echo message (TYPE 8 request, 0 reply) from SRC to DST.
Bytes icmp_echo(uint8_t type, const char* src, const char* dst, uint16_t id, uint16_t seq,
                const Bytes& data) {
    // A 20-byte IPv4 header without options, an 8-byte echo header, then the data; 56 bytes of
    // data give the 84-byte packet the first test expects back.
    Bytes p(20 + 8 + data.size());
    // Version 4 with a header length of 5 words; TOS, identification and fragment fields stay
    // zero.
    p[0] = 0x45;
    // Total length, big-endian, in bytes 2 and 3.
    p[2] = static_cast<uint8_t>(p.size() >> 8);
    p[3] = static_cast<uint8_t>(p.size());
    p[8] = 64;
    p[9] = 1;  // ICMP
    // inet_pton writes the addresses in network order straight into bytes 12 to 15 and 16 to 19.
    inet_pton(AF_INET, src, &p[12]);
    inet_pton(AF_INET, dst, &p[16]);
    // Computed while bytes 10 and 11 are still zero, as the checksum requires.
    const uint16_t ip_sum = checksum(p.data(), 20);
    p[10] = static_cast<uint8_t>(ip_sum >> 8);
    p[11] = static_cast<uint8_t>(ip_sum);
    // Type, code (left zero), checksum, identifier and sequence, each multi-byte field big-endian.
    uint8_t* icmp = p.data() + 20;
    icmp[0] = type;
    icmp[4] = static_cast<uint8_t>(id >> 8);
    icmp[5] = static_cast<uint8_t>(id);
    icmp[6] = static_cast<uint8_t>(seq >> 8);
    icmp[7] = static_cast<uint8_t>(seq);
    std::copy(data.begin(), data.end(), icmp + 8);
    // Covers only the ICMP header and data, not the IP header, and again runs while its own field
    // is zero.
    const uint16_t icmp_sum = checksum(icmp, 8 + data.size());
    icmp[2] = static_cast<uint8_t>(icmp_sum >> 8);
    icmp[3] = static_cast<uint8_t>(icmp_sum);
    return p;
}

// Starts a child with both output streams sent to /dev/null; the caller owns it through the
// returned pointer.
std::unique_ptr<test_support::ChildProcess> spawn(const std::vector<std::string>& args) {
    return std::make_unique<test_support::ChildProcess>(
        test_support::Launch(args).stdout_to("/dev/null").stderr_to("/dev/null"));
}

class Interop : public ::testing::Test {
protected:
    // Interface and namespace names; the unique names keep tests running at once apart.
    std::string cli_ns, srv_ns, wg_if, veth_c, veth_s;
    std::unique_ptr<test_support::NetworkNamespace> cli, srv;
    std::unique_ptr<test_support::TempFolder> folder;
    std::filesystem::path dir;
    std::unique_ptr<test_support::ChildProcess> wireguard;
    // Non-blocking UDP socket in the client namespace; -1 until SetUp opens it, and TearDown
    // closes it only when it is non-negative.
    int sock = -1;
    // The port the kernel picked in open_client_socket; server_initiates_and_our_engine_answers
    // hands it to wg as our endpoint.
    uint16_t our_port = 0;
    wg::Key our_private = random_key(), server_private = random_key();

    // Each step needs the ones before it: skips without root or tools, then namespaces, veth pair,
    // addresses, wireguard-go, and last the socket inside the client namespace.
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root to create network namespaces";
        for (const char* tool : {"wireguard-go", "wg", "ip", "ping"}) {
            if (!succeeds(std::string("command -v ") + tool)) GTEST_SKIP() << tool << " is not installed";
        }
        // sodium_init returns a negative value only on failure; 0 and 1 both mean ready.
        ASSERT_EQ(sodium_init() < 0, false);
        wg_if = test_support::unique_name("eg");
        veth_c = test_support::unique_name("ec");
        veth_s = test_support::unique_name("es");
        // Linux interface names hold at most 15 characters, and wg_if becomes wireguard-go's
        // interface name.
        ASSERT_LE(wg_if.size(), 15u);
        folder = std::make_unique<test_support::TempFolder>("lk-engine-interop");
        dir = folder->path;

        cli = std::make_unique<test_support::NetworkNamespace>("engc");
        srv = std::make_unique<test_support::NetworkNamespace>("engs");
        ASSERT_TRUE(cli->ok() && srv->ok());
        cli_ns = cli->name();
        srv_ns = srv->name();
        // One veth pair, with each end created straight into its own namespace.
        ASSERT_TRUE(succeeds("ip link add " + veth_c + " netns " + cli_ns + " type veth peer name " + veth_s +
                             " netns " + srv_ns));
        ASSERT_TRUE(succeeds("ip -n " + cli_ns + " addr add " + client_addr + "/24 dev " + veth_c));
        ASSERT_TRUE(succeeds("ip -n " + srv_ns + " addr add " + server_addr + "/24 dev " + veth_s));
        // Loopback and the veth end must be up in both namespaces before traffic flows.
        for (const auto& [ns, dev] : {std::pair{cli_ns, veth_c}, std::pair{srv_ns, veth_s}}) {
            ASSERT_TRUE(succeeds("ip -n " + ns + " link set lo up"));
            ASSERT_TRUE(succeeds("ip -n " + ns + " link set " + dev + " up"));
        }

        // Set in this process before spawning, so wireguard-go inherits it and logs errors only.
        setenv("LOG_LEVEL", "error", 1);
        // wireguard-go creates its control socket at this path once its interface exists; the
        // file's appearance, within 10 s, is the readiness signal.
        const std::filesystem::path uapi = "/var/run/wireguard/" + wg_if + ".sock";
        std::filesystem::create_directories(uapi.parent_path());
        // -f keeps wireguard-go in the foreground, so the spawned process runs as long as the
        // interface and is what TearDown signals.
        wireguard = spawn({"ip", "netns", "exec", srv_ns, "wireguard-go", "-f", wg_if});
        ASSERT_TRUE(test_support::wait_for_file(
            uapi, [&] { return std::filesystem::exists(uapi); }, 10s))
            << "wireguard-go did not start";
        sock = open_client_socket();
        ASSERT_GE(sock, 0);
    }

    // Runs in the reverse order of SetUp: socket, then wireguard-go (signalled and waited for),
    // its control socket file, the namespaces and last the temporary folder.
    void TearDown() override {
        if (sock >= 0) close(sock);
        if (wireguard) {
            wireguard->signal(SIGTERM);
            (void)wireguard->wait();
            wireguard.reset();
            // The control socket lives in a shared directory outside the namespaces, so it is
            // removed by hand.
            std::filesystem::remove("/var/run/wireguard/" + wg_if + ".sock");
        }
        cli.reset();
        srv.reset();
        folder.reset();
    }

    // A UDP socket inside the client namespace, connected to the server.
    int open_client_socket() {
        // Entering the namespace makes the socket belong to it; binding with port 0 lets the
        // kernel choose, getsockname reads that choice, and connect lets send and recv run without
        // addresses while accepting datagrams from the server only.
        int fd = -1;
        if (cli->enter()) {
            fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            sockaddr_in local{};
            local.sin_family = AF_INET;
            inet_pton(AF_INET, client_addr, &local.sin_addr);
            sockaddr_in remote = local;
            inet_pton(AF_INET, server_addr, &remote.sin_addr);
            remote.sin_port = htons(server_port);
            socklen_t len = sizeof local;
            if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
                getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0 ||
                connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
                close(fd);
                fd = -1;
            }
            our_port = ntohs(local.sin_port);
            // Returns this thread to its own namespace for the rest of the test.
            cli->leave();
        }
        return fd;
    }

    // Writes the key as one base64 line with owner-only permissions and returns its path for wg's
    // private-key or preshared-key argument.
    std::string write_key(const std::string& name, const wg::Key& k) {
        const auto path = dir / name;
        std::ofstream(path) << base64(k) << "\n";
        std::filesystem::permissions(
            path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
        return path;
    }

    // peer_extra is appended after allowed-ips, so it applies to the same peer; the interface gets
    // its address and is brought up only after wg has configured it.
    void configure_server(const std::string& peer_extra) {
        const std::string cmd =
            "ip netns exec " + srv_ns + " wg set " + wg_if + " listen-port " + std::to_string(server_port) +
            " private-key " + write_key("server.key", server_private) + " peer " +
            base64(wg::public_key_of(our_private)) + " allowed-ips " + our_tunnel_ip + "/32" + peer_extra;
        ASSERT_TRUE(succeeds(cmd));
        ASSERT_TRUE(succeeds("ip -n " + srv_ns + " addr add " + server_tunnel_ip + "/24 dev " + wg_if));
        ASSERT_TRUE(succeeds("ip -n " + srv_ns + " link set " + wg_if + " mtu 1420 up"));
    }

    // The engine's one peer is the server; a preshared key, when given, must be the one passed to
    // configure_server.
    std::unique_ptr<wg::Engine> make_engine(std::optional<wg::Key> psk) {
        wg::EngineConfig config;
        config.private_key = our_private;
        config.peer_public_key = wg::public_key_of(server_private);
        config.preshared_key = psk;
        // A prefix of length 0 admits every IPv4 source arriving from the server.
        config.allowed_ips = {{AF_INET, {}, 0}};  // the server's side of a full tunnel
        auto e = wg::Engine::create(config);
        EXPECT_TRUE(e.has_value());
        return std::move(e).value();
    }

    // Only write_to_network results reach the socket; the first byte of each is kept so tests can
    // check the message types sent (1 initiation, 2 response).
    void send_result(const wg::Result& r) {
        if (r.kind == wg::ResultKind::write_to_network) {
            sent_types.push_back(r.packet[0]);
            ASSERT_EQ(::send(sock, r.packet.data(), r.packet.size(), 0),
                      static_cast<ssize_t>(r.packet.size()));
        }
    }

    // One pass of a tunnel worker: receives what is waiting (up to 100 ms), hands tunnel packets
    // to ON_PACKET, runs the timers.
    template <class OnPacket>
    void pass(wg::Engine& engine, OnPacket&& on_packet) {
        // Waits up to 100 ms for the first datagram, then drains the non-blocking socket until
        // recv returns nothing.
        pollfd p{sock, POLLIN, 0};
        poll(&p, 1, 100);
        // 65535 bytes hold any UDP payload.
        Bytes datagram(65535), out(65535);
        for (;;) {
            const ssize_t n = recv(sock, datagram.data(), datagram.size(), 0);
            if (n <= 0) break;
            wg::Result r = engine.decapsulate(nullptr, 0, std::span(datagram).first(n), out);
            // A result other than done or error may leave more output queued, so the engine is
            // asked again, with an empty datagram, until it answers done.
            bool flush = r.kind != wg::ResultKind::done && r.kind != wg::ResultKind::error;
            for (;;) {
                if (r.kind == wg::ResultKind::write_to_tunnel_v4)
                    on_packet(Bytes(r.packet.begin(), r.packet.end()));
                send_result(r);
                if (!flush) break;
                r = engine.decapsulate(nullptr, 0, {}, out);
                if (r.kind == wg::ResultKind::done) break;
            }
        }
        // The timers run once per pass, after receiving, and their result is sent like any other.
        send_result(engine.update_timers(out));
    }

    std::vector<uint8_t> sent_types;
};

// Assumes a 20-byte IP header: byte 9 is the protocol (1, ICMP), 12 to 19 the addresses, 20 the
// ICMP type.
bool is_icmp(const Bytes& p, uint8_t type, const char* src, const char* dst) {
    in_addr s{}, d{};
    inet_pton(AF_INET, src, &s);
    inet_pton(AF_INET, dst, &d);
    return p.size() >= 28 && p[9] == 1 && std::memcmp(&p[12], &s, 4) == 0 &&
           std::memcmp(&p[16], &d, 4) == 0 && p[20] == type;
}

// With no session yet, encapsulating the ping sends an initiation instead, so the first and only
// datagram sent here must be type 1.
TEST_F(Interop, our_engine_initiates_and_pings_the_server) {
    const wg::Key psk = random_key();
    configure_server(" preshared-key " + write_key("psk", psk));
    auto engine = make_engine(psk);
    Bytes out(65535);
    const Bytes payload(56, 0xA5);
    send_result(engine->encapsulate(icmp_echo(8, our_tunnel_ip, server_tunnel_ip, 0x4C4B, 1, payload), out));
    ASSERT_EQ(sent_types.size(), 1u);
    EXPECT_EQ(sent_types[0], 1);

    bool replied = false;
    const auto deadline = Clock::now() + 30s;
    while (!replied && Clock::now() < deadline) {
        pass(*engine, [&](const Bytes& p) {
            // The reply must carry our identifier 0x4C4B, be 84 bytes long and echo the payload;
            // the sequence is not checked.
            if (is_icmp(p, 0, server_tunnel_ip, our_tunnel_ip) && p[24] == 0x4C && p[25] == 0x4B &&
                p.size() == 84 && Bytes(p.begin() + 28, p.end()) == payload) {
                replied = true;
            }
        });
    }
    EXPECT_TRUE(replied) << "no echo reply through the tunnel";
    // A value here means the engine completed a handshake.
    EXPECT_TRUE(engine->time_since_last_handshake());
}

TEST_F(Interop, server_initiates_and_our_engine_answers) {
    // Giving wg our endpoint lets the server send first; the ping below makes it initiate.
    configure_server(" endpoint " + std::string(client_addr) + ":" + std::to_string(our_port));
    auto engine = make_engine(std::nullopt);
    // The ping runs beside the loop, waits up to 20 s for its reply, and its exit status is
    // checked at the end.
    const auto ping = spawn({"ip", "netns", "exec", srv_ns, "ping", "-c", "1", "-W", "20", our_tunnel_ip});

    Bytes out(65535);
    int ping_status = -1;
    bool answered = false;
    const auto deadline = Clock::now() + 30s;
    while (ping_status < 0 && Clock::now() < deadline) {
        pass(*engine, [&](const Bytes& p) {
            if (!is_icmp(p, 8, server_tunnel_ip, our_tunnel_ip)) return;
            // The reply copies the request's identifier, sequence and data, as ping requires to
            // count it.
            const uint16_t id = static_cast<uint16_t>(p[24] << 8 | p[25]);
            const uint16_t seq = static_cast<uint16_t>(p[26] << 8 | p[27]);
            send_result(engine->encapsulate(
                icmp_echo(0, our_tunnel_ip, server_tunnel_ip, id, seq, Bytes(p.begin() + 28, p.end())), out));
            answered = true;
        });
        // wait(0ms) polls without blocking and holds a status once the ping has exited.
        if (const auto status = ping->wait(0ms)) ping_status = *status;
    }
    ASSERT_FALSE(sent_types.empty());
    // Since the server initiated, our engine answers before it sends anything else.
    EXPECT_EQ(sent_types[0], 2) << "our first datagram must be the handshake response";
    EXPECT_TRUE(answered);
    EXPECT_TRUE(WIFEXITED(ping_status) && WEXITSTATUS(ping_status) == 0)
        << "ping in the server namespace failed";
    EXPECT_TRUE(engine->time_since_last_handshake());
}

}  // namespace
