// Leaks counted with real packets where they would leave the machine: nft counters on the router's
// side of the client's physical link (the lab's isp namespace, interface isp0). Every scenario
// first shows that the same traffic is counted without the tunnel, so a zero means "blocked".
#include "e2e/e2e_fixture.h"

using namespace e2e;

namespace {

constexpr const char* v6_client = "fd00:e2e::2";
constexpr const char* v6_router = "fd00:e2e::1";
constexpr const char* lan_host = "192.168.77.1";
// A datagram to the endpoint of this exact UDP length marks the end of a burst of traffic: once the
// router counted it, it has seen everything the client sent before.
constexpr int marker_udp_length = 1111;

struct Counters {
    uint64_t dns = 0, v6 = 0, other = 0, endpoint = 0, lan = 0, marker = 0;
};

class Leaks : public RoadTest {
protected:
    void SetUp() override {
        if (const auto why = lab_unavailable(); !why.empty()) GTEST_SKIP() << why;
        const Lab lab = *current_lab();
        table_ = lab.prefix + "leak";
        // An IPv6 link to the router and a LAN host that only the physical link reaches: the router
        // drops what comes for it from the server's side (the tunnel's way out).
        ASSERT_EQ(in_ns(lab.ns_cli,
                        std::string("ip -6 addr add ") + v6_client + "/64 dev " + lab.phys_if + " nodad")
                      .status,
                  0);
        ASSERT_EQ(in_ns(lab.ns_isp, std::string("ip -6 addr add ") + v6_router + "/64 dev isp0 nodad && " +
                                        "ip addr add " + lan_host + "/32 dev lo")
                      .status,
                  0);
        const std::string rules = "table inet " + table_ + R"( {
  counter dns {}
  counter v6 {}
  counter other {}
  counter endpoint {}
  counter lan {}
  counter marker {}
  chain from_client {
    type filter hook prerouting priority -300; policy accept;
    iifname "isp0" ip daddr )" + lab.endpoint_ip +
                                  " udp dport " + lab.endpoint_port + " udp length " +
                                  std::to_string(marker_udp_length) + R"( counter name "marker"
    iifname "isp0" ip daddr )" + lab.endpoint_ip +
                                  " udp dport " + lab.endpoint_port +
                                  R"( counter name "endpoint" accept
    iifname "isp0" meta l4proto { tcp, udp } th dport 53 counter name "dns"
    iifname "isp0" meta nfproto ipv6 meta l4proto { tcp, udp } counter name "v6"
    iifname "isp0" icmpv6 type echo-request counter name "v6"
    iifname "isp0" ip daddr )" + lan_host +
                                  R"( counter name "lan"
    iifname "isp0" meta nfproto ipv4 counter name "other"
  }
  chain lan_only_from_the_link {
    type filter hook prerouting priority -290; policy accept;
    iifname "isp1" ip daddr )" + lan_host +
                                  R"( drop
  }
})";
        const auto nft = in_ns(lab.ns_isp, "nft -f - <<'EOF'\n" + rules + "\nEOF");
        ASSERT_EQ(nft.status, 0) << nft.out;
        RoadTest::SetUp();
    }
    void TearDown() override {
        if (table_.empty()) return;
        resume_server();
        RoadTest::TearDown();
        in_ns(lab_.ns_isp, "nft delete table inet " + table_ + "; ip -6 addr del " + std::string(v6_router) +
                               "/64 dev isp0; ip addr del " + lan_host + "/32 dev lo");
        in_ns(lab_.ns_cli, "ip -6 addr del " + std::string(v6_client) + "/64 dev " + lab_.phys_if);
    }

    void reset() { in_ns(lab_.ns_isp, "nft reset counters table inet " + table_ + " >/dev/null"); }
    Counters read() {
        const auto r = in_ns(lab_.ns_isp, "nft -j list counters table inet " + table_);
        Counters c;
        const json j = json::parse(r.out, nullptr, false);
        if (!j.is_object()) return c;
        for (const auto& item : j["nftables"]) {
            if (!item.contains("counter")) continue;
            const auto& k = item["counter"];
            const uint64_t n = k.value("packets", uint64_t{0});
            const std::string name = k.value("name", "");
            if (name == "dns") c.dns = n;
            if (name == "v6") c.v6 = n;
            if (name == "other") c.other = n;
            if (name == "endpoint") c.endpoint = n;
            if (name == "lan") c.lan = n;
            if (name == "marker") c.marker = n;
        }
        return c;
    }
    // Sends the marker datagram until the router has counted it.
    Counters settle() {
        for (int i = 0; i < 50; ++i) {
            in_ns(lab_.ns_cli, "printf '%" + std::to_string(marker_udp_length - 8) + "s' x > /dev/udp/" +
                                   lab_.endpoint_ip + "/" + lab_.endpoint_port);
            const Counters c = read();
            if (c.marker > 0) return c;
        }
        ADD_FAILURE() << "the router never counted the marker datagram";
        return read();
    }

    // DNS to the ISP's resolver (UDP and TCP) and IPv6 of every kind.
    void dns_and_ipv6_traffic() {
        in_ns(lab_.ns_cli, "dig +time=1 +tries=1 @" + lab_.isp_dns + " " + lab_.site_host +
                               "; dig +tcp +time=1 "
                               "+tries=1 @" +
                               lab_.isp_dns + " " + lab_.site_host + "; ping -6 -c 1 -W 1 " + v6_router +
                               "; dig +time=1 +tries=1 @" + v6_router + " " + lab_.site_host +
                               "; curl -sS --max-time 1 http://[" + v6_router + "]/");
    }
    // Anything but the tunnel: the router, the endpoint's address on other ports, the inside host.
    void other_traffic() {
        in_ns(lab_.ns_cli, "ping -c 1 -W 1 " + lab_.gateway + "; curl -sS --max-time 1 http://" +
                               lab_.gateway + "/; curl -sS --max-time 1 http://" + lab_.endpoint_ip +
                               "/; ping -c 1 -W 1 " + lab_.endpoint_ip + "; printf x > /dev/udp/" +
                               lab_.endpoint_ip + "/51821");
    }
    bool lan_reachable() { return in_ns(lab_.ns_cli, std::string("ping -c 1 -W 2 ") + lan_host).status == 0; }

    std::string table_;
};

