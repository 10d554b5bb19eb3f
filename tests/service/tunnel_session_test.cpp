/*
 * Checks the tunnel phase machine, then how command dispatch reacts when network steps fail. The
 * first test tries every ordered pair of phases against a table of allowed moves. The dispatch
 * tests run `dispatch_command` through the `Dispatcher` fixture. Its `ScriptedSteps` return
 * whatever outcome the test set beforehand. Each test then inspects the owner and session slots of
 * the service state.
 */
#include "service/tunnel_session.h"

#include <gtest/gtest.h>

#include <set>

#include "platform/fake_protect.h"
#include "service/dispatch.h"
#include "support/temp_folder.h"

using ipc::TunnelPhase;
using P = TunnelPhase;

TEST(TransitionState, allows_exactly_the_table) {
    // The twelve allowed moves; every pair not listed must be refused, so a move added to
    // transition_state has to be added here too.
    const std::set<std::pair<P, P>> legal = {
        {P::disconnected, P::preparing},         {P::preparing, P::waiting_handshake},
        {P::preparing, P::rolling_back},         {P::waiting_handshake, P::healthy},
        {P::waiting_handshake, P::rolling_back}, {P::healthy, P::disconnecting},
        {P::healthy, P::rolling_back},           {P::disconnecting, P::disconnected},
        {P::disconnecting, P::rolling_back},     {P::rolling_back, P::disconnected},
        {P::rolling_back, P::recovery_required}, {P::recovery_required, P::rolling_back},
    };
    const P all[] = {P::disconnected,  P::preparing,    P::waiting_handshake, P::healthy,
                     P::disconnecting, P::rolling_back, P::recovery_required};
    // Seven phases give 49 pairs, including each phase to itself, which the table never allows.
    for (P from : all) {
        for (P to : all) {
            P phase = from;
            auto r = service::transition_state(phase, to);
            if (legal.count({from, to})) {
                EXPECT_TRUE(r);
                EXPECT_EQ(phase, to);
            } else {
                // ASSERT rather than EXPECT because the next lines read r.error(), which exists
                // only on a refusal.
                ASSERT_FALSE(r);
                EXPECT_EQ(phase, from) << "unchanged when refused";
                EXPECT_EQ(r.error().code.spelling(), "illegal_transition");
            }
        }
    }
    // The refusal message names both phases by their display names, not by their wire spellings.
    P phase = P::healthy;
    EXPECT_EQ(service::transition_state(phase, P::preparing).error().message,
              "Transisi Healthy ke Preparing tidak diizinkan");
    phase = P::disconnected;
    EXPECT_EQ(service::transition_state(phase, P::rolling_back).error().message,
              "Transisi Disconnected ke RollingBack tidak diizinkan");
}

