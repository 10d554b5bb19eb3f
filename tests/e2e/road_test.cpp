// The road of a connect request as the app drives it: bridge -> service -> tunnel, traffic through
// the tunnel, status and counters, disconnect; a timed connect with the kill switch; the start-up
// disconnect of a second bridge; the owner rules against another user; a server that never answers.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "e2e/e2e_fixture.h"

using namespace e2e;

namespace {

constexpr uid_t other_uid = 54321;

class Road : public RoadTest {
protected:
    json stats(Bridge& b, uint64_t id) {
        const json a = b.ask(id, "stats");
        return a.is_object() && a.value("ok", false) ? a["result"] : json(nullptr);
    }
};

long long wall_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The service that writes the wall-clock time of each connect step and probe to its log.
class TimedRoad : public Road {
protected:
    std::string service_program() const override { return E2E_TIMED_SERVICE; }
    std::map<std::string, std::string> service_env() const override {
        return {{"LK_TEST_SITE_HOST", lab_.site_host}, {"LK_TEST_SITE_URL", lab_.site_url}};
    }
    // Each event of the log ("step dns_set", "dns_probe_start", ...) with its time.
    std::map<std::string, long long> timing() const {
        std::map<std::string, long long> events;
        std::istringstream log(read_text(inst_.data + "/connect-timing.log"));
        for (std::string line; std::getline(log, line);) {
            const auto space = line.rfind(' ');
            if (space != std::string::npos)
                events[line.substr(0, space)] = std::atoll(line.c_str() + space + 1);
        }
        return events;
    }
};

// Where the time of a connect goes: its steps, the wait for the handshake and the two probes.
void print_timing(long long start, long long end, const std::map<std::string, long long>& t) {
    const auto at = [&](const char* event, long long otherwise) {
        const auto it = t.find(event);
        return it == t.end() ? otherwise : it->second;
    };
    const long long steps_done = at("step dns_set", start);
    const long long probes_start = at("dns_probe_start", steps_done);
    const long long probes_end = at("https_probe_end", probes_start);
    const long long dns_probe_end = at("dns_probe_end", probes_start);
    std::printf(
        "TIMING connect_to_healthy_ms=%lld connect_steps_ms=%lld handshake_wait_ms=%lld probes_ms=%lld "
        "dns_probe_ms=%lld https_probe_ms=%lld\n",
        end - start, steps_done - start, probes_start - steps_done, probes_end - probes_start,
        dns_probe_end - probes_start, probes_end - dns_probe_end);
    std::fflush(stdout);
}

}  // namespace

