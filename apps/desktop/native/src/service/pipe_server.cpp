#include "pipe_server.h"

#include <exception>

namespace service {

ipc::Result<> serve_one_client(PipeServerContext& ctx, const identity::AcceptedClient& accepted,
                               ServiceState& state) {
    if (auto r = ctx.pipe.create_instance(); !r)
        return ipc::fail(ipc::service_error_code("pipe_create_failed"));
    auto conn = ctx.pipe.connect_client();
    if (!conn) return ipc::fail(ipc::system_error("pipe_accept_failed", conn.error().code));
    // From here every early return closes the connection without an answer.
    auto body = ipc::read_frame(conn->get());
    if (!body) return ipc::fail(std::move(body).error());
    auto id = identity::identify_client(conn->get(), ctx.os);
    if (!id) return ipc::fail(std::move(id).error());
    auto verified = identity::verify_client(accepted, std::move(*id));
    if (!verified) return ipc::fail(std::move(verified).error());
    // Decoded only once the client is known to be the bridge.
    auto request = ipc::decode_request(*body);
    if (!request) return ipc::fail(std::move(request).error());

    ipc::Response response;
    {
        auto guard = state.lock();
        if (guard.poisoned()) {
            response = ipc::failure_response(request->id, ipc::service_error_code("service_state_poisoned"));
        } else {
            try {
                response = dispatch_command(ctx.dispatch, *guard, std::move(*request), std::move(*verified));
            } catch (...) {
                // A command that broke off may have left the state half changed.
                guard.poison();
                return ipc::fail(ipc::service_error_code("service_state_poisoned"));
            }
        }
    }
    auto bytes = ipc::encode_response(response);
    if (!bytes) return ipc::fail(std::move(bytes).error());
    if (auto r = ipc::write_frame(conn->get(), *bytes); !r) return r;
    if (auto r = ctx.pipe.flush(conn->get()); !r)
        return ipc::fail(ipc::system_error("pipe_flush_failed", r.error().code));
    if (auto r = ctx.pipe.disconnect(conn->get()); !r)
        return ipc::fail(ipc::system_error("pipe_disconnect_failed", r.error().code));
    return ipc::Ok{};
}

void serve_loop(PipeServerContext& ctx, const identity::AcceptedClient& accepted,
                const std::atomic<bool>& shutdown, ServiceState& state) {
    while (!shutdown.load()) (void)serve_one_client(ctx, accepted, state);
}

}  // namespace service
