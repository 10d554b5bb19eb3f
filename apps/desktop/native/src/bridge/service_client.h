#pragma once
// The bridge's only way to the service: one pipe connection per request, one frame each way.
#include <string>

#include "platform/pipe.h"
#include "ipc/records.h"
#include "errors/service_error.h"

namespace bridge {

// Waits up to 5 s for a free instance, sends the request, reads and decodes the answer, and
// closes the connection on every path.
ipc::Result<ipc::Response> call_service(ipc::Request request, platform::pipe::PipeClient& client);

}  // namespace bridge
