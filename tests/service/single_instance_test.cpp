// One service per installation: the start takes the instance lock before it touches anything,
// and a start that finds it taken changes nothing and never reports Running; nor does one
// without its firewall engine.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "platform/fake_appgroup.h"
#include "platform/fake_identity.h"
#include "platform/fake_pipe.h"
#include "platform/fake_servicemgr.h"
#include "platform/files.h"
#include "service/lifecycle.h"
#include "support/network_namespace.h"
#include "support/temp_folder.h"

namespace {

namespace sm = platform::servicemgr;

// Steps that only say which of them ran, and the instance claims seen when each ran.
struct Steps : service::NetworkSteps {
    // Holds the host by reference so recovery can read its claims at the moment it runs; the
    // fixture declares host before steps, so the host exists first.
    explicit Steps(sm::FakeServiceHost& service_host) : host(service_host) {}
    sm::FakeServiceHost& host;
    std::vector<std::string> calls;
    // Number of instance claims the host had seen when recovery ran; it stays 0 if recovery never
    // runs.
    size_t claims_at_recovery = 0;
    // When set, the firewall clean-up returns this error instead of success, so a test can stop
    // the start at that step.
    std::optional<ipc::ServiceError> firewall_fails;
    ipc::Result<> remove_own_firewall_objects() override {
        calls.push_back("firewall");
        if (firewall_fails) return ipc::fail(*firewall_fails);
        return ipc::Ok{};
    }
    ipc::Result<> recover_from_journal(const std::string&, const std::string&) override {
        calls.push_back("recovery");
        // The snapshot is taken here, not after the run, so a test can tell whether the lock was
        // claimed before recovery began.
        claims_at_recovery = host.claims().size();
        return ipc::Ok{};
    }
    // The session steps return success and do nothing.
    ipc::Result<> bring_up_session(service::TunnelSession&, const ipc::PeerConfig&) override {
        return ipc::Ok{};
    }
    ipc::Result<> wait_for_handshake(service::TunnelSession&) override { return ipc::Ok{}; }
    ipc::Result<> teardown_session(service::TunnelSession&) override { return ipc::Ok{}; }
    ipc::TunnelStats read_tunnel_stats(const service::TunnelSession&) override { return {}; }
};

class SingleInstance : public ::testing::Test {
protected:
    void SetUp() override {
        // Skips rather than fails when the test is not run as root.
        if (geteuid() != 0) GTEST_SKIP() << "needs root: the installation must be root's alone";
        const std::string service_dir = dir.path + "/svc";
        ASSERT_EQ(::mkdir(service_dir.c_str(), 0755), 0);
        // The machine's data root exists before any service starts.
        ASSERT_EQ(::mkdir((dir.path + "/data").c_str(), 0755), 0);
        // Gives the service directory a manifest entry: 64 'a' characters as the digest, two
        // spaces, then the file name.
        std::ofstream(service_dir + "/manifest.sha256")
            << std::string(64, 'a') << "  larkspire_desktop_core\n";
        // Paths come from the executable path inside svc and the data root made above; the test
        // stops if they are refused.
        auto p = service::paths_from(service_dir + "/larkspire_vpn_service", dir.path + "/data");
        ASSERT_TRUE(p);
        paths = *p;
        // The lambda returns the fixture's paths each time the service asks for them.
        env.paths = [this] { return paths; };
        // A unique suffix keeps the pipe names of separate test runs from colliding.
        env.pipe_name = "lk-instance-" + test_support::unique_suffix();
        env.app_group = &group;
    }

