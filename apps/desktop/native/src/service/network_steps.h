#pragma once
// The network work of a connect, its undo and the start-up recovery, as the dispatcher and the
// lifecycle call it. The service's own steps are in linux_network_steps.cpp; tests hand in others.
#include <memory>
#include <string>

#include "platform/route_watch.h"
#include "service/tunnel_session.h"

namespace service {

class NetworkSteps {
public:
    virtual ~NetworkSteps() = default;
    // Removes every firewall object of ours (filters, sublayer, provider). Fails only when the
    // firewall engine cannot be opened; a missing object is no failure.
    virtual ipc::Result<> remove_own_firewall_objects() = 0;
    // Undoes what the journal records (service start, cleanup verb).
    virtual ipc::Result<> recover_from_journal(const std::string& journal,
                                               const std::string& tun_library) = 0;
    // Brings the tunnel up to WaitingHandshake; on failure it has rolled back what it did.
    virtual ipc::Result<> bring_up_session(TunnelSession& session, const ipc::PeerConfig& config) = 0;
    // Waits for a fresh handshake and the checks; on success the session is Healthy.
    virtual ipc::Result<> wait_for_handshake(TunnelSession& session) = 0;
    // Rolls the session back (RollingBack, then Disconnected or RecoveryRequired).
    virtual ipc::Result<> teardown_session(TunnelSession& session) = 0;
    // The tunnel's live counters.
    virtual ipc::TunnelStats read_tunnel_stats(const TunnelSession& session) = 0;
    // What `status` reports of the stored session.
    virtual ipc::TunnelStatus reported_status(TunnelSession& session) { return session.status; }
    // The watch of network changes a stored tunnel follows; none: it does not follow.
    virtual std::unique_ptr<platform::route::ChangeWatch> watch_network() { return nullptr; }
    // Puts the stored tunnel back on the network that leads out now.
    virtual ipc::Result<> follow_network(TunnelSession&) { return ipc::Ok{}; }
    // The owner's app left the permit's group while the tunnel is up: the permit goes, and with
    // it every flow made in the group; the group goes too.
    virtual void end_app_permit(TunnelSession& session) { session.app_in_group.reset(); }
};

}  // namespace service