TEST_F(Road, connect_carries_traffic_counts_it_and_disconnects) {
    Bridge bridge(inst_);
    const json health = bridge.ask(1, "health");
    ASSERT_TRUE(health.value("ok", false)) << health.dump() << service_->log();
    const json up = connect(bridge, 2);
    ASSERT_TRUE(healthy(up)) << up.dump() << "\n" << service_->log();
    EXPECT_EQ(up.value("id", 0u), 3u);
    EXPECT_EQ(up.value("protocol_version", 0), 1);

    const json before = stats(bridge, 4);
    ASSERT_TRUE(before.is_object());
    EXPECT_GT(before.value("last_handshake_sec", uint64_t{0}), uint64_t{0}) << before.dump();

    // Routes into the tunnel, the tunnel's DNS in the resolver file, and real traffic.
    EXPECT_NE(in_ns(lab_.ns_cli, "ip route get " + lab_.inside_host).out.find("dev Larkspire"),
              std::string::npos);
    EXPECT_NE(read_text("/etc/netns/" + lab_.ns_cli + "/resolv.conf").find("nameserver " + lab_.dns),
              std::string::npos);
    const auto ping = in_ns(lab_.ns_cli, "ping -c 3 -W 5 " + lab_.inside_host);
    EXPECT_EQ(ping.status, 0) << ping.out;
    // The name resolves through the tunnel's DNS (the ISP's would give the leak address).
    const auto fetch = in_cli_ca(
        lab_, "curl -sS -o /dev/null -w '%{http_code} %{remote_ip}' --max-time 10 " + quote(lab_.site_url));
    EXPECT_EQ(fetch.out, "200 " + lab_.inside_host) << fetch.out;

    const json after = stats(bridge, 5);
    ASSERT_TRUE(after.is_object());
    EXPECT_GT(after.value("rx_bytes", uint64_t{0}), before.value("rx_bytes", uint64_t{0})) << after.dump();
    EXPECT_GT(after.value("tx_bytes", uint64_t{0}), before.value("tx_bytes", uint64_t{0})) << after.dump();
    const json status = bridge.ask(6, "status");
    EXPECT_EQ(phase(status), "healthy");
    EXPECT_TRUE(status["result"].value("connected", false)) << status.dump();
    // Status carries the session's record (the counters of its health check); stats are live.
    EXPECT_GT(status["result"]["stats"].value("last_handshake_sec", uint64_t{0}), uint64_t{0})
        << status.dump();
    EXPECT_LE(status["result"]["stats"].value("tx_bytes", uint64_t{0}), after.value("tx_bytes", uint64_t{0}));
    const json legacy = bridge.ask(7, "is_connected");
    EXPECT_EQ(phase(legacy), "healthy");

    const json again = bridge.ask(8, "connect", peer_config(lab_, false, false));
    EXPECT_EQ(again.value("error_code", ""), "already_connected") << again.dump();

    const json down = bridge.ask(9, "disconnect");
    EXPECT_EQ(phase(down), "disconnected") << down.dump();
    EXPECT_FALSE(down["result"].value("connected", true));
    EXPECT_EQ(phase(bridge.ask(10, "status")), "disconnected");
    EXPECT_EQ(client_network(lab_, &inst_), baseline_)
        << describe_difference(baseline_, client_network(lab_, &inst_));
    EXPECT_FALSE(std::filesystem::exists(inst_.journal()));
    EXPECT_EQ(in_ns(lab_.ns_cli, "ping -c 1 -W 2 " + lab_.inside_host).status, 1);

    const json shut = bridge.ask(11, "shutdown");
    EXPECT_TRUE(shut.value("ok", false)) << shut.dump();
    EXPECT_EQ(bridge.finish(), 0);
    EXPECT_EQ(bridge.error_output(), "");
    // Of the whole cycle only the refused second connect reaches the journal: nothing of the
    // user's activity.
    EXPECT_EQ(service_->log(), "<3>connect failed: already_connected: already_connected\n");
}

// The kill switch lets the tunnel through and nothing past it: names resolve on the tunnel's DNS,
// and the ISP's router, on the physical link's own subnet, stays out of reach.
TEST_F(TimedRoad, a_kill_switch_connect_reaches_the_inside_only_and_prints_its_timing) {
    Bridge bridge(inst_);
    const json key = bridge.ask(1, "public_key");
    ASSERT_TRUE(key.value("ok", false)) << key.dump();
    ASSERT_TRUE(add_server_peer(lab_, key["result"].value("public_key", "")));
    const long long start = wall_ms();
    const json up = bridge.ask(2, "connect", peer_config(lab_, /*kill_switch=*/true, /*allow_lan=*/false));
    const long long end = wall_ms();
    ASSERT_TRUE(healthy(up)) << up.dump() << "\n" << service_->log();
    print_timing(start, end, timing());

    EXPECT_EQ(in_ns(lab_.ns_cli, "ping -c 1 -W 3 " + lab_.inside_host).status, 0);
    // The ISP's resolver would answer both names with the leak address.
    for (const std::string& name : {lab_.site_host, std::string("inside.lab.test")}) {
        const auto resolved = in_ns(lab_.ns_cli, "getent ahostsv4 " + quote(name) + " | head -n 1");
        EXPECT_EQ(resolved.out.substr(0, resolved.out.find(' ')), lab_.inside_host)
            << name << ": " << resolved.out;
    }
    EXPECT_NE(in_ns(lab_.ns_cli, "ping -c 1 -W 2 " + lab_.gateway).status, 0)
        << "the ISP's router answered beside the tunnel";

    EXPECT_EQ(phase(bridge.ask(3, "disconnect")), "disconnected");
    EXPECT_FALSE(std::filesystem::exists(inst_.journal()));
}

