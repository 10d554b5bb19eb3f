// Leaks counted with real packets where they would leave the machine: nft counters on the router's
// side of the client's physical link (the lab's isp namespace, interface isp0). Every scenario
// first shows that the same traffic is counted without the tunnel, so a zero means "blocked".
// Flows opened before the tunnel are held to its filters with every packet, also beside a
// firewall of the machine's own that lets established flows out.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "e2e/e2e_fixture.h"
#include "lk/unique_fd.h"
#include "support/icmpv6_message.h"
#include "support/network_namespace.h"

using namespace e2e;

namespace {

constexpr const char* v6_client = "fd00:e2e::2";
constexpr const char* v6_router = "fd00:e2e::1";
constexpr const char* lan_host = "192.168.77.1";
// A datagram to the endpoint of this exact UDP length marks the end of a burst of traffic: once the
// router counted it, it has seen everything the client sent before.
constexpr int marker_udp_length = 1111;

// Ports of the flows opened before a connect: TCP and UDP to the LAN (the router, on the client's
// own subnet), TCP to the VPN server's address beside its endpoint, TCP to the inside host, IPv6.
constexpr uint16_t lan_tcp_port = 7101, lan_udp_port = 7102, server_tcp_port = 7103, inside_tcp_port = 7104,
                   v6_udp_port = 7105;

struct Counters {
    uint64_t dns = 0, v6 = 0, other = 0, endpoint = 0, lan = 0, marker = 0;
    // Per flow: the LAN's TCP and UDP, the server's other port, DNS over TCP, the inside host's TCP
    // (only the tunnel should carry it), and neighbour solicitations.
    uint64_t lan_tcp = 0, lan_udp = 0, server_tcp = 0, dns_tcp = 0, inside_tcp = 0, nd = 0;
};

// A DNS query for NAME (type A); over TCP it carries its length first.
std::string dns_query(const std::string& name, bool tcp) {
    std::string q("\x4c\x4b\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 12);
    size_t start = 0;
    while (start < name.size()) {
        const size_t dot = std::min(name.find('.', start), name.size());
        q += static_cast<char>(dot - start);
        q += name.substr(start, dot - start);
        start = dot + 1;
    }
    q += std::string("\x00\x00\x01\x00\x01", 5);
    if (!tcp) return q;
    return std::string{static_cast<char>(q.size() >> 8), static_cast<char>(q.size() & 0xff)} + q;
}

// A flow from the client namespace that has carried a message each way, so that conntrack knows
// it as established. The far end is a listener of the test's own in SERVER_NS, or a server that
// answers what it is sent (QUESTION, as DNS does).
class OpenFlow {
public:
    OpenFlow(const std::string& client_ns, const std::string& server_ns, const std::string& ip, uint16_t port,
             int type, std::string question = {})
        : type_(type), question_(question.empty() ? std::string("q") : std::move(question)) {
        const auto there = socket_address(ip, port);
        const int family = there.storage.ss_family;
        if (!server_ns.empty()) {
            listener_ = socket_in(server_ns, family, type);
            const int on = 1;
            setsockopt(listener_.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
            if (bind(listener_.get(), there.get(), there.length) != 0) return;
            if (type == SOCK_STREAM && listen(listener_.get(), 4) != 0) return;
        }
        client_ = socket_in(client_ns, family, type);
        const int on = 1;
        if (type == SOCK_STREAM) setsockopt(client_.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        if (connect(client_.get(), there.get(), there.length) != 0) return;
        if (listener_ && type == SOCK_STREAM) {
            if (!readable(listener_.get())) return;
            server_ = lk::UniqueFd(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        }
        open_ = exchange();
    }
    bool open() const { return open_; }
    // Sends COUNT messages without waiting; what becomes of them is counted on the link.
    void send(int count) {
        for (int i = 0; i < count; ++i)
            (void)::send(client_.get(), question_.data(), question_.size(), MSG_DONTWAIT);
    }

private:
    bool exchange() {
        if (::send(client_.get(), question_.data(), question_.size(), 0) < 0) return false;
        char buf[512];
        if (listener_) {
            const int far = type_ == SOCK_STREAM ? server_.get() : listener_.get();
            sockaddr_storage from{};
            socklen_t from_len = sizeof from;
            if (!readable(far) ||
                recvfrom(far, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &from_len) <= 0)
                return false;
            if (sendto(far, "a", 1, 0, type_ == SOCK_STREAM ? nullptr : reinterpret_cast<sockaddr*>(&from),
                       type_ == SOCK_STREAM ? 0 : from_len) != 1)
                return false;
        }
        return readable(client_.get()) && recv(client_.get(), buf, sizeof buf, 0) > 0;
    }

    int type_;
    std::string question_;
    lk::UniqueFd listener_, server_, client_;
    bool open_ = false;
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
        const std::string to_endpoint = "ip daddr " + lab.endpoint_ip + " udp dport " + lab.endpoint_port;
        const auto tcp_to = [](int port) { return "iifname \"isp0\" tcp dport " + std::to_string(port); };
        const auto nft = add_router_counters(
            lab, table_,
            {
                {.match =
                     "iifname \"isp0\" " + to_endpoint + " udp length " + std::to_string(marker_udp_length),
                 .counter = "marker"},
                {.match = "iifname \"isp0\" " + to_endpoint, .counter = "endpoint", .accept = true},
                {.match = tcp_to(lan_tcp_port), .counter = "lan_tcp"},
                {.match = "iifname \"isp0\" udp dport " + std::to_string(lan_udp_port), .counter = "lan_udp"},
                {.match = tcp_to(server_tcp_port), .counter = "server_tcp"},
                {.match = tcp_to(inside_tcp_port), .counter = "inside_tcp"},
                {.match = tcp_to(53), .counter = "dns_tcp"},
                {.match = R"(iifname "isp0" icmpv6 type nd-neighbor-solicit)", .counter = "nd"},
                {.match = R"(iifname "isp0" meta l4proto { tcp, udp } th dport 53)", .counter = "dns"},
                {.match = R"(iifname "isp0" meta nfproto ipv6 meta l4proto { tcp, udp })", .counter = "v6"},
                {.match = R"(iifname "isp0" icmpv6 type echo-request)", .counter = "v6"},
                {.match = std::string(R"(iifname "isp0" ip daddr )") + lan_host, .counter = "lan"},
                {.match = R"(iifname "isp0" meta nfproto ipv4)", .counter = "other"},
            },
            std::string(R"(  chain lan_only_from_the_link {
    type filter hook prerouting priority -290; policy accept;
    iifname "isp1" ip daddr )") +
                lan_host + R"( drop
  }
)");
        ASSERT_EQ(nft.status, 0) << nft.out;
        RoadTest::SetUp();
    }
    void TearDown() override {
        if (table_.empty()) return;
        resume_server();
        if (!machine_table_.empty()) in_ns(lab_.ns_cli, "nft delete table inet " + machine_table_);
        RoadTest::TearDown();
        in_ns(lab_.ns_isp, "nft delete table inet " + table_ + "; ip -6 addr del " + std::string(v6_router) +
                               "/64 dev isp0; ip addr del " + lan_host + "/32 dev lo");
        in_ns(lab_.ns_cli, "ip -6 addr del " + std::string(v6_client) + "/64 dev " + lab_.phys_if);
    }

    void reset() { in_ns(lab_.ns_isp, "nft reset counters table inet " + table_ + " >/dev/null"); }
    Counters read() {
        auto packets = router_counters(lab_, table_);
        return Counters{.dns = packets["dns"],
                        .v6 = packets["v6"],
                        .other = packets["other"],
                        .endpoint = packets["endpoint"],
                        .lan = packets["lan"],
                        .marker = packets["marker"],
                        .lan_tcp = packets["lan_tcp"],
                        .lan_udp = packets["lan_udp"],
                        .server_tcp = packets["server_tcp"],
                        .dns_tcp = packets["dns_tcp"],
                        .inside_tcp = packets["inside_tcp"],
                        .nd = packets["nd"]};
    }
    Counters settle() {
        if (!end_of_burst(lab_, table_, "marker", marker_udp_length))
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

    // The machine's own firewall, as ufw, firewalld and docker keep one: it tracks connections and
    // lets established ones out. Its second chain runs after ours and counts the IPv6 packets that
    // went into a link without a link layer (the tunnel): only what our filters let pass.
    void add_machine_firewall() {
        machine_table_ = lab_.prefix + "machine";
        const auto nft = in_ns(lab_.ns_cli, "nft -f - <<'EOF'\ntable inet " + machine_table_ + R"( {
  counter tunnel_v6 {}
  chain out {
    type filter hook output priority filter; policy accept;
    ct state established,related accept
  }
  chain after_ours {
    type filter hook output priority 100; policy accept;
    meta oiftype 65534 meta nfproto ipv6 counter name "tunnel_v6"
  }
}
EOF)");
        ASSERT_EQ(nft.status, 0) << nft.out;
    }
    uint64_t tunnel_v6() {
        const auto r = in_ns(lab_.ns_cli, "nft -j list counter inet " + machine_table_ + " tunnel_v6");
        const json j = json::parse(r.out, nullptr, false);
        if (!j.is_object()) return 0;
        for (const auto& item : j["nftables"])
            if (item.contains("counter")) return item["counter"].value("packets", uint64_t{0});
        return 0;
    }
    std::string tunnel_link() {
        std::string dev = in_ns(lab_.ns_cli, "ip -o route show 0.0.0.0/1 | awk '{print $3}'").out;
        while (!dev.empty() && dev.back() == '\n') dev.pop_back();
        return dev;
    }

    std::string table_, machine_table_;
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

// Flows a user opened before a kill-switch connect, beside the machine's own firewall that lets
// established flows out: the LAN (on the client's own subnet, which no tunnel route covers), the
// VPN server's address on another port, the ISP's resolver over TCP and over UDP (a socket that
// kept asking, whoever's it is). With the tunnel up not one more of their packets leaves, and new
// flows of each kind are refused.
TEST_F(Leaks, kill_switch_holds_flows_opened_before_it_to_every_packet) {
    add_machine_firewall();
    const std::string query = dns_query(lab_.site_host, false);
    OpenFlow lan_tcp(lab_.ns_cli, lab_.ns_isp, lab_.gateway, lan_tcp_port, SOCK_STREAM);
    OpenFlow lan_udp(lab_.ns_cli, lab_.ns_isp, lab_.gateway, lan_udp_port, SOCK_DGRAM);
    OpenFlow server_tcp(lab_.ns_cli, lab_.ns_srv, lab_.endpoint_ip, server_tcp_port, SOCK_STREAM);
    // UDP first: the lab's resolver leaves a UDP question unanswered right after a TCP one.
    OpenFlow dns_udp(lab_.ns_cli, "", lab_.isp_dns, 53, SOCK_DGRAM, query);
    OpenFlow dns_tcp(lab_.ns_cli, "", lab_.isp_dns, 53, SOCK_STREAM, dns_query(lab_.site_host, true));
    ASSERT_TRUE(lan_tcp.open() && lan_udp.open() && server_tcp.open());
    ASSERT_TRUE(dns_tcp.open() && dns_udp.open()) << "the ISP's resolver answers";

    Bridge bridge(inst_);
    const json up = connect(bridge, 1, /*kill_switch=*/true);
    ASSERT_TRUE(healthy(up)) << up.dump() << "\n" << service_->log();
    reset();
    lan_tcp.send(40);
    lan_udp.send(40);
    server_tcp.send(20);
    dns_tcp.send(20);
    dns_udp.send(10);
    // New flows of each kind are refused at once.
    const std::string refused = "printf x > /dev/tcp/";
    EXPECT_NE(in_ns(lab_.ns_cli,
                    "timeout 5 bash -c " + quote(refused + lab_.gateway + "/" + std::to_string(lan_tcp_port)))
                  .status,
              0);
    EXPECT_NE(in_ns(lab_.ns_cli, "timeout 5 bash -c " + quote(refused + lab_.endpoint_ip + "/" +
                                                              std::to_string(server_tcp_port)))
                  .status,
              0);
    EXPECT_NE(in_ns(lab_.ns_cli, "dig +tcp +time=1 +tries=1 @" + lab_.isp_dns + " " + lab_.site_host).status,
              0);
    const Counters c = settle();
    std::printf(
        "open flows, kill switch: lan tcp=%llu lan udp=%llu server tcp=%llu dns tcp=%llu dns=%llu "
        "other=%llu\n",
        static_cast<unsigned long long>(c.lan_tcp), static_cast<unsigned long long>(c.lan_udp),
        static_cast<unsigned long long>(c.server_tcp), static_cast<unsigned long long>(c.dns_tcp),
        static_cast<unsigned long long>(c.dns), static_cast<unsigned long long>(c.other));
    EXPECT_EQ(c.lan_tcp + c.lan_udp + c.server_tcp + c.dns + c.other, 0u);
    EXPECT_EQ(phase(bridge.ask(3, "disconnect")), "disconnected");
}

// Without the kill switch the same holds for DNS outside the tunnel and for IPv6: a DNS flow over
// TCP or UDP and an IPv6 flow opened before the connect carry nothing more while it lasts.
TEST_F(Leaks, dns_and_ipv6_flows_opened_before_the_tunnel_carry_nothing_more) {
    add_machine_firewall();
    OpenFlow dns_udp(lab_.ns_cli, "", lab_.isp_dns, 53, SOCK_DGRAM, dns_query(lab_.site_host, false));
    OpenFlow dns_tcp(lab_.ns_cli, "", lab_.isp_dns, 53, SOCK_STREAM, dns_query(lab_.site_host, true));
    OpenFlow v6_udp(lab_.ns_cli, lab_.ns_isp, v6_router, v6_udp_port, SOCK_DGRAM);
    ASSERT_TRUE(dns_tcp.open() && dns_udp.open()) << "the ISP's resolver answers";
    ASSERT_TRUE(v6_udp.open());

    Bridge bridge(inst_);
    const json up = connect(bridge, 1);
    ASSERT_TRUE(healthy(up)) << up.dump() << "\n" << service_->log();
    reset();
    dns_tcp.send(20);
    dns_udp.send(10);
    v6_udp.send(20);
    const Counters c = settle();
    std::printf("open flows, dns protection: dns tcp=%llu dns=%llu ipv6=%llu\n",
                static_cast<unsigned long long>(c.dns_tcp), static_cast<unsigned long long>(c.dns),
                static_cast<unsigned long long>(c.v6));
    EXPECT_EQ(c.dns + c.v6, 0u);
    EXPECT_EQ(phase(bridge.ask(3, "disconnect")), "disconnected");
}

// A lease brings a more specific route over the physical link (a DHCP classless static route) for
// addresses the user reaches through the tunnel. With the kill switch on, what it would carry out
// is dropped: the running stream to the inside host sends nothing in the clear.
TEST_F(Leaks, kill_switch_drops_what_a_foreign_route_would_carry_outside_the_tunnel) {
    Bridge bridge(inst_);
    const json up = connect(bridge, 1, /*kill_switch=*/true);
    ASSERT_TRUE(healthy(up)) << up.dump() << "\n" << service_->log();
    OpenFlow stream(lab_.ns_cli, lab_.ns_srv, lab_.inside_host, inside_tcp_port, SOCK_STREAM);
    ASSERT_TRUE(stream.open()) << "the stream runs through the tunnel";

    const std::string route = "10.77.0.0/16 via " + lab_.gateway + " dev " + lab_.phys_if + " proto dhcp";
    ASSERT_EQ(in_ns(lab_.ns_cli, "ip route add " + route).status, 0);
    reset();
    stream.send(10);
    in_ns(lab_.ns_cli, "curl -sS --max-time 1 http://" + lab_.inside_host + "/");
    const Counters c = settle();
    in_ns(lab_.ns_cli, "ip route del " + route);
    std::printf("foreign route, kill switch: inside tcp=%llu other=%llu\n",
                static_cast<unsigned long long>(c.inside_tcp), static_cast<unsigned long long>(c.other));
    EXPECT_EQ(c.inside_tcp + c.other, 0u);
    EXPECT_EQ(phase(bridge.ask(3, "disconnect")), "disconnected");
}

// IPv6 stays out of the tunnel entirely, also what conntrack does not track (router
// solicitations from the tunnel's link-local address), while the physical link's own neighbour
// discovery still goes out, in both modes.
TEST_F(Leaks, no_ipv6_enters_the_tunnel_and_the_uplinks_neighbour_discovery_goes_on) {
    add_machine_firewall();
    const lk::UniqueFd netns = namespace_fd(lab_.ns_cli);
    for (const bool kill_switch : {false, true}) {
        SCOPED_TRACE(kill_switch ? "kill switch" : "dns protection");
        Bridge bridge(inst_);
        const json up = connect(bridge, 1, kill_switch);
        ASSERT_TRUE(healthy(up)) << up.dump() << "\n" << service_->log();
        const std::string tunnel = tunnel_link();
        ASSERT_FALSE(tunnel.empty());
        reset();
        const uint64_t before = tunnel_v6();
        int into_tunnel = -1, solicitation = -1, advertisement = -1;
        test_support::in_namespace(netns.get(), [&] {
            into_tunnel = test_support::send_icmpv6(133, tunnel, "ff02::2", 255);  // router solicitation
            solicitation = test_support::send_icmpv6(135, lab_.phys_if, v6_router, 255);
            advertisement = test_support::send_icmpv6(136, lab_.phys_if, v6_router, 255);
        });
        const Counters c = settle();
        const uint64_t entered = tunnel_v6() - before;
        std::printf("ipv6 %s: into the tunnel=%llu neighbour solicitations on the link=%llu\n",
                    kill_switch ? "kill switch" : "dns protection", static_cast<unsigned long long>(entered),
                    static_cast<unsigned long long>(c.nd));
        EXPECT_NE(into_tunnel, 0);
        EXPECT_EQ(entered, 0u);
        EXPECT_EQ(solicitation, 0);
        EXPECT_EQ(advertisement, 0);
        EXPECT_GT(c.nd, 0u) << "the uplink's neighbour discovery left";
        EXPECT_EQ(c.v6, 0u);
        EXPECT_EQ(phase(bridge.ask(3, "disconnect")), "disconnected");
    }
}
