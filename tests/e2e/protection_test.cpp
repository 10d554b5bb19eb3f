// The protection for the whole session, as a real machine acts on it: another program flushes or
// replaces the ruleset, a DHCP client renews its lease, containers behind the client forward their
// traffic, and a local process other than the tunnel sends to the endpoint. Counted where packets
// would leave the machine: nft counters on the router's side of the client's physical link.
#include <netinet/in.h>
#include <sys/socket.h>

#include <dirent.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "e2e/e2e_fixture.h"

using namespace e2e;

namespace {

constexpr const char* v6_client = "fd00:e2e::2";
constexpr const char* v6_router = "fd00:e2e::1";
// The lab's address of the client on its physical link (the DHCP server leases it again).
constexpr const char* link_address = "10.200.1.2";
// What the tunnel would carry out through a lease's route if nothing held it (TEST-NET-3).
constexpr const char* lease_net = "203.0.113.0/24";
constexpr const char* lease_host = "203.0.113.5";
// UDP lengths no WireGuard message has (data messages are 32 + 16n bytes of payload): the burst's
// end marker, sent with the tunnel socket's mark, and a local process's datagram to the endpoint.
constexpr int marker_udp_length = 1111;
constexpr int foreign_udp_length = 777;

// Debian 12's /etc/nftables.conf as the package ships it, which nftables.service loads on every
// start and reload.
constexpr const char* debian_nftables_conf = R"(#!/usr/sbin/nft -f

flush ruleset

table inet filter {
	chain input {
		type filter hook input priority filter;
	}
	chain forward {
		type filter hook forward priority filter;
	}
	chain output {
		type filter hook output priority filter;
	}
}
)";

struct Counters {
    uint64_t dns = 0, v6 = 0, lan = 0, other = 0, endpoint = 0, marker = 0;
    uint64_t foreign_udp = 0, foreign_tcp = 0, renew = 0;
    uint64_t clear() const { return dns + v6 + lan + other; }
};

void print(const char* what, const Counters& c) {
    std::printf("protection %-40s dns=%llu ipv6=%llu lan=%llu other=%llu -> in clear %llu\n", what,
                static_cast<unsigned long long>(c.dns), static_cast<unsigned long long>(c.v6),
                static_cast<unsigned long long>(c.lan), static_cast<unsigned long long>(c.other),
                static_cast<unsigned long long>(c.clear()));
}

class Protection : public RoadTest {
protected:
    // LK_SERVICE_PROGRAM: another build of the service to compare with (figures by hand).
    std::string service_program() const override {
        const char* other = std::getenv("LK_SERVICE_PROGRAM");
        return other && *other ? other : RoadTest::service_program();
    }

    void SetUp() override {
        if (const auto why = lab_unavailable(); !why.empty()) GTEST_SKIP() << why;
        const Lab lab = *current_lab();
        table_ = lab.prefix + "prot";
        ASSERT_EQ(in_ns(lab.ns_cli,
                        std::string("ip -6 addr add ") + v6_client + "/64 dev " + lab.phys_if + " nodad")
                      .status,
                  0);
        ASSERT_EQ(in_ns(lab.ns_isp, std::string("ip -6 addr add ") + v6_router + "/64 dev isp0 nodad").status,
                  0);
        const std::string to_endpoint = "iifname \"isp0\" ip daddr " + lab.endpoint_ip;
        const auto nft = add_router_counters(
            lab, table_,
            {
                {.match = to_endpoint + " udp length " + std::to_string(marker_udp_length), .counter = "marker"},
                {.match = to_endpoint + " udp length " + std::to_string(foreign_udp_length),
                 .counter = "foreign_udp"},
                {.match = to_endpoint + " tcp dport " + lab.endpoint_port, .counter = "foreign_tcp"},
                {.match = to_endpoint + " udp dport " + lab.endpoint_port, .counter = "endpoint", .accept = true},
                {.match = "iifname \"isp0\" ip saddr " + std::string(link_address) + " ip daddr " + lab.gateway +
                          " udp dport 67",
                 .counter = "renew", .accept = true},
                {.match = R"(iifname "isp0" icmpv6 type { nd-neighbor-solicit, nd-neighbor-advert, nd-router-solicit })",
                 .counter = "nd", .accept = true},
                {.match = R"(iifname "isp0" meta l4proto { tcp, udp } th dport 53)", .counter = "dns", .accept = true},
                {.match = R"(iifname "isp0" meta nfproto ipv6)", .counter = "v6", .accept = true},
                {.match = "iifname \"isp0\" ip daddr " + lab.gateway, .counter = "lan", .accept = true},
                {.match = R"(iifname "isp0" meta nfproto ipv4)", .counter = "other"},
            });
        ASSERT_EQ(nft.status, 0) << nft.out;
        RoadTest::SetUp();
    }
    void TearDown() override {
        if (table_.empty()) return;
        RoadTest::TearDown();
        in_ns(lab_.ns_isp,
              "nft delete table inet " + table_ + "; ip -6 addr del " + std::string(v6_router) + "/64 dev isp0");
        in_ns(lab_.ns_cli, "ip -6 addr del " + std::string(v6_client) + "/64 dev " + lab_.phys_if);
    }

