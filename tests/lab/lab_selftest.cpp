// The lab itself, driven with the reference client (a wireguard-go client in the client namespace):
// what the other lab tests rely on.
#include <gtest/gtest.h>

#include <cstdlib>

#include "e2e/e2e_harness.h"

using namespace e2e;

namespace {

class LabSelftest : public ::testing::Test {
protected:
    // One reference client for the whole program; the lab ends it when it goes down.
    static void SetUpTestSuite() {
        if (!lab_unavailable().empty()) return;
        client_up_ = shell(quote(LAB_SH) + " client-wggo").status == 0;
    }
    void SetUp() override {
        if (const auto why = lab_unavailable(); !why.empty()) GTEST_SKIP() << why;
        ASSERT_TRUE(client_up_) << "the wireguard-go client did not come up";
        lab_ = *current_lab();
    }

    // A shell command in the client namespace.
    CommandResult cli(const std::string& command) const { return in_ns(lab_.ns_cli, command); }

    static inline bool client_up_ = false;
    Lab lab_;
};

TEST_F(LabSelftest, the_tunnel_carries_pings_and_tcp_and_the_server_masquerades) {
    const auto ping = cli("ping -c 2 -W 2 " + lab_.inside_host);
    EXPECT_EQ(ping.status, 0) << ping.out;
    const char* ifname = std::getenv("LAB_WG_CLIENT_IF");
    const auto handshake = cli("wg show " + quote(ifname ? ifname : "") + " latest-handshakes");
    EXPECT_GT(std::atoll(handshake.out.substr(handshake.out.find('\t') + 1).c_str()), 0) << handshake.out;
    const auto iperf = cli("iperf3 -c " + lab_.inside_host + " -t 1");
    EXPECT_EQ(iperf.status, 0) << iperf.out;
    // The router's far side, reached from the server's address only.
    const auto nat = cli("ping -c 1 -W 2 10.200.2.1");
    EXPECT_EQ(nat.status, 0) << nat.out;
}

TEST_F(LabSelftest, the_tunnel_dns_answers_the_site_and_the_isp_dns_the_leak_address) {
    const struct {
        std::string resolver, answer;
    } cases[] = {{lab_.dns, lab_.inside_host}, {lab_.isp_dns, lab_.leak_addr}};
    for (const auto& c : cases) {
        const auto dig = cli("dig +short +time=1 +tries=2 @" + c.resolver + " " + quote(lab_.site_host));
        EXPECT_EQ(dig.out, c.answer + "\n") << "resolver " << c.resolver;
    }
}

TEST_F(LabSelftest, the_site_answers_https_only_to_who_trusts_the_lab_ca) {
    const std::string fetch = "curl -sSf -o /dev/null --max-time 10 --resolve " + lab_.site_host +
                              ":443:" + lab_.inside_host + " " + quote(lab_.site_url);
    const auto trusted = in_cli_ca(lab_, fetch);
    EXPECT_EQ(trusted.status, 0) << trusted.out;
    EXPECT_NE(cli(fetch).status, 0);
}

}  // namespace
