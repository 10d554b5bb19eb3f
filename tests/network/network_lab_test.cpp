// Real packets against the filters and the probes, in the client namespace of the shared lab
// (tests/lab/lab.sh) with a wireguard-go client as the tunnel. Run through lab_run.sh.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>

#include "platform/dns.h"
#include "platform/firewall.h"
#include "platform/netcfg.h"
#include "platform/route.h"
#include "service/timings.h"
#include "support/child_process.h"
#include "support/file_wait.h"
#include "support/nft_table.h"
#include "support/network_namespace.h"
#include "network/network.h"
#include "network/probes.h"
#include "base/socket_mark.h"
#include "firewall/filters.h"

namespace {
using test_support::sh_out;
using test_support::succeeds;

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

class NetworkLab : public ::testing::Test {
protected:
    void SetUp() override {
        if (env("LAB_PREFIX").empty()) GTEST_SKIP() << "runs inside the lab (tests/network/lab_run.sh)";
        links_ = platform::netcfg::make_linux_interface_config();
        auto t = links_->luid_from_name(env("LAB_WG_CLIENT_IF"));
        auto p = links_->luid_from_name(env("LAB_PHYS_IF"));
        ASSERT_TRUE(t && p) << "the lab's client tunnel and physical interface";
        tunnel_ = *t;
        physical_ = *p;
        firewall_ = platform::firewall::make_linux_filter_platform();
        endpoint_ = firewall::Endpoint{true, *platform::parse_ipv4(env("LAB_ENDPOINT_IP")),
                                  static_cast<uint16_t>(std::stoi(env("LAB_ENDPOINT_PORT")))};
    }
    void TearDown() override {
        if (firewall_) (void)firewall::remove_wfp(*firewall_);
    }
    void install(bool kill_switch) {
        auto r = firewall::install_wfp(
            *firewall_, {tunnel_, physical_, endpoint_, kill_switch, "/nonexistent/larkspire_desktop"});
        ASSERT_TRUE(r) << r.error().message;
        ASSERT_TRUE(firewall::verify_wfp(*firewall_, kill_switch, r->app_permit));
    }
    static bool ping(const std::string& to) { return succeeds("ping -c 1 -W 2 " + to); }
    // An answer line, not dig's own complaint that no server could be reached.
    static bool dig(const std::string& server) {
        return succeeds("dig +short +time=1 +tries=1 @" + server + " " + env("LAB_SITE_HOST") +
                        " | grep -qxE '[0-9.]+'");
    }
    static bool udp_send(const std::string& host, const std::string& port) {
        return succeeds("bash -c 'echo x > /dev/udp/" + host + "/" + port + "'");
    }
    static bool tcp_connect(const std::string& host, const std::string& port) {
        return succeeds("bash -c 'exec 3<>/dev/tcp/" + host + "/" + port + "'");
    }
    // Packets counted by the rule holding this key.
    static long counted(const char* key_suffix) {
        const std::string table = sh_out("nft list table inet larkspire");
        std::smatch m;
        const std::regex re(std::string("counter packets (\\d+) bytes \\d+ [^\\n]*0083427A41") + key_suffix +
                            "\\}");
        return std::regex_search(table, m, re) ? std::stol(m[1]) : -1;
    }

