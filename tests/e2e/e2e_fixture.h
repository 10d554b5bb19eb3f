#pragma once
// One installation and one supervised service per test, in the lab this process runs in; the
// client machine's network is recorded before the service starts and checked again at the end.
#include <gtest/gtest.h>

#include "e2e/e2e_harness.h"

namespace e2e {

class RoadTest : public ::testing::Test {
protected:
    // The service program the test installs; a test build with a fault hook overrides it.
    virtual std::string service_program() const { return E2E_SERVICE; }
    virtual std::map<std::string, std::string> service_env() const { return {}; }

    void SetUp() override {
        if (const auto why = lab_unavailable(); !why.empty()) GTEST_SKIP() << why;
        lab_ = *current_lab();
        inst_ = install(lab_, service_program());
        baseline_ = client_network(lab_, &inst_);
        service_ = std::make_unique<Service>(lab_, inst_, service_env());
        ASSERT_TRUE(service_->start()) << service_->log();
    }
    void TearDown() override {
        if (!service_) return;
        if (service_->running()) {
            EXPECT_EQ(service_->stop(), "EXIT 0") << service_->log();
        }
        const auto after = client_network(lab_, &inst_);
        EXPECT_EQ(after, baseline_) << describe_difference(baseline_, after);
    }

    // The lab's VPN server held by SIGSTOP; a test that pauses it resumes it in its TearDown.
    void pause_server() {
        server_pid_ = read_text(lab_.dir + "/wgsrv.pid");
        ASSERT_FALSE(server_pid_.empty());
        ASSERT_EQ(shell("kill -STOP " + server_pid_).status, 0);
    }
    void resume_server() {
        if (!server_pid_.empty()) shell("kill -CONT " + server_pid_);
        server_pid_.clear();
    }

    // A bridge asks for the user's key, the lab server learns it, and the bridge connects.
    json connect(Bridge& bridge, uint64_t id, bool kill_switch = false, bool allow_lan = false,
                 const std::string& tunnel_ip = "10.66.0.2") {
        const json key = bridge.ask(id, "public_key");
        if (!key.is_object() || !key.value("ok", false)) return key;
        if (!add_server_peer(lab_, key["result"]["public_key"].get<std::string>(), tunnel_ip)) return nullptr;
        return bridge.ask(id + 1, "connect", peer_config(lab_, kill_switch, allow_lan, tunnel_ip));
    }

    static bool healthy(const json& answer) {
        return answer.is_object() && answer.value("ok", false) &&
               answer["result"].value("phase", "") == "healthy" && answer["result"].value("connected", false);
    }
    static std::string phase(const json& answer) {
        if (!answer.is_object() || !answer.value("ok", false))
            return answer.is_null() ? "no answer" : answer.dump();
        return answer["result"].value("phase", "");
    }

    Lab lab_;
    Installation inst_;
    NetworkSnapshot baseline_;
    std::unique_ptr<Service> service_;
    std::string server_pid_;  // the paused server, while it is paused
};

}  // namespace e2e
