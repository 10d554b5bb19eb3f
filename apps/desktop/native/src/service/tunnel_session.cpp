#include "service/tunnel_session.h"

#include "errors/error_texts.h"

namespace service {

TunnelSession new_session(identity::PrivateKey key, std::string tun_library, std::string journal) {
    TunnelSession s;
    s.private_key = std::move(key);
    s.tun_library = std::move(tun_library);
    s.journal = std::move(journal);
    s.status.phase = TunnelPhase::disconnected;
    s.status.connected = false;
    return s;
}

const char* state_name(TunnelPhase phase) {
    switch (phase) {
        case TunnelPhase::disconnected:
            return "Disconnected";
        case TunnelPhase::preparing:
            return "Preparing";
        case TunnelPhase::waiting_handshake:
            return "WaitingHandshake";
        case TunnelPhase::healthy:
            return "Healthy";
        case TunnelPhase::disconnecting:
            return "Disconnecting";
        case TunnelPhase::rolling_back:
            return "RollingBack";
        case TunnelPhase::recovery_required:
            return "RecoveryRequired";
    }
    return "Unknown";
}

bool transition_allowed(TunnelPhase from, TunnelPhase to) {
    using P = TunnelPhase;
    switch (from) {
        case P::disconnected:
            return to == P::preparing;
        case P::preparing:
            return to == P::waiting_handshake || to == P::rolling_back;
        case P::waiting_handshake:
            return to == P::healthy || to == P::rolling_back;
        case P::healthy:
            return to == P::disconnecting || to == P::rolling_back;
        case P::disconnecting:
            return to == P::disconnected || to == P::rolling_back;
        case P::rolling_back:
            return to == P::disconnected || to == P::recovery_required;
        case P::recovery_required:
            return to == P::rolling_back;
    }
    return false;
}

ipc::Result<> transition_state(TunnelPhase& phase, TunnelPhase target) {
    if (!transition_allowed(phase, target))
        return ipc::fail(errors::illegal_transition(state_name(phase), state_name(target)));
    phase = target;
    return ipc::Ok{};
}

void write_snapshot(TunnelSession& session) {
    session.status.phase = session.phase;
    session.status.connected = session.phase == TunnelPhase::healthy;
}

}  // namespace service
