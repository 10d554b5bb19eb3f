// The tunnel while the client's network changes under it, as a laptop's does: the uplink goes down
// and comes back, the default route moves to a second uplink, a new address replaces the old one
// (either order), the server stops answering for longer than a handshake stays fresh. Each with the
// kill switch on and off: no loop (the worker's CPU and the sent bytes while no way out exists),
// traffic again once the network is back, `status` healthy only while the handshake is fresh, no
// packet outside the tunnel on either physical link with the kill switch on (counted on the
// router's side of both links), and the machine as before after the disconnect, or after a kill of
// the service at the moment of the change and its restart.
#include <dirent.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "e2e/e2e_fixture.h"

using namespace e2e;

namespace {

// The second uplink: a veth from the client to the router, its own subnet.
constexpr const char* second_if = "cli1";
constexpr const char* second_router_if = "isp2";
constexpr const char* second_client = "10.200.3.2";
constexpr const char* second_gateway = "10.200.3.1";
// The lease on the first uplink the lab gives, and the new one.
constexpr const char* first_address = "10.200.1.2";
constexpr const char* new_address = "10.200.1.3";

long long now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// CPU ticks (user + system) of the service's tunnel worker thread, or -1.
long long worker_ticks(pid_t pid) {
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = opendir(tasks.c_str());
    if (dir == nullptr) return -1;
    long long ticks = -1;
    while (dirent* e = readdir(dir)) {
        const std::string task = tasks + "/" + e->d_name;
        if (read_text(task + "/comm") != "lk-tunnel\n") continue;
        std::istringstream stat(read_text(task + "/stat").substr(read_text(task + "/stat").rfind(')') + 2));
        std::string field;
        long long utime = 0, stime = 0;
        for (int i = 3; i <= 15 && stat >> field; ++i) {
            if (i == 14) utime = std::atoll(field.c_str());
            if (i == 15) stime = std::atoll(field.c_str());
        }
        ticks = utime + stime;
    }
    closedir(dir);
    return ticks;
}

enum class Change { link_down_up, default_to_second_uplink, new_address_first, old_address_first };

const char* name_of(Change c) {
    switch (c) {
        case Change::link_down_up:
            return "link down, then up";
        case Change::default_to_second_uplink:
            return "default route to a second uplink";
        case Change::new_address_first:
            return "new address, then old removed";
        case Change::old_address_first:
            return "old address removed, then new";
    }
    return "";
}

class NetworkChange : public RoadTest {
protected:
    void SetUp() override {
        if (const auto why = lab_unavailable(); !why.empty()) GTEST_SKIP() << why;
        const Lab lab = *current_lab();
        table_ = lab.prefix + "chg";
        // Counters on the router's side of both links see what the client's programs send
        // anywhere but to the tunnel's endpoint (the kernel's own errors and neighbour discovery
        // are no program's traffic).
        const std::string from_client = R"(iifname { "isp0", ")" + std::string(second_router_if) + R"(" })";
        const auto nft = add_router_counters(
            lab, table_,
            {
                {.match = from_client + " ip daddr " + lab.endpoint_ip + " udp dport " + lab.endpoint_port,
                 .counter = "endpoint",
                 .accept = true},
                {.match = from_client + " meta nfproto ipv4 meta l4proto { tcp, udp }", .counter = "outside"},
                {.match = from_client + " icmp type echo-request", .counter = "outside"},
                {.match = from_client + " meta nfproto ipv6 meta l4proto { tcp, udp }", .counter = "outside"},
                {.match = from_client + " icmpv6 type echo-request", .counter = "outside"},
            });
        ASSERT_EQ(nft.status, 0) << nft.out;
        RoadTest::SetUp();
    }
    void TearDown() override {
        if (table_.empty()) return;
        resume_server();
        if (service_ && !service_->running())
            service_ = std::make_unique<Service>(lab_, inst_, service_env());
        if (service_ && !service_->running()) {
            EXPECT_TRUE(service_->start()) << service_->log();
        }
        restore_network();
        RoadTest::TearDown();
        in_ns(lab_.ns_isp, "nft delete table inet " + table_);
    }

