#pragma once
// The service's only way in: one client at a time, one request per connection, answered only
// when the client is the installed bridge.
#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "client_identity.h"
#include "dispatch.h"
#include "platform/identity.h"
#include "platform/pipe.h"

namespace service {

struct PipeServerContext {
    platform::pipe::PipeServer& pipe;
    platform::identity::ProcessIdentity& os;
    DispatchContext dispatch;
};

// Serves until the shutdown flag is found set before a new instance.
void serve_loop(PipeServerContext& ctx, const identity::AcceptedClient& accepted,
                const std::atomic<bool>& shutdown, ServiceState& state);
// One connection; nothing, or the first error of this connection.
ipc::Result<> serve_one_client(PipeServerContext& ctx, const identity::AcceptedClient& accepted,
                               ServiceState& state);

}  // namespace service