    std::unique_ptr<platform::netcfg::InterfaceConfig> links_;
    std::unique_ptr<platform::firewall::FilterPlatform> firewall_;
    uint64_t tunnel_ = 0, physical_ = 0;
    firewall::Endpoint endpoint_;
};

TEST_F(NetworkLab, kill_switch_lets_only_the_tunnel_and_the_endpoint_through) {
    ASSERT_TRUE(ping(env("LAB_GATEWAY"))) << "before: the physical network answers";
    // The lab's client stands in for our tunnel: its socket carries the tunnel socket's mark.
    ASSERT_TRUE(succeeds("wg set " + env("LAB_WG_CLIENT_IF") + " fwmark " +
                         std::to_string(platform::tunnel_socket_mark)));
    install(true);
    const std::string table = sh_out("nft list table inet larkspire");
    for (const char* k : {"4101}", "4102}", "4105}", "4106}", "4107}", "4108}"}) {
        EXPECT_NE(table.find(k), std::string::npos) << k << "\n" << table;
    }
    EXPECT_TRUE(ping(env("LAB_INSIDE_HOST"))) << "through the tunnel";
    EXPECT_TRUE(tcp_connect(env("LAB_INSIDE_HOST"), "443")) << "TCP through the tunnel";
    EXPECT_TRUE(dig(env("LAB_DNS"))) << "tunnel DNS";
    EXPECT_FALSE(ping(env("LAB_GATEWAY"))) << "a private range outside the tunnel";
    EXPECT_FALSE(dig(env("LAB_ISP_DNS"))) << "DNS outside the tunnel";
    EXPECT_FALSE(tcp_connect(env("LAB_ENDPOINT_IP"), "22")) << "the endpoint's address on another port";
    EXPECT_FALSE(udp_send(env("LAB_ENDPOINT_IP"), env("LAB_ENDPOINT_PORT")))
        << "the endpoint itself, but from a socket that is not the tunnel's";
    EXPECT_FALSE(udp_send(env("LAB_ENDPOINT_IP"), "51821"));
    EXPECT_GT(counted("07"), 0) << "the endpoint permit matched";
    EXPECT_GT(counted("08"), 0) << "the IPv4 block matched";
    EXPECT_FALSE(ping("-6 ff02::1%" + env("LAB_PHYS_IF"))) << "IPv6 outside";
    EXPECT_TRUE(ping("-6 ::1")) << "loopback is exempt";
    EXPECT_TRUE(ping("127.0.0.1"));
    ASSERT_TRUE(firewall::remove_wfp(*firewall_));
    EXPECT_NE(sh_out("nft list table inet larkspire 2>&1").find("No such file"), std::string::npos);
    EXPECT_TRUE(ping(env("LAB_GATEWAY"))) << "after removal";
    (void)succeeds("wg set " + env("LAB_WG_CLIENT_IF") + " fwmark off");
}

TEST_F(NetworkLab, dns_protection_blocks_outside_dns_and_ipv6_only) {
    install(false);
    EXPECT_TRUE(dig(env("LAB_DNS")));
    EXPECT_FALSE(dig(env("LAB_ISP_DNS")));
    EXPECT_FALSE(tcp_connect(env("LAB_ISP_DNS"), "53")) << "DNS over TCP too";
    EXPECT_GT(counted("04"), 0);
    EXPECT_TRUE(ping(env("LAB_GATEWAY"))) << "other traffic outside the tunnel passes";
    EXPECT_TRUE(ping(env("LAB_INSIDE_HOST")));
    EXPECT_FALSE(ping("-6 ff02::1%" + env("LAB_PHYS_IF")));
    EXPECT_TRUE(ping("-6 ::1"));
}

class ProbeLab : public NetworkLab {
protected:
    void SetUp() override {
        NetworkLab::SetUp();
        if (IsSkipped()) return;
        const std::string mounted = "/etc/netns/" + env("LAB_NS_CLI") + "/resolv.conf";
        // Inside `ip netns exec` /etc/resolv.conf is the namespace's own file: never the machine's.
        ASSERT_TRUE(std::filesystem::exists(mounted)) << mounted;
        state_ = env("LAB_DIR") + "/dns-state-" + test_support::unique_suffix();
        dns_ = platform::dns::make_linux_dns_settings({state_, "/etc/resolv.conf"});
        routes_ = platform::route::make_linux_route_table();
        std::ifstream in("/etc/resolv.conf", std::ios::binary);
        original_.assign(std::istreambuf_iterator<char>(in), {});
    }
    void configure() {
        network::Platform p{*links_, *routes_, *dns_};
        ipc::PeerConfig cfg;
        cfg.mtu = 1380;
        cfg.dns = {env("LAB_DNS")};
        auto r = network::configure_interface(p, session_, tunnel_, cfg);
        ASSERT_TRUE(r) << r.error().message;
    }
    void clear() {
        ASSERT_TRUE(dns_->set_name_servers(*platform::netcfg::guid_from_luid_checked(tunnel_), std::nullopt));
        std::ifstream in("/etc/resolv.conf", std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), original_) << "restored byte for byte";
    }
    std::string state_, original_;
    std::string theirs_put_back_;  // the lab's file, put back after a test that replaced it
    std::unique_ptr<platform::dns::DnsSettings> dns_;
    std::unique_ptr<platform::route::RouteTable> routes_;
    network::SessionNetwork session_;
};

