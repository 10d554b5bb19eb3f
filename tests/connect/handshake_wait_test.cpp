// The handshake wait and the health check after a connect: each failing check with its code,
// and the rollback that follows leaves nothing.
#include <gtest/gtest.h>

#include "connect/connect_fixture.h"

namespace connect_test {
namespace {

// One row of the failure table: arm plants a fault in the FakeWorld, and code and message are what
// wait_for_handshake must return.
struct HealthFault {
    const char* name;
    std::function<void(FakeWorld&)> arm;
    const char* code;
    const char* message;
};

TEST(HandshakeWait, every_failing_check_gives_its_code_and_the_rollback_leaves_nothing) {
    // The trailing number on some faults picks which matching call fails, so a fault can land past
    // calls the wait makes earlier.
    const std::vector<HealthFault> table = {
        {"route gone", [](FakeWorld& w) { w.routes.faults.fail(rt::Call::get, not_found, 1); },
         "route_verify_failed", "Win32 error 1168"},
        {"interface row", [](FakeWorld& w) { w.links.faults.fail(nc::Call::get_mtu, not_found); },
         "interface_verify_failed", "Win32 error 1168"},
        {"MTU moved", [](FakeWorld& w) { w.links.reported_mtu = 1500; }, "mtu_readback_mismatch",
         "mtu_readback_mismatch"},
        {"DNS read", [](FakeWorld& w) { w.dns.faults.fail(dn::Call::get_name_servers, access_denied); },
         "dns_read_failed", "Win32 error 5"},
        {"DNS moved", [](FakeWorld& w) { w.dns.reported = std::optional<std::string>("9.9.9.9"); },
         "dns_readback_mismatch", "dns_readback_mismatch"},
        {"firewall engine", [](FakeWorld& w) { w.firewall.faults.fail(fw::Call::open_engine, wfp_denied); },
         "wfp_engine_open_failed", "WFP error 0x80070005"},
        {"firewall provider",
         [](FakeWorld& w) { w.firewall.faults.fail(fw::Call::get_provider, fw::fwp::provider_not_found); },
         "wfp_provider_verify_failed", "WFP error 0x80320005"},
        {"firewall filter",
         [](FakeWorld& w) { w.firewall.faults.fail(fw::Call::get_filter, fw::fwp::filter_not_found, 3); },
         "wfp_filter_verify_failed", "WFP error 0x80320003"},
        {"DNS probe",
         [](FakeWorld& w) {
             w.dns_probe_answers.push_back(ipc::fail(errors::wire_error("dns_probe_failed", "Unknown host")));
         },
         "dns_probe_failed", "Unknown host"},
        {"HTTPS probe",
         [](FakeWorld& w) {
             w.https_probe_answers.push_back(
                 ipc::fail(errors::wire_error("https_probe_failed", "Connection timed out")));
         },
         "https_probe_failed", "Connection timed out"},
        {"HTTPS status",
         [](FakeWorld& w) {
             w.https_probe_answers.push_back(
                 ipc::fail(errors::http_status(errors::Code::https_probe_status_failed, 503)));
         },
         "https_probe_status_failed", "HTTP status 503"},
        {"no handshake", [](FakeWorld& w) { w.handshake_after_sleeps = -1; }, "handshake_timeout",
         "WireGuard handshake did not complete before connection timeout"},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.name);
        FakeWorld w;
        // The handshake is there at once, so each row stops at its own fault; only the
        // no-handshake row sets -1 and runs to the timeout.
        w.handshake_after_sleeps = 0;
        auto s = w.session();
        // Faults count from here: the connect's own calls came before.
        std::function<void(FakeWorld&)> arm = row.arm;
        // Other faults are armed after bring-up so they do not fail the connect; the no-handshake
        // row is armed before it.
        if (std::string(row.name) != "no handshake") {
            ASSERT_TRUE(service::bring_up_session(w.platform, s, FakeWorld::peer()));
            arm(w);
        } else {
            arm(w);
            ASSERT_TRUE(service::bring_up_session(w.platform, s, FakeWorld::peer()));
        }
        auto r = service::wait_for_handshake(w.platform, s);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code.spelling(), row.code);
        EXPECT_EQ(r.error().message, row.message);
        // A failed wait leaves the phase at waiting_handshake; the rollback is left to the
        // teardown below.
        EXPECT_EQ(s.phase, ipc::TunnelPhase::waiting_handshake);
        // What the dispatcher does next (the planned faults were one-shot and are spent).
        ASSERT_TRUE(service::teardown_session(w.platform, s));
        EXPECT_EQ(s.phase, ipc::TunnelPhase::disconnected);
        EXPECT_TRUE(w.clean());
        EXPECT_FALSE(w.journal_exists());
        // Teardown also drops the tunnel handle.
        EXPECT_FALSE(s.tunnel);
    }
}

// A failing probe ends the wait at once: no pause was slept and the HTTPS probe ran only once.
TEST(HandshakeWait, a_check_fails_at_once_without_retry) {
    FakeWorld w;
    auto s = w.session();
    ASSERT_TRUE(service::bring_up_session(w.platform, s, FakeWorld::peer()));
    w.https_probe_answers.push_back(ipc::fail(errors::wire_error("https_probe_failed", "refused")));
    ASSERT_FALSE(service::wait_for_handshake(w.platform, s));
    EXPECT_EQ(w.sleeps, 0);
    EXPECT_EQ(w.https_probes, 1);
}

