#pragma once
// The answer line of the bridge and how a service's response becomes one.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/reading_errors.h"
#include "ipc/records.h"
#include "errors/service_error.h"

namespace bridge {

struct BridgeResponse {
    uint64_t id = 0;
    bool ok = false;
    Json result;             // only when ok
    std::string error;       // only when not ok: the message
    std::string error_code;  // only when not ok: the code
};

BridgeResponse error_response(uint64_t id, const ipc::ServiceError& error);
BridgeResponse success_response(uint64_t id, Json result);

// The service's response as an answer line; a version other than 1 is the one error.
ipc::Result<BridgeResponse> to_bridge_response(ipc::Response response);

// The compact line, ended by a line feed; nothing when a text is not UTF-8, which the readers
// in front of it never let through.
std::optional<std::string> encode_bridge_response(const BridgeResponse& response);

// True for a success whose result is an object with `shutdown` set to true: the last answer.
bool ends_bridge(const BridgeResponse& response);

// The id of an input line that parsed: the `id` member of an object when it is an unsigned
// integer; 0 in every other case.
uint64_t line_id(const Json& line);
// The same id found straight from the text, holding no more than the id's own value: for lines
// too long to be parsed whole.
uint64_t scan_line_id(std::string_view text);

}  // namespace bridge
