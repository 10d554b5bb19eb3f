#include "service/pipe_server.h"

#include <algorithm>
#include <exception>
#include <thread>

#include "service/event_log.h"

using errors::Code;

namespace service {
namespace {

using Clock = std::chrono::steady_clock;

// Sleeps up to `pause`, in slices, so that a stop is seen soon.
void pause_unless_stopping(std::chrono::milliseconds pause, const std::atomic<bool>& shutdown) {
    const auto until = Clock::now() + pause;
    while (!shutdown.load() && Clock::now() < until)
        std::this_thread::sleep_for(std::min<Clock::duration>(stop_check_slice, until - Clock::now()));
}

}  // namespace

ipc::Result<> serve_one_client(PipeServerContext& ctx, const identity::AcceptedClient& accepted,
                               ServiceState& state, const std::atomic<bool>* stopping) {
    if (auto r = ctx.pipe.create_instance(); !r) return ipc::fail(errors::bare(Code::pipe_create_failed));
    auto conn = ctx.pipe.connect_client();
    if (!conn) return ipc::fail(errors::system(Code::pipe_accept_failed, conn.error().code));
    // The whole request must arrive within one limit, however slowly it trickles in.
    const auto deadline = Clock::now() + ctx.request_limit;
    // From here every early return closes the connection without an answer. The client is known
    // before any byte it sent is read: a stranger is closed at once.
    auto id = identity::identify_client(conn->get(), ctx.os, accepted, ctx.digest_cache);
    auto verified = id ? identity::verify_client(accepted, std::move(*id))
                       : ipc::Result<identity::ClientIdentity>(ipc::fail(std::move(id).error()));
    if (!verified) {
        // The stop's own wake-up connection is no client to speak of.
        if (!(stopping && stopping->load()))
            event_log::write_failure(event_log::Failure::client_refused, verified.error());
        return ipc::fail(std::move(verified).error());
    }
    auto body = ipc::read_frame(conn->get(), deadline);
    if (!body) return ipc::fail(std::move(body).error());
    auto request = ipc::decode_request(*body);
    if (!request) return ipc::fail(std::move(request).error());

    ipc::Response response;
    {
        auto guard = state.lock();
        // The stop sets the flag before it takes the lock for its teardown: seen here, the
        // teardown has run or waits for this lock, and a command now would outlive it.
        if (stopping && stopping->load()) return ipc::fail(errors::bare(Code::service_stopping));
        if (guard.poisoned()) {
            response = ipc::failure_response(request->id, errors::bare(Code::service_state_poisoned));
        } else {
            try {
                response = dispatch_command(ctx.dispatch, *guard, std::move(*request), std::move(*verified));
            } catch (...) {
                // A command that broke off may have left the state half changed.
                guard.poison();
                return ipc::fail(errors::bare(Code::service_state_poisoned));
            }
        }
    }
    auto bytes = ipc::encode_response(response);
    if (!bytes) return ipc::fail(std::move(bytes).error());
    if (auto r = ipc::write_frame(conn->get(), *bytes, Clock::now() + ctx.request_limit); !r) return r;
    if (auto r = ctx.pipe.flush(conn->get()); !r)
        return ipc::fail(errors::system(Code::pipe_flush_failed, r.error().code));
    if (auto r = ctx.pipe.disconnect(conn->get()); !r)
        return ipc::fail(errors::system(Code::pipe_disconnect_failed, r.error().code));
    return ipc::Ok{};
}

void serve_loop(PipeServerContext& ctx, const identity::AcceptedClient& accepted,
                const std::atomic<bool>& shutdown, ServiceState& state) {
    auto pause = ctx.create_retry_first;
    while (!shutdown.load()) {
        auto r = serve_one_client(ctx, accepted, state, &shutdown);
        if (r || r.error().code != Code::pipe_create_failed) {
            pause = ctx.create_retry_first;
            continue;
        }
        // Someone else may hold the name for a long time: wait longer each time, not in a spin.
        if (ctx.pause_before_retry) {
            ctx.pause_before_retry(pause, shutdown);
        } else {
            pause_unless_stopping(pause, shutdown);
        }
        pause = std::min(pause * 2, ctx.create_retry_most);
    }
}

}  // namespace service
