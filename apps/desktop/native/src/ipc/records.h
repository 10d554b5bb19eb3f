#pragma once
// The records inside pipe frames: the bridge's Request with its Command, the service's Response,
// and the result values a Response carries.
//
// Request and Response are written with their members in declared order. Results are generic
// JSON values, so their members (nested objects included) stand in byte order of their names.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ipc/json_reader.h"
#include "ipc/peer_config.h"
#include "errors/service_error.h"

namespace ipc {

inline constexpr std::uint16_t protocol_version = 1;

// In wire order; the order is also the index.
enum class CommandKind { health, public_key, connect, disconnect, status, stats };

struct Command {
    CommandKind kind = CommandKind::health;
    std::optional<PeerConfig> peer_config;  // only for connect
    bool operator==(const Command&) const = default;
};

Command connect_command(PeerConfig config);
// The wire name of a command ("health", ..., "connect", ...).
std::string_view command_name(CommandKind kind);

struct Request {
    std::uint16_t version = protocol_version;
    std::uint64_t id = 0;
    Command command;
    bool operator==(const Request&) const = default;
};

struct Response {
    std::uint16_t version = protocol_version;
    std::uint64_t id = 0;
    bool ok = false;
    std::optional<json::Value> result;  // written only when present
    std::optional<ServiceError> error;  // written only when present
    bool operator==(const Response&) const = default;
};

Response success_response(std::uint64_t id, json::Value result);
Response failure_response(std::uint64_t id, ServiceError error);

// Service side. A body over the frame limit is `frame_too_large`; text that is not one Request
// is `invalid_frame_json` with the reader's message; a version other than 1, checked only after
// the whole request was read, is `unsupported_protocol_version`.
Result<Request> decode_request(std::string_view body);
// Fails with `frame_encode_failed` (writer's text) or `frame_too_large` over the limit.
Result<std::string> encode_response(const Response& response);

// Bridge side. The request text in declared order, a PeerConfig with all nine members;
// `frame_encode_failed` with the writer's text. The size limit is write_frame's.
Result<std::string> encode_request(const Request& request);
// `response_decode_failed` with the reader's message and position. A null result or error is
// the same as an absent one; the version is not checked here.
Result<Response> decode_response(std::string_view body);

// ---- results ----------------------------------------------------------------------------------

enum class TunnelPhase {
    disconnected,
    preparing,
    waiting_handshake,
    healthy,
    disconnecting,
    rolling_back,
    recovery_required,
};

std::string_view phase_name(TunnelPhase phase);
// The wire name as a JSON string value.
json::Value phase_wire_name(TunnelPhase phase);

struct TunnelStats {
    std::uint64_t rx_bytes = 0;
    std::uint64_t tx_bytes = 0;
    std::uint64_t last_handshake_sec = 0;  // Unix seconds; 0 before the first handshake
    bool operator==(const TunnelStats&) const = default;
};

struct TunnelStatus {
    TunnelPhase phase = TunnelPhase::disconnected;
    bool connected = false;
    TunnelStats stats;
    std::optional<std::string> message;
    bool operator==(const TunnelStatus&) const = default;
};

struct ServiceHealth {
    bool kill_switch_available = true;
    std::string service = "LarkspireVPN";
    std::string version = "0.1.0";
};

struct PublicKeyResult {
    std::string public_key;  // standard base64 with padding, 44 characters
};

// Building a generic value cannot fail; a failure to write it later is the encoder's.
json::Value stats_value(const TunnelStats& stats);
json::Value health_value(const ServiceHealth& health);
json::Value public_key_value(const PublicKeyResult& key);
// Fails with `response_encode_failed` when the message cannot be written as JSON text.
Result<json::Value> status_response(TunnelStatus status);

}  // namespace ipc