    void reset() { in_ns(lab_.ns_isp, "nft reset counters table inet " + table_ + " >/dev/null"); }
    Counters read() {
        auto p = router_counters(lab_, table_);
        return Counters{.dns = p["dns"],
                        .v6 = p["v6"],
                        .lan = p["lan"],
                        .other = p["other"],
                        .endpoint = p["endpoint"],
                        .marker = p["marker"],
                        .foreign_udp = p["foreign_udp"],
                        .foreign_tcp = p["foreign_tcp"],
                        .renew = p["renew"]};
    }
    Counters settle() {
        if (!end_of_burst(lab_, table_, "marker", marker_udp_length))
            ADD_FAILURE() << "the router never counted the marker datagram";
        return read();
    }

    // DNS to the LAN's resolver, IPv6, the LAN router, the internet.
    void traffic(const std::string& also = {}) {
        in_ns(lab_.ns_cli, "dig +time=1 +tries=1 @" + lab_.isp_dns + " " + lab_.site_host +
                               "; ping -6 -c 1 -W 1 " + v6_router + "; ping -c 1 -W 1 " + lab_.gateway +
                               "; curl -sS --max-time 1 http://" + lab_.gateway + "/; " + also);
    }

    // Our table as the kernel holds it, without counters.
    std::string our_table() { return in_ns(lab_.ns_cli, "nft -s list table inet larkspire 2>&1").out; }
    // Waits until our table reads as LISTING again.
    bool table_back(const std::string& listing) {
        const auto until = std::chrono::steady_clock::now() + event_limit;
        while (std::chrono::steady_clock::now() < until) {
            if (our_table() == listing) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }
    int warnings() {
        const std::string log = service_->log();
        int n = 0;
        for (size_t at = log.find("<4>"); at != std::string::npos; at = log.find("<4>", at + 1)) ++n;
        return n;
    }
    std::string last_warning() {
        const std::string log = service_->log();
        const auto at = log.rfind("<4>");
        return at == std::string::npos ? std::string() : log.substr(at, log.find('\n', at) - at);
    }

    std::string table_;
};

long long now_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Context switches (voluntary and not) of each thread of PID by its name: each is a wake-up or a
// preemption.
std::map<std::string, long long> context_switches(pid_t pid) {
    std::map<std::string, long long> by_thread;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = opendir(tasks.c_str());
    if (dir == nullptr) return by_thread;
    while (dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        const std::string task = tasks + "/" + e->d_name;
        std::string name = read_text(task + "/comm");
        while (!name.empty() && name.back() == '\n') name.pop_back();
        std::istringstream status(read_text(task + "/status"));
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
                by_thread[name + "/" + e->d_name] += std::atoll(line.c_str() + line.find(':') + 1);
        }
    }
    closedir(dir);
    return by_thread;
}

struct Trigger {
    const char* name;
    std::string command;
    const char* missing;  // a word the warning names
};

std::vector<Trigger> triggers(const std::string& conf) {
    return {
        {"nft flush ruleset", "nft flush ruleset", "table"},
        {"nft -f Debian's nftables.conf", "nft -f " + conf, "table"},
        {"nft delete table inet larkspire", "nft delete table inet larkspire", "table"},
        {"a rule deleted from a chain",
         "nft -a list chain inet larkspire output | awk '/block external IPv4/ {print $NF}' | "
         "xargs -r -I{} nft delete rule inet larkspire output handle {}",
         "block external IPv4"},
    };
}

}  // namespace

