#pragma once
// The bridge's only way to the service: one pipe connection per request, one frame each way.
#include <string>

#include "peer_config.h"
#include "platform/pipe.h"
#include "service_error.h"

namespace bridge {

// The request as compact JSON, members in declared order, no payload member.
ipc::Result<std::string> encode_request(const ipc::Request& request);

// One response body read straight from its text; errors carry the reader's position.
ipc::Result<ipc::Response> decode_response(std::string_view body);

// Waits up to 5 s for a free instance, sends the request, reads and decodes the answer, and
// closes the connection on every path.
ipc::Result<ipc::Response> call_service(ipc::Request request, platform::pipe::PipeClient& client);

}  // namespace bridge