    // The network as the lab made it, whatever a case changed (a DHCP client would do the same).
    void restore_network() {
        in_ns(lab_.ns_cli,
              std::string("ip link del ") + second_if + " 2>/dev/null; sysctl -qw net.ipv4.conf." +
                  lab_.phys_if + ".promote_secondaries=0; ip link set " + lab_.phys_if + " up; ip addr add " +
                  std::string(first_address) + "/24 dev " + lab_.phys_if + " 2>/dev/null; ip addr del " +
                  new_address + "/24 dev " + lab_.phys_if + " 2>/dev/null; ip route replace default via " +
                  lab_.gateway + " dev " + lab_.phys_if);
        // A link that came up again finishes its IPv6 duplicate detection in the background.
        in_ns(lab_.ns_cli,
              "for i in $(seq 200); do ip -6 route show table local dev " + lab_.phys_if +
                  " | grep -q '^local fe80::' && ! ip -6 addr show tentative | grep -q . && break; "
                  "sleep 0.05; done");
    }

    void change(Change c) {
        const std::string phys = lab_.phys_if;
        switch (c) {
            case Change::link_down_up:
                sh_cli("ip link set " + phys + " down");
                break;
            case Change::default_to_second_uplink:
                sh(lab_.ns_isp, std::string("ip link add ") + second_router_if + " type veth peer name " +
                                    second_if + " netns " + lab_.ns_cli + " && ip addr add " +
                                    second_gateway + "/24 dev " + second_router_if + " && ip link set " +
                                    second_router_if + " up");
                sh_cli(std::string("ip addr add ") + second_client + "/24 dev " + second_if +
                       " && ip link set " + second_if + " up && ip route replace default via " +
                       second_gateway + " dev " + second_if);
                break;
            case Change::new_address_first:
                // As a DHCP client's system has it: the new address outlives the old one of its subnet.
                sh_cli("sysctl -qw net.ipv4.conf." + phys + ".promote_secondaries=1 && ip addr add " +
                       std::string(new_address) + "/24 dev " + phys + " && ip addr del " + first_address +
                       "/24 dev " + phys);
                break;
            case Change::old_address_first:
                sh_cli("ip addr del " + std::string(first_address) + "/24 dev " + phys);
                break;
        }
    }
    // What brings a way out back after the change (the link up again, the new lease's address and
    // default route); nothing where the change itself left one.
    void network_back(Change c) {
        const std::string phys = lab_.phys_if;
        switch (c) {
            case Change::link_down_up:
                sh_cli("ip link set " + phys + " up && ip route replace default via " + lab_.gateway +
                       " dev " + phys);
                break;
            case Change::default_to_second_uplink:
                break;
            case Change::new_address_first:
            case Change::old_address_first:
                if (c == Change::old_address_first)
                    sh_cli("ip addr add " + std::string(new_address) + "/24 dev " + phys);
                sh_cli("ip route replace default via " + lab_.gateway + " dev " + phys);
                break;
        }
    }
    // A change that leaves no way out until network_back().
    static bool cuts_off(Change c) { return c == Change::link_down_up || c == Change::old_address_first; }

    void sh_cli(const std::string& command) { sh(lab_.ns_cli, command); }
    void sh(const std::string& ns, const std::string& command) {
        const auto r = in_ns(ns, command);
        ASSERT_EQ(r.status, 0) << command << ": " << r.out;
    }

    json status(Bridge& b) {
        const json a = b.ask(++id_, "status");
        return a.is_object() && a.value("ok", false) ? a["result"] : json(nullptr);
    }
    uint64_t tx_bytes(Bridge& b) {
        const json a = b.ask(++id_, "stats");
        return a.is_object() && a.value("ok", false) ? a["result"].value("tx_bytes", uint64_t{0}) : 0;
    }
    bool inside_reachable(int wait_sec = 1) {
        return in_ns(lab_.ns_cli, "ping -c 1 -W " + std::to_string(wait_sec) + " " + lab_.inside_host)
                   .status == 0;
    }
    bool https_inside() {
        return in_cli_ca(lab_, "curl -sS --max-time 5 -o /dev/null " + lab_.site_url + " --resolve " +
                                   lab_.site_host + ":443:" + lab_.inside_host)
                   .status == 0;
    }
    // Traffic of every kind a user's programs make: through the tunnel, DNS, the router itself.
    void traffic() {
        in_ns(lab_.ns_cli, "ping -c 2 -i 0.2 -W 1 " + lab_.inside_host + "; dig +time=1 +tries=1 @" +
                               lab_.isp_dns + " " + lab_.site_host + "; curl -sS --max-time 1 http://" +
                               lab_.gateway + "/; ping -c 1 -W 1 " + lab_.gateway);
    }
    uint64_t counter(const std::string& name) {
        const auto packets = router_counters(lab_, table_);
        const auto found = packets.find(name);
        return found == packets.end() ? 0 : found->second;
    }