// Each pause is 250 ms, so a handshake after 20 is 5 s in and the stored time is unix_base + 5;
// one DNS and one HTTPS probe then pass.
TEST(HandshakeWait, healthy_after_a_handshake_five_seconds_in) {
    FakeWorld w;
    w.handshake_after_sleeps = 20;
    auto s = w.session();
    ASSERT_TRUE(service::bring_up_session(w.platform, s, FakeWorld::peer()));
    ASSERT_TRUE(service::wait_for_handshake(w.platform, s));
    EXPECT_EQ(w.sleeps, 20);
    EXPECT_EQ(w.dns_probes, 1);
    EXPECT_EQ(w.https_probes, 1);
    EXPECT_EQ(s.phase, ipc::TunnelPhase::healthy);
    EXPECT_TRUE(s.status.connected);
    EXPECT_EQ(s.status.phase, ipc::TunnelPhase::healthy);
    EXPECT_EQ(s.status.stats.last_handshake_sec, w.unix_base + 5);
}

// A pause ends as soon as the tunnel reports its handshake, not after the full 250 ms.
TEST(HandshakeWait, a_reported_handshake_ends_the_pause_early) {
    FakeWorld w;
    w.handshake_after_sleeps = -1;
    std::vector<uint64_t> seen;
    // Replaces the clock's pause with one that records the handshake time it was given and
    // advances the steady clock by the full pause, or by 10 ms in the second.
    w.platform.clock.pause_for_handshake = [&](std::chrono::milliseconds pause, lkwg::TunnelCounters& c,
                                               uint64_t last) {
        EXPECT_EQ(pause, service::health_check_pause);
        seen.push_back(last);
        // The handshake comes 10 ms into the second pause, which then ends.
        w.steady_now += seen.size() == 2 ? std::chrono::milliseconds(10) : pause;
        if (seen.size() == 2) lkwg::publish_last_handshake(c, w.unix_now());
    };
    auto s = w.session();
    ASSERT_TRUE(service::bring_up_session(w.platform, s, FakeWorld::peer()));
    ASSERT_TRUE(service::wait_for_handshake(w.platform, s));
    // Both pauses began with no handshake yet (0); the check after the second finds the one
    // published during it.
    EXPECT_EQ(seen, (std::vector<uint64_t>{0, 0}));
    EXPECT_EQ(w.sleeps, 0);  // no plain sleep beside the pauses
    EXPECT_EQ(s.phase, ipc::TunnelPhase::healthy);
    EXPECT_EQ(w.https_probes, 1);
}

// With no handshake ever, the wait pauses 120 times at 250 ms, 30 s, and fails with
// handshake_timeout before any probe runs.
TEST(HandshakeWait, gives_up_at_the_first_stale_check_past_thirty_seconds) {
    FakeWorld w;
    w.handshake_after_sleeps = -1;
    auto s = w.session();
    ASSERT_TRUE(service::bring_up_session(w.platform, s, FakeWorld::peer()));
    w.counters->rx_bytes = 7;
    auto r = service::wait_for_handshake(w.platform, s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code.spelling(), "handshake_timeout");
    // 120 pauses of 250 ms: the check at 30 s is the last.
    EXPECT_EQ(w.sleeps, 120);
    EXPECT_EQ(w.dns_probes, 0);
    // Each stale result stores the counters.
    EXPECT_EQ(s.status.stats.rx_bytes, 7u);
}

TEST(HealthCheck, freshness_edges) {
    struct Row {
        uint64_t last, now;
        bool fresh;
    };
    // Fresh when last is nonzero, not after now and at most 180 s old: 1180 - 1000 = 180 is fresh,
    // 181 is not; last 0 is never fresh, and a last after now is stale.
    for (const Row& r : std::vector<Row>{{1000, 1180, true},
                                         {1000, 1181, false},
                                         {1000, 1000, true},
                                         {1001, 1000, false},
                                         {0, 100, false},
                                         {5, 0, false}}) {
        EXPECT_EQ(service::handshake_fresh(r.last, r.now, service::handshake_fresh_limit_sec), r.fresh)
            << r.last << " at " << r.now;
    }
}

TEST(HealthCheck, wrong_state_and_missing_tunnel) {
    FakeWorld w;
    auto s = w.session();
    // Before bring-up the phase is not waiting_handshake, so health_check refuses; after bring-up,
    // with the tunnel handle moved out, it reports tunnel_missing.
    auto r = service::health_check(w.platform, s, w.unix_now());
    EXPECT_EQ(r.error(), errors::wire_error("health_check_wrong_state",
                                            "Health check is only valid while waiting for handshake"));
    ASSERT_TRUE(service::bring_up_session(w.platform, s, FakeWorld::peer()));
    auto handle = std::move(s.tunnel);
    // reset leaves the session with no tunnel whatever the move left behind.
    s.tunnel.reset();
    EXPECT_EQ(service::health_check(w.platform, s, w.unix_now()).error().code.spelling(), "tunnel_missing");
}

TEST(HealthCheck, a_handshake_in_the_future_is_stale_until_the_time_out) {
    FakeWorld w;
    w.handshake_after_sleeps = -1;
    auto s = w.session();
    ASSERT_TRUE(service::bring_up_session(w.platform, s, FakeWorld::peer()));
    // A handshake an hour ahead of the clock is never fresh, so the wait runs to its timeout.
    w.counters->last_handshake_sec = w.unix_base + 3600;
    EXPECT_EQ(service::wait_for_handshake(w.platform, s).error().code.spelling(), "handshake_timeout");
}

}  // namespace
}  // namespace connect_test