// Each trigger takes the set away; the service puts it back as it was at connect, says so, and
// nothing leaves in clear afterwards (also through a route a lease adds after a flush).
TEST_F(Protection, kill_switch_set_comes_back_after_another_program_removes_it) {
    const std::string conf = make_folder(lab_, "nftconf") + "/nftables.conf";
    std::ofstream(conf) << debian_nftables_conf;

    Bridge bridge(inst_);
    const json up = connect(bridge, 1, /*kill_switch=*/true);
    ASSERT_TRUE(healthy(up)) << up.dump() << "\n" << service_->log();
    const std::string at_connect = our_table();
    uint64_t id = 10;
    for (const auto& t : triggers(conf)) {
        SCOPED_TRACE(t.name);
        const int warned = warnings();
        reset();
        ASSERT_EQ(in_ns(lab_.ns_cli, t.command).status, 0);
        const bool back = table_back(at_connect);
        traffic();
        const Counters c = settle();
        print(t.name, c);
        EXPECT_TRUE(back) << our_table();
        EXPECT_EQ(c.clear(), 0u);
        EXPECT_EQ(warnings(), warned + 1) << service_->log();
        EXPECT_NE(last_warning().find(t.missing), std::string::npos) << last_warning();
        EXPECT_TRUE(healthy(bridge.ask(id++, "status")));
    }
    in_ns(lab_.ns_cli, "nft delete table inet filter");  // what the Debian file loaded

    // A flush, then a lease's classless route through the LAN gateway.
    reset();
    ASSERT_EQ(in_ns(lab_.ns_cli, "nft flush ruleset && ip route add " + std::string(lease_net) + " via " +
                                     lab_.gateway + " dev " + lab_.phys_if + " proto dhcp")
                  .status,
              0);
    const bool back = table_back(at_connect);
    traffic(std::string("ping -c 3 -i 0.2 -W 1 ") + lease_host + "; curl -sS --max-time 1 http://" + lease_host + "/");
    const Counters c = settle();
    in_ns(lab_.ns_cli, "ip route del " + std::string(lease_net));
    print("flush, then a lease's route", c);
    EXPECT_TRUE(back);
    EXPECT_EQ(c.clear(), 0u);
    EXPECT_EQ(phase(bridge.ask(id++, "disconnect")), "disconnected");
}

// Another program holds the table's name (an owner table, which only its own netlink socket may
// change): the set cannot come back, `status` says so and the app sees the tunnel as not
// connected; once that program ends, its table goes and the set is back.
TEST_F(Protection, status_says_when_the_set_cannot_be_put_back) {
    Bridge bridge(inst_);
    const json up = connect(bridge, 1, /*kill_switch=*/true);
    ASSERT_TRUE(healthy(up)) << up.dump() << "\n" << service_->log();
    const std::string at_connect = our_table();
    test_support::Launch holder({"ip", "netns", "exec", lab_.ns_cli, "nft", "-i"});
    holder.stdout_to(make_folder(lab_, "holder") + "/nft.log");
    test_support::ChildProcess nft(holder);
    ASSERT_TRUE(nft.write("delete table inet larkspire; add table inet larkspire { flags owner; }\n"));
    uint64_t id = 2;
    json lost;
    const auto until = std::chrono::steady_clock::now() + event_limit;
    while (std::chrono::steady_clock::now() < until) {
        lost = bridge.ask(id++, "status");
        if (!healthy(lost)) break;
        std::this_thread::sleep_for(50ms);
    }
    std::printf("protection set held by another program: %s\n", lost.dump().c_str());
    EXPECT_EQ(phase(lost), "recovery_required");
    ASSERT_TRUE(lost.is_object() && lost.contains("result"));
    EXPECT_FALSE(lost["result"].value("connected", true));
    EXPECT_EQ(lost["result"].value("message", "").rfind("The firewall filters were removed and could not be put back", 0),
              0u)
        << lost.dump();
    EXPECT_NE(service_->log().find("<3>filters not restored: "), std::string::npos) << service_->log();

    nft.close_input();
    ASSERT_TRUE(nft.wait());
    EXPECT_TRUE(table_back(at_connect)) << our_table();
    EXPECT_TRUE(healthy(bridge.ask(id++, "status")));
    EXPECT_EQ(phase(bridge.ask(id++, "disconnect")), "disconnected");
}

// Without the kill switch the DNS and IPv6 block comes back the same way.
TEST_F(Protection, dns_and_ipv6_block_comes_back_after_a_flush) {
    Bridge bridge(inst_);
    const json up = connect(bridge, 1);
    ASSERT_TRUE(healthy(up)) << up.dump() << "\n" << service_->log();
    const std::string at_connect = our_table();
    for (const char* command : {"nft flush ruleset", "nft delete table inet larkspire"}) {
        SCOPED_TRACE(command);
        reset();
        ASSERT_EQ(in_ns(lab_.ns_cli, command).status, 0);
        const bool back = table_back(at_connect);
        traffic();
        const Counters c = settle();
        print(command, c);
        EXPECT_TRUE(back) << our_table();
        EXPECT_EQ(c.dns + c.v6, 0u);
    }
    EXPECT_EQ(phase(bridge.ask(3, "disconnect")), "disconnected");
}

