#pragma once
// The tunnel against the shared lab's wireguard-go server, for test programs that run inside the
// lab's client namespace (`tests/lab/lab.sh run tests/lab/lab.sh cli <program>`).
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <sstream>
#include <string>

#include "lkwg/tunnel.h"
#include "support/child_process.h"

namespace lkwg::lab {

using test_support::succeeds;

inline std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr ? v : "";
}

// A command's output without its trailing white space.
inline std::string output(const std::string& cmd) {
    std::string out = test_support::sh_out(cmd);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

// CMD in the lab's server namespace.
inline std::string srv(const std::string& cmd) {
    return "ip netns exec " + env("LAB_NS_SRV") + " " + cmd;
}

inline uint64_t unix_now() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

struct Values {
    uint64_t rx_bytes, tx_bytes, last_handshake_sec;
};
inline Values counters(TunnelHandle& h) {
    std::lock_guard lock(h.counters->mutex);
    return {h.counters->rx_bytes, h.counters->tx_bytes, h.counters->last_handshake_sec};
}

// The lab's client key as a server peer with no session and no endpoint.
inline void fresh_server_peer() {
    const std::string peer = env("LAB_CLIENT_PUBLIC_KEY");
    ASSERT_TRUE(succeeds(srv("wg set " + env("LAB_WG_SERVER_IF") + " peer " + peer + " remove")));
    ASSERT_TRUE(succeeds(srv("wg set " + env("LAB_WG_SERVER_IF") + " peer " + peer + " allowed-ips " +
                             env("LAB_CLIENT_ADDR") + "/32")));
}

// Our tunnel with the lab's client key, its whole IPv4 traffic routed into it.
inline lk::Expected<TunnelHandle, std::string> start_lab_tunnel(bool keepalive) {
    std::string text = "private_key=" + env("LAB_CLIENT_PRIVATE_KEY") +
                       "\npublic_key=" + env("LAB_SERVER_PUBLIC_KEY") + "\nendpoint=" + env("LAB_ENDPOINT") +
                       "\n";
    if (keepalive) text += "persistent_keepalive_interval=25\n";
    auto cfg = parse_config(text);
    EXPECT_TRUE(cfg) << cfg.error();
    cfg->allowed_ips = {*parse_allowed_ip("0.0.0.0/0")};
    cfg->mtu = 1420;
    auto h = start_tunnel(LKTUN_PATH, "Larkspire", env("LAB_CLIENT_ADDR"), std::move(*cfg));
    if (h) {
        EXPECT_TRUE(succeeds("ip link set dev Larkspire mtu 1420"));
        EXPECT_TRUE(succeeds("ip route replace " + env("LAB_ENDPOINT_IP") + "/32 via " + env("LAB_GATEWAY") +
                             " dev " + env("LAB_PHYS_IF")));
        EXPECT_TRUE(succeeds("ip route replace 0.0.0.0/1 dev Larkspire"));
        EXPECT_TRUE(succeeds("ip route replace 128.0.0.0/1 dev Larkspire"));
    }
    return h;
}

// The kernel greets a link that comes up with IPv6 router solicitations and MLD reports; through the
// tunnel they would start a handshake from our side. Off for links made while this lives (this
// namespace only), so that our side stays silent until the server speaks.
struct NoIpv6OnNewLinks {
    std::string before = output("sysctl -n net.ipv6.conf.default.disable_ipv6");
    NoIpv6OnNewLinks() { EXPECT_TRUE(succeeds("sysctl -qw net.ipv6.conf.default.disable_ipv6=1")); }
    ~NoIpv6OnNewLinks() {
        if (!before.empty()) succeeds("sysctl -qw net.ipv6.conf.default.disable_ipv6=" + before);
    }
};

// The local address of our tunnel's UDP socket (the one connected to the endpoint).
inline std::string tunnel_socket_address() {
    const std::string endpoint = env("LAB_ENDPOINT");
    std::istringstream words(output("ss -Hun dst " + endpoint));
    std::string word;
    while (words >> word)
        if (word.find(':') != std::string::npos && word != endpoint) return word;
    return "";
}

}  // namespace lkwg::lab
