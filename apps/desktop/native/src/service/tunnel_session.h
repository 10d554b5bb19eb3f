#pragma once
// The one tunnel's record, its phases and the transition rule, and the state the pipe thread
// and the service stop share under one mutex.
#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "lkwg/tunnel.h"
#include "platform/appgroup.h"
#include "service/wire.h"
#include "identity/key_store.h"
#include "network/network.h"
#include "firewall/filters.h"

namespace service {

using ipc::TunnelPhase;

struct TunnelSession {
    // Tunnel interface LUID, expected DNS text and MTU, and the routes added (read back).
    network::SessionNetwork network;
    std::string tun_library;
    identity::PrivateKey private_key;
    firewall::InstalledMode installed_mode;
    std::string journal;
    ipc::TunnelStatus status;
    // The owner's app in the firewall permit's group; dropping the session moves it back.
    std::unique_ptr<platform::appgroup::MovedApp> app_in_group;
    // The running tunnel; dropping the session stops it.
    std::optional<lkwg::TunnelHandle> tunnel;
    TunnelPhase phase = TunnelPhase::disconnected;
    // When the connect began (the platform's steady clock): the health check's probes keep the
    // whole connect within what the app waits for its answer.
    std::chrono::steady_clock::time_point connect_started{};
};

// A new session for a connect: the key and the two paths, everything else empty.
TunnelSession new_session(identity::PrivateKey key, std::string tun_library, std::string journal);

// The name the transition error prints ("WaitingHandshake").
const char* state_name(TunnelPhase phase);
bool transition_allowed(TunnelPhase from, TunnelPhase to);
// Moves `phase` to `target` when the table allows it; else `illegal_transition` and unchanged.
ipc::Result<> transition_state(TunnelPhase& phase, TunnelPhase target);
// Writes the snapshot a client sees after a move (connected only when healthy).
void write_snapshot(TunnelSession& session);

struct ServiceStateData {
    std::optional<TunnelSession> session;
    std::string users_dir;
    std::string tun_library;
    std::string journal;
    std::optional<std::string> owner;
};

// One mutex over the state. A holder that ends abnormally marks it damaged, so later holders
// refuse to work on what it may have left half done.
class ServiceState {
public:
    explicit ServiceState(ServiceStateData data) : data_(std::move(data)) {}

    class Guard {
    public:
        ServiceStateData& operator*() { return state_->data_; }
        ServiceStateData* operator->() { return &state_->data_; }
        bool poisoned() const { return state_->poisoned_; }
        // The work under the lock did not finish as it should: later holders see the damage.
        void poison() { state_->poisoned_ = true; }

    private:
        friend class ServiceState;
        Guard(ServiceState* s) : state_(s), lock_(s->mutex_) {}
        ServiceState* state_;
        std::unique_lock<std::mutex> lock_;
    };

    Guard lock() { return Guard(this); }

private:
    std::mutex mutex_;
    bool poisoned_ = false;
    ServiceStateData data_;
};

}  // namespace service