// A DHCP client's unicast renewal (the lease's T1) goes out under the kill switch, and the
// server's answer comes back: busybox udhcpc against a real dnsmasq on the router.
TEST_F(Protection, a_dhcp_renewal_leaves_under_the_kill_switch) {
    const std::string dir = make_folder(lab_, "dhcp");
    const std::string mac = [&] {
        std::string m = in_ns(lab_.ns_cli, "cat /sys/class/net/" + lab_.phys_if + "/address").out;
        while (!m.empty() && m.back() == '\n') m.pop_back();
        return m;
    }();
    const std::string address = std::string(link_address);
    // The lease is the address the link has already: the client needs nothing configured.
    test_support::Launch serve({"ip", "netns", "exec", lab_.ns_isp, "dnsmasq", "--no-daemon", "--port=0", "--interface=isp0",
                  "--bind-interfaces", "--dhcp-range=" + address + "," + address + ",255.255.255.0,2m",
                  "--dhcp-host=" + mac + "," + address, "--dhcp-leasefile=" + dir + "/leases", "--log-dhcp",
                  "--log-facility=-", "--user=root", "--pid-file=" + dir + "/dnsmasq.pid"});
    serve.stdout_to(dir + "/dnsmasq.log").stderr_to(dir + "/dnsmasq.log");
    test_support::ChildProcess dnsmasq(serve);
    Bridge bridge(inst_);
    const json up = connect(bridge, 1, /*kill_switch=*/true);
    ASSERT_TRUE(healthy(up)) << up.dump() << "\n" << service_->log();

    // The first lease by broadcast (a packet socket, which no filter sees), then a renewal asked
    // for by SIGUSR1: unicast through a UDP socket from the leased address.
    test_support::Launch client({"ip", "netns", "exec", lab_.ns_cli, "sh", "-c",
                   "exec udhcpc -f -v -i " + lab_.phys_if + " -s /bin/true -t 5 -T 1 2>&1"});
    test_support::ChildProcess udhcpc(client);
    std::string seen;
    const auto until = [&](const std::string& text) {
        while (auto line = udhcpc.read_line()) {
            seen += *line + "\n";
            if (line->find(text) != std::string::npos) return true;
        }
        return false;
    };
    ASSERT_TRUE(until("obtained")) << seen << read_text(dir + "/dnsmasq.log");
    reset();
    udhcpc.signal(SIGUSR1);
    const bool renewed = until("obtained");
    const Counters c = settle();
    std::printf("protection dhcp renewal: unicast requests on the link=%llu renewed=%d\n",
                static_cast<unsigned long long>(c.renew), renewed ? 1 : 0);
    EXPECT_TRUE(renewed) << seen;
    EXPECT_GT(c.renew, 0u);
    EXPECT_EQ(seen.find("Operation not permitted"), std::string::npos) << seen;
    EXPECT_EQ(phase(bridge.ask(3, "disconnect")), "disconnected");
}

