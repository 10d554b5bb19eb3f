/*
 * Answers the client's commands against the shared service state. Each command that touches the
 * tunnel first checks the caller's SID against the stored owner, then acts through the network
 * steps. Connect moves the calling bridge's parent into the app group, brings a session up,
 * records the owner and waits for a handshake. Only a session that gets through is stored, and
 * tunnel_changed is called so the watch looks again. Disconnect tears down, then clears the slot
 * and the owner whatever the teardown's outcome.
 */
#include "service/dispatch.h"

#include "service/admin_verbs.h"
#include "service/event_log.h"
#include "service/service_paths.h"
#include "errors/error_texts.h"

using errors::Code;
using errors::Known;

namespace service {
namespace {

// The response carries the request's id either way; a failure keeps its error as given.
ipc::Response answer(uint64_t id, ipc::Result<ipc::json::Value> result) {
    if (result) return ipc::success_response(id, std::move(*result));
    return ipc::failure_response(id, std::move(result).error());
}

ipc::Result<ipc::json::Value> refuse(Code code) {
    return ipc::fail(errors::bare(code));
}

// Every rollback the commands and the stop ask for ends here.
ipc::Result<> teardown(NetworkSteps& steps, TunnelSession& session) {
    auto torn = steps.teardown_session(session);
    // The failure is logged here and still returned, so each caller need not log it.
    if (!torn) event_log::write_failure(event_log::Failure::teardown, torn.error());
    return torn;
}

// With no owner stored, no caller counts as another user.
bool owned_by_other(const ServiceStateData& state, const std::string& sid) {
    return state.owner && *state.owner != sid;
}

ipc::TunnelStatus idle_status() {
    ipc::TunnelStatus s;
    s.phase = TunnelPhase::disconnected;
    s.connected = false;
    return s;
}

ipc::Result<ipc::json::Value> connect(DispatchContext& ctx, ServiceStateData& state,
                                      const ipc::PeerConfig& config, const std::string& sid,
                                      uint32_t bridge_pid) {
    // The owner check comes before the session check, so another user's tunnel answers
    // tunnel_busy, not already_connected.
    if (owned_by_other(state, sid)) return ipc::fail(errors::known(Known::tunnel_busy));
    if (state.session) return refuse(Code::already_connected);
    // The session is built aside and moved into the state only after the handshake, so any failure
    // leaves state.session empty.
    auto session = load_or_create_key(ctx.keys, state, sid);
    if (!session) return ipc::fail(std::move(session).error());
    // The bridge's parent is the owner's app when the app started it: its own connections may
    // pass the firewall for as long as this tunnel lasts. Before the filters go in, as the permit
    // names a group that must exist then. Best effort, as the permit itself is.
    // A bridge that the installed app did not start (not_found) is owed no permit.
    if (ctx.app_group) {
        auto moved = ctx.app_group->move_parent(bridge_pid, ctx.app_image);
        if (moved) {
            session->app_in_group = std::move(*moved);
        } else if (moved.error().code == platform::win32::not_supported) {
            event_log::write_app_permit_left_out("no cgroup2 hierarchy on this machine (legacy cgroup layout)");
        } else if (moved.error().code != platform::win32::not_found) {
            event_log::write_app_permit_left_out(platform::system_text_form(moved.error().code));
        }
    }
    if (auto r = ctx.steps.bring_up_session(*session, config); !r) return ipc::fail(std::move(r).error());
    // The owner is set before the handshake wait and reset when the wait fails.
    state.owner = sid;
    if (auto r = ctx.steps.wait_for_handshake(*session); !r) {
        (void)teardown(ctx.steps, *session);
        state.owner.reset();
        return ipc::fail(std::move(r).error());
    }
    // The status is copied before the session moves into the state.
    ipc::TunnelStatus status = session->status;
    state.session = std::move(*session);
    if (ctx.tunnel_changed) ctx.tunnel_changed();
    return ipc::status_response(std::move(status));
}

}  // namespace

ipc::Result<TunnelSession> load_or_create_key(identity::KeyStore& keys, const ServiceStateData& state,
                                              std::string_view sid) {
    auto key = identity::load_or_create_private_key(keys, state.users_dir, sid);
    if (!key) return ipc::fail(std::move(key).error());
    return new_session(std::move(*key), state.tun_library, state.journal);
}

ipc::TunnelStatus disconnect_session(NetworkSteps& steps, std::optional<TunnelSession>& slot,
                                     std::optional<std::string>& owner) {
    ipc::TunnelStatus status = idle_status();
    if (slot) {
        // A failed teardown reports the session's phase and message, yet the slot and the owner
        // are still cleared below.
        if (!teardown(steps, *slot)) {
            status.phase = slot->phase;
            status.message = slot->status.message;
        }
    }
    slot.reset();
    owner.reset();
    return status;
}

ipc::Response dispatch_command(DispatchContext& ctx, ServiceStateData& state, ipc::Request request,
                               identity::ClientIdentity caller) {
    const uint64_t id = request.id;
    const std::string sid = std::move(caller.sid);
    using K = ipc::CommandKind;
    switch (request.command.kind) {
        case K::health: {
            return answer(id, ipc::health_value(ipc::ServiceHealth{true, std::string(service_name),
                                                                   std::string(program_version())}));
        }
        case K::public_key: {
            auto key = identity::public_key_command(ctx.keys, state.users_dir, sid);
            if (!key) return answer(id, ipc::fail(std::move(key).error()));
            return answer(id, ipc::public_key_value(ipc::PublicKeyResult{std::move(*key)}));
        }
        case K::connect: {
            auto connected = connect(ctx, state, *request.command.peer_config, sid, caller.process_id);
            if (!connected) event_log::write_failure(event_log::Failure::connect, connected.error());
            return answer(id, std::move(connected));
        }
        case K::disconnect:
            // With no session stored, the answer is idle and tunnel_changed still runs.
            if (owned_by_other(state, sid)) return answer(id, refuse(Code::tunnel_owned_by_other_user));
            {
                auto status = disconnect_session(ctx.steps, state.session, state.owner);
                if (ctx.tunnel_changed) ctx.tunnel_changed();
                return answer(id, ipc::status_response(std::move(status)));
            }
        case K::status:
            // A caller with no stored session gets the idle status; only another user's live
            // session is refused.
            if (state.session && owned_by_other(state, sid))
                return answer(id, refuse(Code::tunnel_owned_by_other_user));
            return answer(id, ipc::status_response(state.session ? ctx.steps.reported_status(*state.session)
                                                                 : idle_status()));
        case K::stats: {
            if (state.session && owned_by_other(state, sid))
                return answer(id, refuse(Code::tunnel_owned_by_other_user));
            ipc::TunnelStats stats{};
            // The stats stay zero when there is no session, or when the session has no started
            // tunnel.
            if (state.session && state.session->tunnel) stats = ctx.steps.read_tunnel_stats(*state.session);
            return answer(id, ipc::stats_value(stats));
        }
    }
    // A kind the switch does not handle is answered as invalid_frame_json.
    return answer(id, refuse(Code::invalid_frame_json));
}

}  // namespace service
