// How long the tunnel takes to carry traffic again after an ordinary restart of the server, which
// comes back with the peer but with no endpoint, so that only the client can start the new
// session. Before the restart the handshakes crossed: the client's own initiation went unanswered
// while the server's was answered and confirmed by its data. Our tunnel and a wireguard-go client
// go through the same sequence in the same lab, one after the other, and both figures are printed.
// Runs inside the lab's client namespace (ctest does that).
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "lab_tunnel.h"

namespace lkwg {
namespace {
using namespace lab;
using namespace std::chrono_literals;

// The no-answer rule starts a handshake 15 s after the first unanswered packet; the rest is margin
// for a loaded machine.
constexpr double traffic_back_limit_sec = 20;
constexpr int traffic_wait_sec = 60;

std::string isp(const std::string& cmd) {
    return "ip netns exec " + env("LAB_NS_ISP") + " " + cmd;
}

std::string lab_sh(const std::string& args) {
    return std::string(LAB_SH) + " " + args;
}

// Waits until CONDITION holds, looking every 50 ms, for at most LIMIT.
template <typename Condition>
bool wait_until(Condition condition, std::chrono::seconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

class Recovery : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root";
        if (env("LAB_NS_SRV").empty()) GTEST_SKIP() << "not inside the lab (run through tests/lab/lab.sh)";
        fresh_server_peer();
        table_ = env("LAB_PREFIX") + "cross";
        const std::string t = "inet " + table_;
        ASSERT_TRUE(succeeds(isp("nft 'add table " + t + "; add counter " + t + " initiations; add chain " +
                                 t + " forward { type filter hook forward priority 0; policy accept; }'")));
    }
    void TearDown() override {
        if (!table_.empty()) succeeds(isp("nft delete table inet " + table_));
    }

    // What the client sends to the endpoint as a handshake initiation (UDP length 8 + 148) is
    // dropped on the router while ON; everything else passes.
    void drop_client_initiations(bool on) {
        const std::string rule = "add rule inet " + table_ + " forward ip daddr " + env("LAB_ENDPOINT_IP") +
                                 " udp dport " + env("LAB_ENDPOINT_PORT") +
                                 " udp length 156 counter name initiations drop";
        ASSERT_TRUE(succeeds(isp("nft " + (on ? rule : "flush chain inet " + table_ + " forward"))));
    }
    uint64_t initiations_dropped() {
        const auto j = nlohmann::json::parse(
            output(isp("nft -j list counter inet " + table_ + " initiations")), nullptr, false);
        if (!j.is_object()) return 0;
        for (const auto& item : j["nftables"])
            if (item.contains("counter")) return item["counter"].value("packets", uint64_t{0});
        return 0;
    }

    // The crossing: the client has sent an initiation that is lost; the server, told where the
    // client is, sends traffic, so it initiates itself; the client answers and the server's data
    // confirms the session. Then the client's initiations pass again and the tunnel carries traffic.
    void cross(const std::string& client_socket) {
        ASSERT_TRUE(wait_until([&] { return initiations_dropped() > 0; })) << "the client never initiated";
        ASSERT_FALSE(client_socket.empty());
        ASSERT_TRUE(succeeds(srv("wg set " + env("LAB_WG_SERVER_IF") + " peer " +
                                 env("LAB_CLIENT_PUBLIC_KEY") + " endpoint " + client_socket)));
        ASSERT_TRUE(succeeds(srv("ping -n -c 3 -i 0.2 -W 2 " + env("LAB_CLIENT_ADDR"))));
        drop_client_initiations(false);
        ASSERT_TRUE(succeeds("ping -n -c 2 -i 0.2 -W 2 " + env("LAB_INSIDE_HOST")));
    }

    // Restarts the server; seconds until the inside host answers a ping again (one every 0.2 s),
    // nothing when it never does within the wait.
    std::optional<double> restart_and_time_traffic() {
        if (!succeeds(lab_sh("server-restart"))) {
            ADD_FAILURE() << "the server did not restart";
            return std::nullopt;
        }
        const auto restarted = std::chrono::steady_clock::now();
        if (!succeeds("ping -n -c 1 -i 0.2 -W 1 -w " + std::to_string(traffic_wait_sec) + " " +
                      env("LAB_INSIDE_HOST")))
            return std::nullopt;
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - restarted).count();
    }

    std::string table_;
};

std::string figure(const std::optional<double>& seconds) {
    if (!seconds) return "none in " + std::to_string(traffic_wait_sec) + " s";
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", *seconds);
    return text;
}

TEST_F(Recovery, traffic_is_back_soon_after_a_server_restart_that_follows_crossed_handshakes) {
    std::optional<double> ours, reference;
    {
        drop_client_initiations(true);
        // With a keepalive, as the service starts it: its first initiation leaves at once.
        auto h = start_lab_tunnel(true);
        ASSERT_TRUE(h) << h.error();
        cross(tunnel_socket_address());
        if (HasFatalFailure()) return;
        ours = restart_and_time_traffic();
        stop_tunnel(*h);
    }
    fresh_server_peer();
    {
        drop_client_initiations(true);
        ASSERT_TRUE(succeeds(lab_sh("client-wggo")));
        const std::string port = output("wg show " + env("LAB_WG_CLIENT_IF") + " listen-port");
        cross(output("ip -4 -o addr show dev " + env("LAB_PHYS_IF") + " | awk '{print $4}' | cut -d/ -f1") +
              ":" + port);
        if (!HasFatalFailure()) reference = restart_and_time_traffic();
        succeeds("kill $(cat " + env("LAB_DIR") + "/wgcli.pid)");
        wait_until([] { return !succeeds("ip link show " + env("LAB_WG_CLIENT_IF")); });
    }
    std::printf("RECOVERY after crossed handshakes and a server restart: ours %s, wireguard-go %s",
                figure(ours).c_str(), figure(reference).c_str());
    if (ours && reference) std::printf(", ratio %.2f", *ours / *reference);
    std::printf("\n");
    std::fflush(stdout);
    ASSERT_TRUE(ours.has_value()) << "our tunnel never carried traffic again";
    EXPECT_LE(*ours, traffic_back_limit_sec);
    EXPECT_TRUE(reference.has_value()) << "the wireguard-go client never carried traffic again";
}

}  // namespace
}  // namespace lkwg
