// SIGKILL of the service at every point of a connect where the machine's state changes (before
// and after each tunnel, route, firewall, MTU and DNS call, after each journaled record), for both
// firewall modes with LAN access on and off; the same with the journal's last line torn; while it
// waits for the handshake; and in the healthy state. After the restart the client machine is as it
// was before the connect, and the next connect works.
#include <filesystem>
#include <fstream>
#include <sstream>

#include "e2e/e2e_fixture.h"

using namespace e2e;

namespace {

namespace fs = std::filesystem;

class Crash : public RoadTest {
protected:
    std::string service_program() const override { return E2E_CRASH_SERVICE; }

    // A new run of the same installation (same ProgramData and DNS state), with a crash point or none.
    std::unique_ptr<Service> restart(std::map<std::string, std::string> env = {}) {
        auto s = std::make_unique<Service>(lab_, inst_, std::move(env));
        EXPECT_TRUE(s->start()) << s->log();
        return s;
    }
    // The client machine as it was before the connect.
    void expect_untouched(const std::string& where) {
        const auto now = client_network(lab_, &inst_);
        EXPECT_TRUE(now == baseline_) << where << ":\n" << describe_difference(baseline_, now);
    }
    // After a crash: restart, check that start-up recovery left nothing, connect, disconnect.
    void expect_recovered(const std::string& where) {
        SCOPED_TRACE(where);
        service_ = restart();
        expect_untouched(where);
        EXPECT_FALSE(fs::exists(inst_.journal()));
        Bridge bridge(inst_);
        const json up = bridge.ask(1, "connect", peer_config(lab_, true, false));
        EXPECT_TRUE(healthy(up)) << up.dump() << "\n" << service_->log();
        EXPECT_EQ(phase(bridge.ask(2, "disconnect")), "disconnected");
    }
    bool server_peer() {
        Bridge b(inst_);
        const json key = b.ask(1, "public_key");
        return key.value("ok", false) && add_server_peer(lab_, key["result"].value("public_key", ""));
    }
    std::string step_log() const { return inst_.data + "/../steps.log"; }

    // The points of one whole connect with CONFIG, up to its last journaled record.
    std::vector<std::string> points_of(const json& config) {
        fs::remove(step_log());
        service_->stop();
        service_ = restart({{"LK_E2E_STEP_LOG", step_log()}});
        Bridge bridge(inst_);
        const json up = bridge.ask(1, "connect", config);
        EXPECT_TRUE(healthy(up)) << up.dump() << "\n" << service_->log();
        EXPECT_EQ(phase(bridge.ask(2, "disconnect")), "disconnected");
        std::vector<std::string> points;
        size_t last_record = 0;
        std::istringstream log(read_text(step_log()));
        for (std::string line; std::getline(log, line);) {
            points.push_back(line.substr(line.find(' ') + 1));
            if (points.back() == "journal dns_set") last_record = points.size();
        }
        points.resize(last_record);
        return points;
    }

    // Kills the service at point N (VARIABLE names how) of a connect with CONFIG, then restarts it.
    // CHANGES_LEFT: the point follows a journaled change, which the machine still shows until
    // the restart recovers it (so that "nothing left" afterwards is the recovery's doing).
    void crash_at(const char* variable, size_t n, const json& config, bool changes_left = false) {
        service_->stop();
        service_ = restart({{variable, std::to_string(n)}});
        Bridge bridge(inst_);
        const json answer = bridge.ask(1, "connect", config);
        ASSERT_FALSE(answer.value("ok", true)) << answer.dump();
        EXPECT_EQ(answer.value("error_code", "").rfind("pipe_", 0), 0u) << answer.dump();
        EXPECT_EQ(service_->next_report(), "SIGNAL 9") << service_->log();
        if (changes_left) {
            EXPECT_FALSE(client_network(lab_, &inst_) == baseline_) << "the crash left nothing to recover";
        }
        service_->stop();
        service_ = restart();
    }
};

// A crash right after a journaled change leaves that change for the restart to undo; not the
// tunnel's record alone: the kernel removes the TUN device with the last descriptor of its process.
bool leaves_changes(const std::string& point) {
    return point.rfind("journal ", 0) == 0 && point != "journal tunnel_started";
}

struct Mode {
    const char* name;
    bool kill_switch, allow_lan;
};

}  // namespace

