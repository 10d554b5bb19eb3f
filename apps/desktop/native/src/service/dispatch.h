#pragma once
// One request against the locked state; every answer, refusals included, is a Response.
#include <functional>

#include "service/network_steps.h"
#include "service/tunnel_session.h"
#include "identity/client_identity.h"

namespace service {

struct DispatchContext {
    NetworkSteps& steps;
    identity::KeyStore& keys;
    // The firewall permit's cgroup, into which a connect moves its owner's app; none: no move.
    platform::appgroup::AppGroup* app_group = nullptr;
    // The installed app: larkspire_desktop in the service's directory.
    std::string app_image{};
    // Told when a session is stored or dropped (under the state's lock).
    std::function<void()> tunnel_changed{};
};

ipc::Response dispatch_command(DispatchContext& ctx, ServiceStateData& state, ipc::Request request,
                               identity::ClientIdentity caller);

// Rolls back and drops any stored session, clears the owner; the status to report.
ipc::TunnelStatus disconnect_session(NetworkSteps& steps, std::optional<TunnelSession>& slot,
                                     std::optional<std::string>& owner);

// A new session holding the caller's key (created on first use).
ipc::Result<TunnelSession> load_or_create_key(identity::KeyStore& keys, const ServiceStateData& state,
                                              std::string_view sid);

}  // namespace service