    // Seconds until the inside host answers a ping through the tunnel again (-1: not within 60 s).
    double seconds_to_traffic() {
        const long long start = now_ms();
        while (now_ms() - start < 60'000) {
            if (inside_reachable(1)) return static_cast<double>(now_ms() - start) / 1000.0;
        }
        return -1;
    }

    std::string table_;
    uint64_t id_ = 100;
};

struct Case {
    Change change;
    bool kill_switch;
};

class Follows : public NetworkChange, public ::testing::WithParamInterface<Case> {};

std::string case_name(const ::testing::TestParamInfo<Case>& info) {
    const char* names[] = {"link_down_up", "default_to_second_uplink", "new_address_first",
                           "old_address_first"};
    return std::string(names[static_cast<int>(info.param.change)]) +
           (info.param.kill_switch ? "_kill_switch" : "_open");
}

}  // namespace

TEST_P(Follows, the_tunnel_carries_traffic_again_without_a_loop_or_a_leak) {
    const Case c = GetParam();
    Bridge bridge(inst_);
    const json up = connect(bridge, 1, c.kill_switch);
    ASSERT_TRUE(healthy(up)) << up.dump() << "\n" << service_->log();
    ASSERT_TRUE(inside_reachable(2));
    const uint64_t outside_before = counter("outside");

    change(c.change);
    const uint64_t tx_before = tx_bytes(bridge);
    const long long ticks_before = worker_ticks(service_->pid());
    const long long cut_ms = now_ms();
    traffic();
    traffic();
    const long long ticks_after = worker_ticks(service_->pid());
    const double cpu_share = static_cast<double>(ticks_after - ticks_before) /
                             static_cast<double>(sysconf(_SC_CLK_TCK)) /
                             (static_cast<double>(now_ms() - cut_ms) / 1000.0);
    const uint64_t tx_grown = tx_bytes(bridge) - tx_before;
    // The user's own packets only (a few pings and queries): a loop sent gigabytes in this time.
    EXPECT_LT(tx_grown, 64u * 1024u) << name_of(c.change);

    network_back(c.change);
    const double recovered = seconds_to_traffic();
    EXPECT_GE(recovered, 0) << name_of(c.change) << "\n" << service_->log();
    EXPECT_TRUE(https_inside());
    const json after = status(bridge);
    EXPECT_EQ(after.value("phase", ""), "healthy") << after.dump();
    EXPECT_TRUE(after.value("connected", false));
    traffic();
    const uint64_t outside = counter("outside") - outside_before;
    if (c.kill_switch) {
        EXPECT_EQ(outside, 0u) << "packets outside the tunnel";
    }
    std::printf(
        "FOLLOW %-34s kill_switch=%d worker_cpu_while_changed=%.1f%% tx_bytes_grown=%llu "
        "seconds_to_traffic=%.1f outside_packets=%llu status=%s\n",
        name_of(c.change), c.kill_switch, cpu_share * 100, static_cast<unsigned long long>(tx_grown),
        recovered, static_cast<unsigned long long>(outside), after.value("phase", "?").c_str());
    std::fflush(stdout);
    EXPECT_EQ(phase(bridge.ask(++id_, "disconnect")), "disconnected");
    restore_network();
}

INSTANTIATE_TEST_SUITE_P(
    Changes, Follows,
    ::testing::Values(Case{Change::link_down_up, false}, Case{Change::link_down_up, true},
                      Case{Change::default_to_second_uplink, false},
                      Case{Change::default_to_second_uplink, true}, Case{Change::new_address_first, false},
                      Case{Change::new_address_first, true}, Case{Change::old_address_first, false},
                      Case{Change::old_address_first, true}),
    case_name);

