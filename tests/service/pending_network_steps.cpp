/*
 * Builds the network steps returned by pending_network_steps. Cleanup and recovery succeed at
 * once, bring-up and the handshake fail with connect_unavailable, and the stats are empty.
 */
#include "service/pending_network_steps.h"

namespace service {
namespace {

class PendingSteps : public NetworkSteps {
public:
    ipc::Result<> remove_own_firewall_objects() override { return ipc::Ok{}; }
    ipc::Result<> recover_from_journal(const std::string&, const std::string&) override { return ipc::Ok{}; }
    ipc::Result<> bring_up_session(TunnelSession&, const ipc::PeerConfig&) override {
        return ipc::fail(errors::wire_error("connect_unavailable"));
    }
    ipc::Result<> wait_for_handshake(TunnelSession&) override {
        return ipc::fail(errors::wire_error("connect_unavailable"));
    }
    ipc::Result<> teardown_session(TunnelSession& session) override {
        // A session already rolling back goes straight on to disconnected. A refused transition
        // returns before the snapshot that would follow it is written.
        if (session.phase != TunnelPhase::rolling_back) {
            if (auto r = transition_state(session.phase, TunnelPhase::rolling_back); !r) return r;
            write_snapshot(session);
        }
        session.tunnel.reset();
        if (auto r = transition_state(session.phase, TunnelPhase::disconnected); !r) return r;
        write_snapshot(session);
        return ipc::Ok{};
    }
    ipc::TunnelStats read_tunnel_stats(const TunnelSession&) override { return {}; }
};

}  // namespace

std::unique_ptr<NetworkSteps> pending_network_steps() {
    return std::make_unique<PendingSteps>();
}

}  // namespace service
