#pragma once
// The service's only way in: one client at a time, one request per connection, answered only
// when the client is the installed bridge.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "platform/identity.h"
#include "platform/pipe.h"
#include "service/dispatch.h"
#include "service/timings.h"
#include "identity/client_identity.h"

namespace service {

struct PipeServerContext {
    platform::pipe::PipeServer& pipe;
    platform::identity::ProcessIdentity& os;
    DispatchContext dispatch;
    // How long a connection may take to deliver its whole request, and the answer to leave.
    std::chrono::milliseconds request_limit = pipe_request_limit;
    // Pauses before another try when the instance cannot be created, doubling up to the most.
    std::chrono::milliseconds create_retry_first = pipe_create_retry_first;
    std::chrono::milliseconds create_retry_most = pipe_create_retry_most;
    // How a pause is waited; none: in short slices that end early when the stop flag is set.
    std::function<void(std::chrono::milliseconds, const std::atomic<bool>&)> pause_before_retry{};
    // The installed bridge's digest, kept between connections.
    identity::ImageDigestCache digest_cache{};
};

// Serves until the shutdown flag is found set before a new instance.
void serve_loop(PipeServerContext& ctx, const identity::AcceptedClient& accepted,
                const std::atomic<bool>& shutdown, ServiceState& state);
// One connection; nothing, or the first error of this connection. With `stopping` set by the
// time the state lock is held, nothing is dispatched.
ipc::Result<> serve_one_client(PipeServerContext& ctx, const identity::AcceptedClient& accepted,
                               ServiceState& state, const std::atomic<bool>* stopping = nullptr);

}  // namespace service
