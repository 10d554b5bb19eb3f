// SIGKILL of the service at each step of a connect (after each journaled change), while it waits
// for the handshake, and in the healthy state; then a restart: nothing of the tunnel is left on the
// client machine, the journal is gone, and the next connect works.
#include <filesystem>

#include "e2e_fixture.h"

using namespace e2e;

namespace {

class Crash : public RoadTest {
protected:
    std::string service_program() const override { return E2E_CRASH_SERVICE; }

    // A new run of the same installation (same ProgramData and DNS state), with a crash point or none.
    std::unique_ptr<Service> restart(std::map<std::string, std::string> env = {}) {
        auto s = std::make_unique<Service>(lab_, inst_, std::move(env));
        EXPECT_TRUE(s->start()) << s->log();
        return s;
    }
    // After a crash: restart, check that start-up recovery left nothing, connect, disconnect.
    void expect_recovered(const std::string& where) {
        SCOPED_TRACE(where);
        service_ = restart();
        const auto now = client_network(lab_);
        EXPECT_EQ(now, baseline_) << describe_difference(baseline_, now);
        EXPECT_FALSE(std::filesystem::exists(inst_.journal()));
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
};

}  // namespace

TEST_F(Crash, at_each_step_of_a_connect) {
    ASSERT_TRUE(server_peer());
    PublicSite site(lab_, inst_.data + "/..");
    ASSERT_TRUE(site.ready()) << site.error();
    const json config = site.config(/*kill_switch=*/true, /*allow_lan=*/true);
    std::vector<std::string> steps;
    for (int at = 1; at < 64; ++at) {
        std::filesystem::remove(step_log());
        service_->stop();
        service_ = restart({{"LK_E2E_CRASH_AT", std::to_string(at)}, {"LK_E2E_STEP_LOG", step_log()}});
        Bridge bridge(inst_);
        const json answer = bridge.ask(1, "connect", config);
        if (at == 1) E2E_SKIP_IF_CONNECT_UNBUILT(answer);
        if (healthy(answer)) {
            // Past the last step: every step has had its crash.
            EXPECT_EQ(phase(bridge.ask(2, "disconnect")), "disconnected");
            break;
        }
        ASSERT_FALSE(answer.value("ok", true)) << answer.dump();
        EXPECT_EQ(answer.value("error_code", "").rfind("pipe_", 0), 0u) << answer.dump();
        EXPECT_EQ(service_->next_report(), "SIGNAL 9") << service_->log();
        service_->stop();
        const std::string log = read_text(step_log());
        steps.push_back(log.substr(log.rfind(' ', log.size() - 2) + 1));
        while (!steps.back().empty() && steps.back().back() == '\n') steps.back().pop_back();
        std::printf("crash after step %d (%s)\n", at, steps.back().c_str());
        expect_recovered("after step " + steps.back());
    }
    EXPECT_GE(steps.size(), 5u) << "the connect journals at least the tunnel, routes, filters and DNS";
}

TEST_F(Crash, while_waiting_for_the_handshake) {
    ASSERT_TRUE(server_peer());
    // Learn the steps of a whole connect, then hold the server so that the wait goes on.
    service_->stop();
    service_ = restart({{"LK_E2E_STEP_LOG", step_log()}});
    {
        Bridge bridge(inst_);
        const json up = bridge.ask(1, "connect", peer_config(lab_, false, false));
        E2E_SKIP_IF_CONNECT_UNBUILT(up);
        ASSERT_TRUE(healthy(up)) << up.dump();
        EXPECT_EQ(phase(bridge.ask(2, "disconnect")), "disconnected");
    }
    std::string log = read_text(step_log());
    const std::string last = log.substr(log.rfind('\n', log.size() - 2) + 1);
    const std::string last_step = last.substr(last.find(' ') + 1, last.size() - last.find(' ') - 2);
    const int count = std::atoi(last.c_str());
    service_->stop();
    std::filesystem::remove(step_log());

    const std::string server = read_text(lab_.dir + "/wgsrv.pid");
    ASSERT_EQ(shell("kill -STOP " + server).status, 0);
    service_ = restart({{"LK_E2E_STEP_LOG", step_log()}});
    Bridge bridge(inst_);
    ASSERT_TRUE(bridge.write_raw(
        json({{"id", 5}, {"command", "connect"}, {"payload", peer_config(lab_, false, false)}}).dump() +
        "\n"));
    const bool waiting = wait_for_line_in_file(step_log(), std::to_string(count) + " " + last_step);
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
    E2E_SKIP_IF_CONNECT_UNBUILT(up);
    ASSERT_TRUE(healthy(up)) << up.dump();
    EXPECT_EQ(in_ns(lab_.ns_cli, "ping -c 1 -W 5 " + lab_.inside_host).status, 0);
    ASSERT_TRUE(service_->kill_hard());
    EXPECT_TRUE(std::filesystem::exists(inst_.journal()));
    // The bridge sees no service until the restart.
    EXPECT_EQ(bridge.ask(2, "status").value("error_code", ""), "vpn_service_unavailable");
    expect_recovered("in the healthy state");
    EXPECT_EQ(phase(bridge.ask(3, "status")), "disconnected");
}