TEST_F(Crash, at_every_point_of_a_connect_nothing_is_left_after_the_restart) {
    ASSERT_TRUE(server_peer());
    PublicSite site(lab_, inst_.data + "/..");
    ASSERT_TRUE(site.ready()) << site.error();
    for (const Mode mode :
         {Mode{"kill switch, LAN access", true, true}, Mode{"kill switch", true, false},
          Mode{"LAN access", false, true}, Mode{"no kill switch, no LAN access", false, false}}) {
        SCOPED_TRACE(mode.name);
        json config = site.config(mode.kill_switch, mode.allow_lan);
        // A private name server beside the public one: with LAN access it gets its own route.
        config["dns"].push_back(lab_.dns);
        const auto points = points_of(config);
        ASSERT_GE(points.size(), 12u) << "tunnel, routes, filters, MTU, DNS and their records";
        for (size_t n = 1; n <= points.size(); ++n) {
            const std::string where =
                std::string(mode.name) + ": killed at " + std::to_string(n) + " " + points[n - 1];
            std::printf("%s\n", where.c_str());
            crash_at("LK_E2E_CRASH_AT", n, config, leaves_changes(points[n - 1]));
            expect_untouched(where);
            EXPECT_FALSE(fs::exists(inst_.journal())) << where;
        }
    }
    expect_recovered("after every point");
}

TEST_F(Crash, with_a_torn_last_line_nothing_is_left_and_the_journal_is_kept_for_a_person) {
    ASSERT_TRUE(server_peer());
    PublicSite site(lab_, inst_.data + "/..");
    ASSERT_TRUE(site.ready()) << site.error();
    json config = site.config(true, true);
    config["dns"].push_back(lab_.dns);
    const auto points = points_of(config);
    const fs::path aside = fs::path(inst_.journal()).parent_path() / "recovery.unreadable.jsonl";
    std::string torn;
    for (size_t n = 1; n <= points.size(); ++n) {
        if (points[n - 1].rfind("journal ", 0) != 0) continue;
        const std::string where = "torn at " + std::to_string(n) + " " + points[n - 1];
        std::printf("%s\n", where.c_str());
        crash_at("LK_E2E_TEAR_AT", n, config);
        expect_untouched(where);
        // Unreadable: the start-up recovery reports it and leaves the file as it was.
        torn = read_text(inst_.journal());
        EXPECT_FALSE(torn.empty()) << where;
        EXPECT_NE(torn.back(), '\n') << where;
        fs::remove(inst_.journal());
    }
    // The next connect keeps the unread journal beside the new one.
    std::ofstream(inst_.journal()) << torn;
    Bridge bridge(inst_);
    const json up = bridge.ask(1, "connect", config);
    EXPECT_TRUE(healthy(up)) << up.dump() << "\n" << service_->log();
    EXPECT_EQ(read_text(aside.string()), torn);
    EXPECT_EQ(phase(bridge.ask(2, "disconnect")), "disconnected");
    EXPECT_FALSE(fs::exists(inst_.journal()));
    fs::remove(aside);
}

TEST_F(Crash, while_waiting_for_the_handshake) {
    ASSERT_TRUE(server_peer());
    // Learn the points of a whole connect, then hold the server so that the wait goes on.
    const auto points = points_of(peer_config(lab_, false, false));
    ASSERT_FALSE(points.empty());
    service_->stop();
    fs::remove(step_log());

    const std::string server = read_text(lab_.dir + "/wgsrv.pid");
    ASSERT_EQ(shell("kill -STOP " + server).status, 0);
    service_ = restart({{"LK_E2E_STEP_LOG", step_log()}});
    Bridge bridge(inst_);
    ASSERT_TRUE(bridge.write_raw(
        json({{"id", 5}, {"command", "connect"}, {"payload", peer_config(lab_, false, false)}}).dump() +
        "\n"));
    const bool waiting =
        wait_for_line_in_file(step_log(), std::to_string(points.size()) + " " + points.back());
    EXPECT_TRUE(waiting) << read_text(step_log());
    EXPECT_TRUE(service_->kill_hard());
    shell("kill -CONT " + server);
    const auto answer = bridge.read_line();
    ASSERT_TRUE(answer);
    EXPECT_NE(answer->find("\"ok\":false"), std::string::npos) << *answer;
    expect_recovered("in the handshake wait");
}

TEST_F(Crash, in_the_healthy_state) {
    ASSERT_TRUE(server_peer());
    Bridge bridge(inst_);
    const json up = bridge.ask(1, "connect", peer_config(lab_, true, false));
    ASSERT_TRUE(healthy(up)) << up.dump();
    EXPECT_EQ(in_ns(lab_.ns_cli, "ping -c 1 -W 5 " + lab_.inside_host).status, 0);
    ASSERT_TRUE(service_->kill_hard());
    EXPECT_TRUE(std::filesystem::exists(inst_.journal()));
    // The bridge sees no service until the restart.
    EXPECT_EQ(bridge.ask(2, "status").value("error_code", ""), "vpn_service_unavailable");
    expect_recovered("in the healthy state");
    EXPECT_EQ(phase(bridge.ask(3, "status")), "disconnected");
}