void print(const char* scenario, const Counters& c, uint64_t leaked) {
    std::printf("leaks %-32s dns=%llu ipv6=%llu other=%llu endpoint=%llu lan=%llu -> packets leaked = %llu\n",
                scenario, static_cast<unsigned long long>(c.dns), static_cast<unsigned long long>(c.v6),
                static_cast<unsigned long long>(c.other), static_cast<unsigned long long>(c.endpoint),
                static_cast<unsigned long long>(c.lan), static_cast<unsigned long long>(leaked));
}

}  // namespace

TEST_F(Leaks, connected_no_dns_outside_the_tunnel_and_no_ipv6) {
    reset();
    dns_and_ipv6_traffic();
    const Counters open = settle();
    EXPECT_GT(open.dns, 0u);
    EXPECT_GT(open.v6, 0u);

    Bridge bridge(inst_);
    const json up = connect(bridge, 1);
    ASSERT_TRUE(healthy(up)) << up.dump() << "\n" << service_->log();
    reset();
    dns_and_ipv6_traffic();
    // Names still resolve, through the tunnel's DNS.
    EXPECT_EQ(in_ns(lab_.ns_cli, "dig +short +time=2 +tries=2 " + lab_.site_host).out,
              lab_.inside_host + "\n");
    const Counters c = settle();
    print("connected (dns, ipv6)", c, c.dns + c.v6);
    EXPECT_EQ(c.dns, 0u);
    EXPECT_EQ(c.v6, 0u);
    EXPECT_EQ(phase(bridge.ask(3, "disconnect")), "disconnected");
}

TEST_F(Leaks, kill_switch_with_the_server_stopped_lets_only_endpoint_datagrams_out) {
    reset();
    other_traffic();
    EXPECT_GT(settle().other, 0u);

    Bridge bridge(inst_);
    const json up = connect(bridge, 1, /*kill_switch=*/true);
    ASSERT_TRUE(healthy(up)) << up.dump() << "\n" << service_->log();
    pause_server();
    reset();
    other_traffic();
    dns_and_ipv6_traffic();
    in_ns(lab_.ns_cli, "ping -c 2 -W 1 " + lab_.inside_host + "; curl -sS --max-time 2 " + lab_.site_url);
    const Counters c = settle();
    print("kill switch, server stopped", c, c.dns + c.v6 + c.other + c.lan);
    EXPECT_EQ(c.dns + c.v6 + c.other + c.lan, 0u);
    EXPECT_GT(c.endpoint, c.marker) << "the tunnel's own datagrams to the endpoint";
    resume_server();
    EXPECT_EQ(phase(bridge.ask(3, "disconnect")), "disconnected");
}

TEST_F(Leaks, lan_access_without_kill_switch_reaches_the_lan) {
    PublicSite site(lab_, inst_.data + "/..");
    ASSERT_TRUE(site.ready()) << site.error();

    Bridge bridge(inst_);
    const json key = bridge.ask(1, "public_key");
    ASSERT_TRUE(key.value("ok", false)) << key.dump();
    ASSERT_TRUE(add_server_peer(lab_, key["result"].value("public_key", "")));
    json config = peer_config(lab_, /*kill_switch=*/false, /*allow_lan=*/true);
    config["dns"] = {site.resolver};
    const json up = bridge.ask(2, "connect", config);
    ASSERT_TRUE(healthy(up)) << up.dump() << "\n" << service_->log();
    reset();
    EXPECT_TRUE(lan_reachable());
    // The rest goes through the tunnel: the site, named by the tunnel's resolver.
    const auto fetch =
        in_cli_ca(lab_, "curl -sS -o /dev/null -w '%{http_code}' --max-time 10 " + quote(lab_.site_url));
    EXPECT_EQ(fetch.out, "200") << fetch.out;
    Counters c = settle();
    print("lan access on", c, 0);
    EXPECT_GT(c.lan, 0u) << "the LAN host was reached over the physical link";
    EXPECT_EQ(phase(bridge.ask(3, "disconnect")), "disconnected");

    // Without LAN access the same host is behind the tunnel, where the router does not let it through.
    config["allow_lan"] = false;
    const json full = bridge.ask(4, "connect", config);
    ASSERT_TRUE(healthy(full)) << full.dump();
    reset();
    EXPECT_FALSE(lan_reachable());
    c = settle();
    print("lan access off", c, c.lan);
    EXPECT_EQ(c.lan, 0u);
    EXPECT_EQ(phase(bridge.ask(5, "disconnect")), "disconnected");
}