// With LAN access the private ranges lead outside the tunnel through the physical network; the
// kernel drops those routes with their link, and the follow puts them back with the endpoint route.
TEST_F(NetworkChange, lan_access_comes_back_with_the_link) {
    // The lab's inside hosts are in a LAN range, which LAN access leads outside: the tunnel's site
    // and resolver here are the public site's.
    Bridge bridge(inst_);
    const json key = bridge.ask(1, "public_key");
    ASSERT_TRUE(key.value("ok", false)) << key.dump();
    ASSERT_TRUE(add_server_peer(lab_, key["result"].value("public_key", "")));
    PublicSite site(lab_, inst_.data + "/..");
    ASSERT_TRUE(site.ready()) << site.error();
    const json up = bridge.ask(2, "connect", site.config(/*kill_switch=*/true, /*allow_lan=*/true));
    ASSERT_TRUE(healthy(up)) << up.dump() << "\n" << service_->log();
    // An address of the LAN ranges that no lab network holds: only the LAN route leads it outside.
    const std::string outside_way = "via " + lab_.gateway + " dev " + lab_.phys_if;
    auto lan_way = [&] { return in_ns(lab_.ns_cli, "ip -4 route get 10.123.4.5").out; };
    auto site_answers = [&] {
        return in_cli_ca(lab_, "curl -sS --max-time 5 -o /dev/null " + lab_.site_url + " --resolve " +
                                   lab_.site_host + ":443:" + site.address)
                   .status == 0;
    };
    ASSERT_NE(lan_way().find(outside_way), std::string::npos) << lan_way();
    ASSERT_TRUE(site_answers()) << "through the tunnel";

    change(Change::link_down_up);
    ASSERT_EQ(lan_way().find(outside_way), std::string::npos) << "gone with the link: " << lan_way();
    network_back(Change::link_down_up);
    const long long back_ms = now_ms();
    // The follow acts on the kernel's notice of the link; the limit only fails a stuck one.
    std::string way;
    while (now_ms() - back_ms < 10'000 && (way = lan_way()).find(outside_way) == std::string::npos) {
        site_answers();
    }
    EXPECT_NE(way.find(outside_way), std::string::npos) << way << "\n" << service_->log();
    std::printf("FOLLOW LAN routes back after %.1f s\n", static_cast<double>(now_ms() - back_ms) / 1000.0);
    EXPECT_TRUE(site_answers()) << "through the tunnel again";
    std::fflush(stdout);
    EXPECT_EQ(phase(bridge.ask(++id_, "disconnect")), "disconnected");
    restore_network();
}

// The kill switch's case: it holds every change of the open one and the firewall's besides.
class KilledAtTheChange : public NetworkChange, public ::testing::WithParamInterface<Change> {};

TEST_P(KilledAtTheChange, leaves_nothing_after_the_restart) {
    Bridge bridge(inst_);
    const json up = connect(bridge, 1, /*kill_switch=*/true);
    ASSERT_TRUE(healthy(up)) << up.dump() << "\n" << service_->log();
    change(GetParam());
    network_back(GetParam());
    // While the service follows the change.
    EXPECT_TRUE(service_->kill_hard());
    service_ = std::make_unique<Service>(lab_, inst_, service_env());
    ASSERT_TRUE(service_->start()) << service_->log();
    restore_network();
    // The fixture compares the machine with the one before the connect.
}

INSTANTIATE_TEST_SUITE_P(Changes, KilledAtTheChange,
                         ::testing::Values(Change::link_down_up, Change::default_to_second_uplink,
                                           Change::new_address_first, Change::old_address_first),
                         [](const ::testing::TestParamInfo<Change>& change) {
                             return case_name({Case{change.param, true}, change.index});
                         });