// A docker-like namespace behind the client, forwarded and masqueraded: with the kill switch its
// IPv6, its DNS to the LAN's resolver and its LAN packets stay in, and through the tunnel it works.
TEST_F(Protection, forwarded_traffic_meets_the_same_policy) {
    const std::string ctr = lab_.prefix + "ctr";
    const std::string nat = lab_.prefix + "nat";
    ASSERT_EQ(shell("ip netns add " + ctr + " && ip -n " + ctr + " link set lo up && ip link add " + lab_.prefix +
                    "dk netns " + lab_.ns_cli + " type veth peer name eth0 netns " + ctr)
                  .status,
              0);
    struct Cleanup {
        std::function<void()> f;
        ~Cleanup() { f(); }
    } cleanup{[&] {
        shell("ip netns del " + ctr);
        in_ns(lab_.ns_cli, "nft delete table inet " + nat + "; sysctl -qw net.ipv4.ip_forward=0 "
                                                             "net.ipv6.conf.all.forwarding=0");
    }};
    const std::string dk = lab_.prefix + "dk";
    ASSERT_EQ(in_ns(lab_.ns_cli, "ip addr add 172.17.0.1/16 dev " + dk + " && ip -6 addr add fd17::1/64 dev " +
                                     dk + " nodad && ip link set " + dk +
                                     " up && sysctl -qw net.ipv4.ip_forward=1 net.ipv6.conf.all.forwarding=1")
                  .status,
              0);
    ASSERT_EQ(in_ns(ctr, "ip addr add 172.17.0.2/16 dev eth0 && ip -6 addr add fd17::2/64 dev eth0 nodad && "
                         "ip link set eth0 up && ip route add default via 172.17.0.1 && "
                         "ip -6 route add default via fd17::1")
                  .status,
              0);
    ASSERT_EQ(in_ns(lab_.ns_cli, "nft -f - <<'EOF'\ntable inet " + nat +
                                     " {\n  chain post {\n    type nat hook postrouting priority srcnat;\n"
                                     "    ip saddr 172.17.0.0/16 masquerade\n    ip6 saddr fd17::/64 masquerade\n"
                                     "  }\n}\nEOF")
                  .status,
              0);
    const std::string from_container = "dig +time=1 +tries=1 @" + lab_.isp_dns + " " + lab_.site_host +
                                       "; ping -6 -c 2 -i 0.2 -W 1 " + v6_router + "; ping -c 2 -i 0.2 -W 1 " +
                                       lab_.gateway + "; curl -sS --max-time 1 http://" + lab_.gateway + "/";
    reset();
    in_ns(ctr, from_container);
    const Counters open = settle();
    EXPECT_GT(open.dns, 0u);
    EXPECT_GT(open.v6, 0u);
    EXPECT_GT(open.lan, 0u);

    Bridge bridge(inst_);
    const json up = connect(bridge, 1, /*kill_switch=*/true);
    ASSERT_TRUE(healthy(up)) << up.dump() << "\n" << service_->log();
    reset();
    in_ns(ctr, from_container);
    const auto through = in_ns(ctr, "ping -c 2 -i 0.2 -W 2 " + lab_.inside_host);
    const Counters c = settle();
    print("forwarded, kill switch", c);
    EXPECT_EQ(c.clear(), 0u);
    EXPECT_EQ(through.status, 0) << "the container reaches the inside host through the tunnel\n" << through.out;
    EXPECT_EQ(phase(bridge.ask(3, "disconnect")), "disconnected");

    // Without the kill switch: DNS and IPv6 stay in, the rest goes where the routes lead.
    const json dns_only = connect(bridge, 4);
    ASSERT_TRUE(healthy(dns_only)) << dns_only.dump();
    reset();
    in_ns(ctr, from_container);
    const Counters d = settle();
    print("forwarded, dns protection", d);
    EXPECT_EQ(d.dns + d.v6, 0u);
    EXPECT_EQ(phase(bridge.ask(6, "disconnect")), "disconnected");
}

// As user nobody, UDP and TCP to the endpoint's address and port under the kill switch: only the
// tunnel's own socket passes there, and the tunnel still carries traffic.
TEST_F(Protection, only_the_tunnels_socket_passes_the_endpoint_permit) {
    Bridge bridge(inst_);
    const json up = connect(bridge, 1, /*kill_switch=*/true);
    ASSERT_TRUE(healthy(up)) << up.dump() << "\n" << service_->log();
    reset();
    const std::string payload(foreign_udp_length - 8, 'n');
    in_ns(lab_.ns_cli, "setpriv --reuid=nobody --regid=nogroup --clear-groups bash -c " +
                           quote("for i in $(seq 20); do printf " + payload + " > /dev/udp/" + lab_.endpoint_ip +
                                 "/" + lab_.endpoint_port + "; done; for i in 1 2 3; do timeout 2 bash -c 'printf x > /dev/tcp/" +
                                 lab_.endpoint_ip + "/" + lab_.endpoint_port + "'; done"));
    const auto through = in_ns(lab_.ns_cli, "ping -c 2 -i 0.2 -W 2 " + lab_.inside_host);
    const Counters c = settle();
    std::printf("protection endpoint permit, as nobody: udp=%llu tcp syn=%llu\n",
                static_cast<unsigned long long>(c.foreign_udp), static_cast<unsigned long long>(c.foreign_tcp));
    EXPECT_EQ(c.foreign_udp + c.foreign_tcp, 0u);
    EXPECT_EQ(through.status, 0) << through.out;
    EXPECT_GT(c.endpoint, 0u) << "the tunnel's own datagrams";
    EXPECT_EQ(phase(bridge.ask(3, "disconnect")), "disconnected");
}