TEST_F(ProbeLab, mtu_and_dns_are_set_read_back_and_cleared_and_the_probes_pass) {
    configure();
    EXPECT_NE(sh_out("ip -o link show dev " + env("LAB_WG_CLIENT_IF")).find("mtu 1380"), std::string::npos);
    network::Platform p{*links_, *routes_, *dns_};
    session_.tunnel_luid = tunnel_;
    EXPECT_TRUE(network::verify_network(p, session_, {}));
    EXPECT_TRUE(network::dns_probe(env("LAB_SITE_HOST"), service::dns_probe_limit));
    auto https = network::https_probe(env("LAB_SITE_URL"), service::https_probe_limit);
    EXPECT_TRUE(https) << https.error().message;
    auto missing = network::dns_probe("missing.invalid", service::dns_probe_limit);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code.spelling(), "dns_probe_failed");
    auto down =
        network::https_probe("https://" + env("LAB_INSIDE_HOST") + ":8443/", service::https_probe_limit);
    ASSERT_FALSE(down);
    EXPECT_EQ(down.error().code.spelling(), "https_probe_failed");
    // Another program rewrites the resolver file: the layer takes it as the file to put back and
    // applies the tunnel's server on top again, so the read-back holds.
    const std::string theirs = "nameserver " + env("LAB_ISP_DNS") + "\n";
    std::ofstream("/etc/resolv.conf") << theirs;
    const auto now = [] {
        std::ifstream in("/etc/resolv.conf", std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    EXPECT_TRUE(test_support::wait_for_file("/etc/resolv.conf", [&] {
        return now().find("nameserver " + env("LAB_DNS") + "\n") != std::string::npos;
    })) << now();
    EXPECT_TRUE(network::verify_network(p, session_, {}));
    theirs_put_back_ = original_;
    original_ = theirs;
    clear();
    std::ofstream("/etc/resolv.conf") << theirs_put_back_;
}

// A lossy link loses single datagrams of a tunnel that works: the probes ask again within their
// limits, and the HTTPS probe connects to what the DNS probe found instead of asking again. The
// faults are set on the server, where the tunnel's packets leave for the client or arrive from it.
TEST_F(ProbeLab, the_probes_get_through_when_their_first_packets_are_lost) {
    configure();
    const std::string wg = "\"" + env("LAB_WG_SERVER_IF") + "\"";
    const std::string answers = "oifname " + wg + " udp sport 53";
    const std::string syns = "iifname " + wg + " tcp dport 443 tcp flags syn / syn,ack";
    {
        // The first two answers: the resolver's own two tries of 5 s would both be lost.
        const test_support::NftTable lose(env("LAB_NS_SRV"), "dns",
                                          " chain post {\n  type filter hook postrouting priority 0;\n  " + answers +
                                              " numgen inc mod 1000000 < 2 counter drop\n }");
        ASSERT_TRUE(lose.ok());
        auto found = network::dns_probe(env("LAB_SITE_HOST"), service::dns_probe_limit);
        ASSERT_TRUE(found) << found.error().message;
        EXPECT_EQ(*found, std::vector<platform::IpAddress>{
                              platform::IpAddress::of(*platform::parse_ipv4(env("LAB_INSIDE_HOST")))});
        EXPECT_EQ(lose.packets(answers + " numgen inc mod 1000000 < 2"), 2u);
    }
    const std::vector<platform::IpAddress> inside{
        platform::IpAddress::of(*platform::parse_ipv4(env("LAB_INSIDE_HOST")))};
    {
        // The name server gone quiet and the first four SYNs lost: the kernel's own retries (at 1,
        // 3 and 7 s) would first reach the site at 15 s, past the probe's limit.
        const test_support::NftTable lose(
            env("LAB_NS_SRV"), "tls",
            " chain post {\n  type filter hook postrouting priority 0;\n  " + answers +
                " counter drop\n }\n chain pre {\n  type filter hook prerouting priority 0;\n  " + syns +
                " numgen inc mod 1000000 < 4 counter drop\n }");
        ASSERT_TRUE(lose.ok());
        auto https = network::https_probe(env("LAB_SITE_URL"), service::https_probe_limit, inside);
        EXPECT_TRUE(https) << https.error().message;
        EXPECT_EQ(lose.packets(syns + " numgen inc mod 1000000 < 4"), 4u);
        EXPECT_EQ(lose.packets(answers), 0u) << "the HTTPS probe looked the name up again";
    }
}

TEST_F(ProbeLab, untrusted_certificate_fails_the_https_probe) {
    configure();
    auto r = network::https_probe(env("LAB_SITE_URL"), service::https_probe_limit);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code.spelling(), "https_probe_failed");
    EXPECT_FALSE(r.error().message.empty());
    clear();
}

}  // namespace