    test_support::TempFolder dir;
    service::ServicePaths paths;
    sm::FakeServiceHost host;
    Steps steps{host};
    platform::identity::FakeProcessIdentity os;
    platform::appgroup::FakeAppGroup group;
    // Built from the members declared above it, so host, steps, os and group already exist; each
    // call to the factory yields a fresh fake pipe server.
    service::ServiceEnvironment env{host, steps, os, platform::files::linux_file_system(),
                                    [] { return std::make_unique<platform::pipe::FakePipeServer>(); }};
};

TEST_F(SingleInstance, the_lock_is_taken_before_the_recovery_and_held_for_the_run) {
    ipc::Result<> ended = ipc::Ok{};
    // service_main runs inside the dispatcher on its own thread, so the test can wait for Running
    // and then send stop; ended is read only after join.
    std::thread dispatcher([&] { (void)host.run_dispatcher([&] { ended = service::service_main(env); }); });
    ASSERT_TRUE(host.wait_running());
    // The lock path is fixed under /run, not under the data root the test made.
    EXPECT_EQ(host.claims(), std::vector<std::string>{"/run/larkspire/service.lock"})
        << "the machine's, whatever ProgramData says";
    // Exactly one claim existed when recovery ran, so the lock was taken first.
    EXPECT_EQ(steps.claims_at_recovery, 1u);
    (void)host.send_control(sm::control::stop);
    dispatcher.join();
    EXPECT_TRUE(ended);
}

TEST_F(SingleInstance, a_second_instance_changes_nothing_and_fails) {
    // Makes the instance claim fail as if another service held the lock; run_dispatcher runs here
    // on the test thread and returns once service_main has.
    host.faults.fail(sm::Call::claim_instance, platform::win32::service_already_running);
    ipc::Result<> ended = ipc::Ok{};
    ASSERT_TRUE(host.run_dispatcher([&] { ended = service::service_main(env); }));
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error().code.spelling(), "service_already_running");
    EXPECT_EQ(ended.error().message, "An instance of the service is already running. (0x80070420)");
    // An empty list means the start returned before the firewall step.
    EXPECT_TRUE(steps.calls.empty()) << "neither the firewall clean-up nor the recovery ran";
    // The app group's release_all was never called.
    EXPECT_EQ(group.faults.count_of(platform::appgroup::Call::release_all), 0);
    EXPECT_TRUE(host.reports().empty()) << "no Running report";
    // Checked after the dispatcher has returned, so Running was never reached, not merely not yet
    // reached.
    EXPECT_FALSE(host.wait_running());
}

TEST_F(SingleInstance, a_lock_that_cannot_be_made_also_stops_the_start) {
    // A different failure of the same claim maps to instance_lock_failed, with the lock path
    // leading the message.
    host.faults.fail(sm::Call::claim_instance, platform::win32::access_denied);
    ipc::Result<> ended = ipc::Ok{};
    ASSERT_TRUE(host.run_dispatcher([&] { ended = service::service_main(env); }));
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error().code.spelling(), "instance_lock_failed");
    EXPECT_EQ(ended.error().message, "/run/larkspire/service.lock: Access is denied. (0x80070005)");
    EXPECT_TRUE(steps.calls.empty());
    EXPECT_TRUE(host.reports().empty());
}

TEST_F(SingleInstance, a_firewall_engine_that_cannot_be_opened_stops_the_start_before_running) {
    // As without CAP_NET_ADMIN: every connect would fail, so the start does.
    steps.firewall_fails = errors::wfp(errors::Code::wfp_engine_open_failed, 0x80070005);
    ipc::Result<> ended = ipc::Ok{};
    ASSERT_TRUE(host.run_dispatcher([&] { ended = service::service_main(env); }));
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error().code.spelling(), "wfp_engine_open_failed");
    // rfind from position 0 returns 0 only when the message starts with this prefix; the rest of
    // the message is not checked.
    EXPECT_EQ(ended.error().message.rfind("the firewall engine (nftables) cannot be opened: WFP error ", 0), 0u)
        << ended.error().message;
    // The firewall step ran and failed, and recovery did not run after it.
    EXPECT_EQ(steps.calls, std::vector<std::string>{"firewall"}) << "no recovery without the engine";
    EXPECT_TRUE(host.reports().empty()) << "no Running report";
}

}  // namespace