// Twenty flushes under steady traffic (pings every 2 ms to the LAN router and over IPv6): each
// time the set is back, and the run prints how long it took from the flush to our table's return
// in the kernel's own notifications (median, max) and what left in clear meanwhile.
TEST_F(Protection, twenty_flushes_under_steady_traffic) {
    Bridge bridge(inst_);
    const json up = connect(bridge, 1, /*kill_switch=*/true);
    ASSERT_TRUE(healthy(up)) << up.dump() << "\n" << service_->log();
    const std::string at_connect = our_table();
    test_support::ChildProcess monitor(
        test_support::Launch({"ip", "netns", "exec", lab_.ns_cli, "nft", "monitor", "tables"}));
    // The monitor listens once it tells of a table of the test's own.
    const std::string probe = lab_.prefix + "probe";
    bool listening = false;
    for (int i = 0; i < 50 && !listening; ++i) {
        in_ns(lab_.ns_cli, "nft add table inet " + probe + " && nft delete table inet " + probe);
        while (auto line = monitor.read_line(100ms)) {
            if (line->find(probe) != std::string::npos) listening = true;
            if (listening) break;
        }
    }
    ASSERT_TRUE(listening);
    while (monitor.read_line(200ms)) {
    }
    test_support::ChildProcess v4(test_support::Launch(
        {"ip", "netns", "exec", lab_.ns_cli, "ping", "-q", "-i", "0.002", "-W", "1", lab_.gateway}));
    test_support::ChildProcess v6(test_support::Launch(
        {"ip", "netns", "exec", lab_.ns_cli, "ping", "-6", "-q", "-i", "0.002", "-W", "1", v6_router}));
    reset();
    std::vector<long long> took;
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(in_ns(lab_.ns_cli, "nft flush ruleset").status, 0);
        // From the kernel's notice of the flush to that of our table's return.
        long long gone = 0;
        bool back = false;
        while (auto line = monitor.read_line()) {
            if (*line == "delete table inet larkspire") gone = now_us();
            if (*line == "add table inet larkspire") {
                back = gone != 0;
                break;
            }
        }
        took.push_back(now_us() - gone);
        ASSERT_TRUE(back) << i;
        ASSERT_TRUE(table_back(at_connect)) << i;
    }
    v4.signal(SIGINT);
    v6.signal(SIGINT);
    (void)v4.wait();
    (void)v6.wait();
    const Counters c = settle();
    std::sort(took.begin(), took.end());
    std::printf("protection 20 flushes: flush to set back median %.1f ms, max %.1f ms; in clear over all 20: dns=%llu ipv6=%llu lan=%llu other=%llu\n",
                static_cast<double>(took[took.size() / 2]) / 1000.0, static_cast<double>(took.back()) / 1000.0,
                static_cast<unsigned long long>(c.dns), static_cast<unsigned long long>(c.v6),
                static_cast<unsigned long long>(c.lan), static_cast<unsigned long long>(c.other));
    EXPECT_TRUE(healthy(bridge.ask(3, "status")));
    EXPECT_EQ(phase(bridge.ask(4, "disconnect")), "disconnected");
}

// The service's wake-ups while an idle tunnel stands, over LK_IDLE_SECONDS (a measurement, run by
// hand).
TEST_F(Protection, wake_ups_of_an_idle_tunnel) {
    const char* seconds_text = std::getenv("LK_IDLE_SECONDS");
    if (!seconds_text) GTEST_SKIP() << "a measurement: set LK_IDLE_SECONDS";
    const int seconds = std::max(1, std::atoi(seconds_text));
    Bridge bridge(inst_);
    const json up = connect(bridge, 1, /*kill_switch=*/true);
    ASSERT_TRUE(healthy(up)) << up.dump() << "\n" << service_->log();
    std::this_thread::sleep_for(2s);  // the connect's own work settles
    const auto before = context_switches(service_->pid());
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const auto after = context_switches(service_->pid());
    long long total = 0;
    std::string threads;
    for (const auto& [name, n] : after) {
        const long long d = n - (before.count(name) ? before.at(name) : 0);
        total += d;
        if (d > 0) threads += " " + name + "=" + std::to_string(d);
    }
    std::printf("protection idle service %s: %lld context switches in %d s = %.2f per second;%s\n",
                service_program().c_str(), total, seconds, static_cast<double>(total) / seconds, threads.c_str());
    EXPECT_EQ(phase(bridge.ask(3, "disconnect")), "disconnected");
}
