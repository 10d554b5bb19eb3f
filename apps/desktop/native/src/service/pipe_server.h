#pragma once
// The service's only way in: one request per connection, answered only when the client is the
// installed bridge. Connections are identified and read side by side, a bounded number per user
// and in all, so a client that sends slowly holds nobody but itself; their commands run one at a
// time under the state lock, in the order their requests were read whole.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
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
    // Connections open at once: of one user, and of all users together.
    size_t connections_per_user = pipe_connections_per_user;
    size_t connections_in_all = pipe_connections_in_all;
    // Repeated refusals of one user are summed into one journal line per interval.
    std::chrono::milliseconds refusal_interval = client_refusal_interval;
    // Where the journal lines of refused clients go; none: standard error.
    std::function<void(const std::string&)> journal{};
    // Told each time a request was read whole and has its turn fixed, before it waits for it.
    std::function<void()> request_read{};
    // Pauses before another try when the instance cannot be created, doubling up to the most.
    std::chrono::milliseconds create_retry_first = pipe_create_retry_first;
    std::chrono::milliseconds create_retry_most = pipe_create_retry_most;
    // How a pause is waited; none: in short slices that end early when the stop flag is set.
    std::function<void(std::chrono::milliseconds, const std::atomic<bool>&)> pause_before_retry{};
    // The installed bridge's digest, kept between connections; identifications share it.
    identity::ImageDigestCache digest_cache{};
    std::mutex digest_mutex{};
};

// Serves until the shutdown flag is found set; returns once every connection it took has ended.
void serve_loop(PipeServerContext& ctx, const identity::AcceptedClient& accepted,
                const std::atomic<bool>& shutdown, ServiceState& state);
// One connection on the calling thread, from the instance to the answer; nothing, or the first
// error of this connection. With `stopping` set by the time the state lock is held, nothing is
// dispatched.
ipc::Result<> serve_one_client(PipeServerContext& ctx, const identity::AcceptedClient& accepted,
                               ServiceState& state, const std::atomic<bool>* stopping = nullptr);

}  // namespace service