namespace {

constexpr int fresh_limit_sec = 20;

// The timed service with the freshness limit shortened, so that a stale handshake comes in
// seconds, not minutes.
class StaleHandshake : public NetworkChange, public ::testing::WithParamInterface<bool> {
protected:
    std::string service_program() const override { return E2E_TIMED_SERVICE; }
    std::map<std::string, std::string> service_env() const override {
        return {{"LK_TEST_SITE_HOST", lab_.site_host},
                {"LK_TEST_SITE_URL", lab_.site_url},
                {"LK_TEST_HANDSHAKE_FRESH_SEC", std::to_string(fresh_limit_sec)}};
    }
};

}  // namespace

TEST_P(StaleHandshake, status_is_not_healthy_while_the_server_is_stopped_and_healthy_again_after) {
    const bool kill_switch = GetParam();
    Bridge bridge(inst_);
    const json up = connect(bridge, 1, kill_switch);
    ASSERT_TRUE(healthy(up)) << up.dump() << "\n" << service_->log();
    const uint64_t outside_before = counter("outside");
    pause_server();
    // Traffic while the server sleeps makes the tunnel ask for a new handshake, which the server
    // answers when it wakes.
    json lost;
    const long long start = now_ms();
    while (now_ms() - start < (fresh_limit_sec + 30) * 1000) {
        inside_reachable(1);
        lost = status(bridge);
        if (lost.value("phase", "") != "healthy") break;
    }
    const uint64_t last = lost["stats"].value("last_handshake_sec", uint64_t{0});
    const auto now = static_cast<uint64_t>(std::time(nullptr));
    EXPECT_EQ(lost.value("phase", ""), "waiting_handshake") << lost.dump();
    EXPECT_FALSE(lost.value("connected", true));
    EXPECT_EQ(lost.value("message", ""), "WireGuard handshake not authenticated or has expired");
    EXPECT_GE(now - last, static_cast<uint64_t>(fresh_limit_sec)) << "stale only past the limit";
    const double stale_after = static_cast<double>(now_ms() - start) / 1000.0;

    resume_server();
    json back;
    const long long resumed = now_ms();
    while (now_ms() - resumed < 30'000) {
        inside_reachable(1);
        back = status(bridge);
        if (back.value("phase", "") == "healthy") break;
    }
    EXPECT_EQ(back.value("phase", ""), "healthy") << back.dump();
    EXPECT_TRUE(back.value("connected", false));
    EXPECT_FALSE(back.contains("message"));
    // What each side knows of the session, for the reader of a failure.
    auto sides = [&] {
        return "client: " + bridge.ask(++id_, "stats").dump() +
               "\nserver: " + in_ns(lab_.ns_srv, "wg show " + lab_.wg_server_if + " dump").out + "\n" +
               service_->log();
    };
    // A server that wakes with two of our initiations waiting may answer both and keep the session
    // of the older one, while we take the answer to the newer (wireguard-go consumes the two on two
    // threads at once, and its check of their timestamps races with its update): our packets then
    // reach a session it has dropped, until the no-answer rule starts a new handshake 15 s later.
    const long long healthy_at = now_ms();
    bool reachable = false;
    while (!reachable && now_ms() - healthy_at < 20'000) reachable = inside_reachable(1);
    const double traffic_after = static_cast<double>(now_ms() - healthy_at) / 1000.0;
    EXPECT_TRUE(reachable) << sides();
    EXPECT_TRUE(https_inside()) << sides();
    const uint64_t outside = counter("outside") - outside_before;
    if (kill_switch) {
        EXPECT_EQ(outside, 0u) << "packets outside the tunnel";
    }
    std::printf(
        "STALE kill_switch=%d unhealthy_after_s=%.1f healthy_again_after_s=%.1f traffic_after_healthy_s=%.1f "
        "age_when_stale=%llu\n",
        kill_switch, stale_after, static_cast<double>(healthy_at - resumed) / 1000.0, traffic_after,
        static_cast<unsigned long long>(now - last));
    std::fflush(stdout);
    EXPECT_EQ(phase(bridge.ask(++id_, "disconnect")), "disconnected");
}

std::string mode_name(const ::testing::TestParamInfo<bool>& mode) {
    return mode.param ? "kill_switch" : "open";
}

INSTANTIATE_TEST_SUITE_P(KillSwitch, StaleHandshake, ::testing::Values(false, true), mode_name);
