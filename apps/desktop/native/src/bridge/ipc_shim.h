/*
 * Declares the request and response records exchanged with the service, and the functions that
 * encode a request and decode a response as JSON text. A Request carries a Command whose kind
 * selects the wire form, and only connect uses peer_config. peer_config_fields gives each
 * PeerConfig member's name at its index, which both the writer and the bridge's legacy reader use
 * to match members to fields.
 */
#pragma once
// TEMPORARY stand-in for the shared ipc records until they land; same declarations.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json_reader.h"
#include "json_writer.h"
#include "service_error.h"

namespace ipc {

struct PeerConfig {
    std::string tunnel_ip;
    std::vector<std::string> dns;
    std::string endpoint;
    std::string server_public_key;
    std::vector<std::string> allowed_ips;
    // The legacy reader requires both of these members, so the zero defaults remain only on a
    // config built in code.
    std::uint16_t persistent_keepalive = 0;
    std::uint32_t mtu = 0;
    // The two flags are the only members that may be absent on input. These values are their
    // defaults.
    bool kill_switch_enabled = true;
    bool allow_lan = false;
};

// Order matters here: the index is the field number read_peer_member switches on, and the first
// seven names are the required members.
inline constexpr std::array<std::string_view, 9> peer_config_fields{"tunnel_ip",   "dns",
                                                                    "endpoint",    "server_public_key",
                                                                    "allowed_ips", "persistent_keepalive",
                                                                    "mtu",         "kill_switch_enabled",
                                                                    "allow_lan"};

std::optional<std::size_t> peer_config_field(std::string_view name);
void write_peer_config(json::Writer& w, const PeerConfig& config);

enum class CommandKind { health, public_key, connect, disconnect, status, stats };
struct Command {
    CommandKind kind = CommandKind::health;
    std::optional<PeerConfig> peer_config;
};
std::string_view command_name(CommandKind kind);

struct Request {
    std::uint16_t version = 1;
    std::uint64_t id = 0;
    Command command;
};

struct Response {
    std::uint16_t version = 1;
    std::uint64_t id = 0;
    bool ok = false;
    // decode_response leaves this empty when the result is null.
    std::optional<json::Value> result;
    std::optional<ServiceError> error;
};

Result<std::string> encode_request(const Request& request);
Result<Response> decode_response(std::string_view body);

}  // namespace ipc
