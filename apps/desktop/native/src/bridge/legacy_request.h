#pragma once
// Reading a parsed input line as the app's request, and its connect payload as a PeerConfig.
// Only shape and types are checked here; the service checks the values.
#include <cstdint>
#include <string>

#include "bridge/reading_errors.h"
#include "ipc/peer_config.h"

namespace bridge {

struct LegacyRequest {
    uint64_t id = 0;
    std::string command;
    Json payload;  // null when absent
};

Read<LegacyRequest> read_legacy_request(Json value);
Read<ipc::PeerConfig> read_peer_config(Json value);
ipc::ServiceError peer_config_error(std::string text);

// True when an object anywhere in the value has a member named private_key, ASCII letter case
// ignored. The key must never reach the service through the bridge.
bool contains_private_key(const Json& value);

}  // namespace bridge