namespace {

// Steps whose outcome each test picks.
struct ScriptedSteps : service::NetworkSteps {
    // Outcomes returned by bring_up_session and wait_for_handshake; both succeed unless a test
    // sets a failure.
    ipc::Result<> bring_up = ipc::Ok{}, handshake = ipc::Ok{};
    bool teardown_fails = false;
    int teardowns = 0;
    ipc::Result<> remove_own_firewall_objects() override { return ipc::Ok{}; }
    ipc::Result<> recover_from_journal(const std::string&, const std::string&) override { return ipc::Ok{}; }
    // Moves to preparing even when the scripted result is a failure, so dispatch sees a session
    // that has left disconnected.
    ipc::Result<> bring_up_session(service::TunnelSession& s, const ipc::PeerConfig&) override {
        (void)service::transition_state(s.phase, P::preparing);
        return bring_up;
    }
    ipc::Result<> wait_for_handshake(service::TunnelSession& s) override {
        (void)service::transition_state(s.phase, P::waiting_handshake);
        // A failed handshake leaves the phase at waiting_handshake, from which teardown's move to
        // rolling_back is legal.
        if (!handshake) return handshake;
        (void)service::transition_state(s.phase, P::healthy);
        service::write_snapshot(s);
        return ipc::Ok{};
    }
    // Counts calls so a test can tell whether dispatch rolled back; with teardown_fails the phase
    // ends at recovery_required and the step reports a failure.
    ipc::Result<> teardown_session(service::TunnelSession& s) override {
        ++teardowns;
        (void)service::transition_state(s.phase, P::rolling_back);
        if (teardown_fails) {
            (void)service::transition_state(s.phase, P::recovery_required);
            return ipc::fail(errors::win32(errors::Code::route_delete_failed, 5));
        }
        (void)service::transition_state(s.phase, P::disconnected);
        return ipc::Ok{};
    }
    ipc::TunnelStats read_tunnel_stats(const service::TunnelSession&) override { return {}; }
};

// Members are initialized in declaration order: dir must come before state's paths under it, and
// steps and keys before ctx, which takes both.
struct Dispatcher {
    test_support::TempFolder dir;
    ScriptedSteps steps;
    platform::protect::FakeDataProtector protector;
    identity::KeyStore keys{platform::files::linux_file_system(), protector};
    service::DispatchContext ctx{steps, keys};
    service::ServiceStateData state{std::nullopt, dir.path + "/users", "/lib/tun", dir.path + "/journal",
                                    std::nullopt};

    // One request from the given caller id; a connect carries an empty peer configuration, which
    // the scripted steps never read.
    ipc::Response run(ipc::CommandKind kind, const std::string& sid) {
        ipc::Request req;
        req.id = 5;
        req.command.kind = kind;
        if (kind == ipc::CommandKind::connect) req.command.peer_config = ipc::PeerConfig{};
        return service::dispatch_command(ctx, state, req, identity::ClientIdentity{sid, "", {}, 0, 0});
    }
};

}  // namespace

TEST(Dispatch, failed_handshake_rolls_back_and_leaves_no_owner) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: key files are owned by root";
    Dispatcher d;
    d.steps.handshake = ipc::fail(errors::wire_error("handshake_timeout"));
    auto r = d.run(ipc::CommandKind::connect, "S-1-22-1-1");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error->code.spelling(), "handshake_timeout");
    // One teardown: bring-up succeeded before the handshake failed, so dispatch had something to
    // roll back.
    EXPECT_EQ(d.steps.teardowns, 1);
    EXPECT_FALSE(d.state.owner);
    EXPECT_FALSE(d.state.session);
}

TEST(Dispatch, failed_bring_up_is_the_answer_and_changes_nothing) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: key files are owned by root";
    Dispatcher d;
    d.steps.bring_up = ipc::fail(errors::wire_error("endpoint_resolve_failed"));
    auto r = d.run(ipc::CommandKind::connect, "S-1-22-1-1");
    EXPECT_EQ(r.error->code.spelling(), "endpoint_resolve_failed");
    // No teardown: a failed bring-up is returned as the answer, and no owner is recorded.
    EXPECT_EQ(d.steps.teardowns, 0);
    EXPECT_FALSE(d.state.owner);
}

TEST(Dispatch, disconnect_whose_rollback_fails_reports_recovery_required_and_clears_the_slot) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: key files are owned by root";
    Dispatcher d;
    ASSERT_TRUE(d.run(ipc::CommandKind::connect, "S-1-22-1-1").ok);
    d.steps.teardown_fails = true;
    auto r = d.run(ipc::CommandKind::disconnect, "S-1-22-1-1");
    // The disconnect itself succeeds although the rollback failed; the failure shows only as the
    // recovery_required phase, and both slots are freed.
    ASSERT_TRUE(r.ok);
    EXPECT_EQ((*r.result)["phase"], "recovery_required");
    EXPECT_EQ((*r.result)["connected"], false);
    EXPECT_FALSE(d.state.session);
    EXPECT_FALSE(d.state.owner);
}