TEST_F(Road, a_second_bridge_of_the_same_user_disconnects_the_old_tunnel) {
    Bridge first(inst_);
    const json up = connect(first, 1);
    ASSERT_TRUE(healthy(up)) << up.dump() << "\n" << service_->log();
    // The new bridge sends its disconnect (id 0) before it reads a line: the first answer comes after.
    Bridge second(inst_);
    EXPECT_EQ(phase(second.ask(1, "status")), "disconnected");
    EXPECT_EQ(phase(first.ask(3, "status")), "disconnected");
    EXPECT_EQ(client_network(lab_, &inst_), baseline_)
        << describe_difference(baseline_, client_network(lab_, &inst_));
}

TEST_F(Road, another_user_is_refused_while_the_tunnel_is_owned) {
    Bridge owner(inst_);
    const json up = connect(owner, 1);
    ASSERT_TRUE(healthy(up)) << up.dump() << "\n" << service_->log();
    const std::string owner_key = owner.ask(3, "public_key")["result"].value("public_key", "");

    // Its start-up disconnect is refused too (and dropped): the tunnel stays up.
    Bridge other(inst_, other_uid);
    for (const std::string command : {"status", "stats", "disconnect"}) {
        const json a = other.ask(10, command);
        EXPECT_EQ(a.value("error_code", ""), "tunnel_owned_by_other_user") << command << ": " << a.dump();
    }
    const json busy = other.ask(11, "connect", peer_config(lab_, false, false, "10.66.0.3"));
    EXPECT_EQ(busy.value("error_code", ""), "tunnel_busy") << busy.dump();
    EXPECT_TRUE(other.ask(12, "health").value("ok", false));
    const json key = other.ask(13, "public_key");
    ASSERT_TRUE(key.value("ok", false)) << key.dump();
    EXPECT_NE(key["result"].value("public_key", ""), owner_key);
    EXPECT_EQ(other.finish(), 0);
    EXPECT_EQ(other.error_output(), "");

    EXPECT_EQ(phase(owner.ask(4, "status")), "healthy");
    EXPECT_EQ(in_ns(lab_.ns_cli, "ping -c 1 -W 5 " + lab_.inside_host).status, 0);
    EXPECT_EQ(phase(owner.ask(5, "disconnect")), "disconnected");
}

TEST_F(Road, another_user_may_connect_once_the_owner_disconnected) {
    Bridge owner(inst_);
    const json up = connect(owner, 1);
    ASSERT_TRUE(healthy(up)) << up.dump();
    EXPECT_EQ(phase(owner.ask(3, "disconnect")), "disconnected");
    EXPECT_EQ(owner.finish(), 0);

    Bridge other(inst_, other_uid);
    const json second = connect(other, 1, false, false, "10.66.0.3");
    ASSERT_TRUE(healthy(second)) << second.dump() << "\n" << service_->log();
    EXPECT_EQ(in_ns(lab_.ns_cli, "ping -c 1 -W 5 " + lab_.inside_host).status, 0);
    Bridge root_again(inst_);  // its start-up disconnect is not the owner's
    EXPECT_EQ(root_again.ask(1, "status").value("error_code", ""), "tunnel_owned_by_other_user");
    EXPECT_EQ(phase(other.ask(3, "disconnect")), "disconnected");
}

// The lab's server does not know this installation's key, so it drops every initiation without a
// word: the connect ends with handshake_timeout, and the rollback leaves the machine as it was
// (the fixture compares it at the end).
TEST_F(Road, a_server_that_never_answers_ends_the_connect_with_handshake_timeout) {
    Bridge bridge(inst_);
    const json key = bridge.ask(3, "public_key");
    ASSERT_TRUE(key.value("ok", false)) << key.dump();
    const json answer =
        bridge.ask(1, "connect", peer_config(lab_, /*kill_switch=*/true, /*allow_lan=*/false));
    EXPECT_EQ(answer.value("error_code", ""), "handshake_timeout") << answer.dump() << "\n"
                                                                   << service_->log();
    const json status = bridge.ask(2, "status");
    EXPECT_EQ(phase(status), "disconnected");
    EXPECT_FALSE(status["result"].value("connected", true)) << status.dump();
    // One line for the journal, with the code and the cause and nothing of the tunnel's keys or
    // addresses.
    const std::string log = service_->log();
    EXPECT_EQ(log,
              "<3>connect failed: handshake_timeout: WireGuard handshake did not complete before connection "
              "timeout\n");
    for (const std::string& secret : {key["result"].value("public_key", "?"), lab_.server_public_key,
                                      lab_.endpoint_ip, lab_.dns, std::string("10.66.0.2")})
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
}
