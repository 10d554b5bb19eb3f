#pragma once
// The nine settings of one connect: the record, its reading straight from a request's text, its
// writing, and the service's checks before anything on the machine changes.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ipc/json_reader.h"
#include "ipc/json_writer.h"
#include "errors/service_error.h"

namespace ipc {

struct PeerConfig {
    std::string tunnel_ip;
    std::vector<std::string> dns;
    std::string endpoint;
    std::string server_public_key;
    std::vector<std::string> allowed_ips;
    std::uint16_t persistent_keepalive = 0;
    std::uint32_t mtu = 0;
    bool kill_switch_enabled = true;
    bool allow_lan = false;
    bool operator==(const PeerConfig&) const = default;
};

// Member names in declared order (the order of the array form and of the writer).
inline constexpr std::array<std::string_view, 9> peer_config_fields{"tunnel_ip",   "dns",
                                                                    "endpoint",    "server_public_key",
                                                                    "allowed_ips", "persistent_keepalive",
                                                                    "mtu",         "kill_switch_enabled",
                                                                    "allow_lan"};

// The field index 0..8 of a member name (exact, case-sensitive), or nullopt: skip the member.
std::optional<std::size_t> peer_config_field(std::string_view name);

// Reads a PeerConfig straight from text: an object (unknown members skipped, a repeated member
// refused, the first seven required, the two booleans defaulting to true and false) or an array
// of 7 to 9 elements. Types are strict; an explicit null is refused everywhere.
json::Parsed<PeerConfig> read_peer_config(json::Reader& r);

// All nine members, in declared order.
void write_peer_config(json::Writer& w, const PeerConfig& config);

// The service's checks in their order; the first failure is returned.
Result<void> validate_peer_config(const PeerConfig& config);

// True when the text is NOT a valid address/prefix.
bool check_cidr(std::string_view text);

// Address rules: dotted IPv4 without leading zeros; IPv6 text form without brackets or zone.
bool is_ipv4_address(std::string_view text);
bool is_ipv6_address(std::string_view text);
// An endpoint's port text as the check and the resolution read it: an optional "+", then decimal
// digits (leading zeros allowed) of value 0..65535.
std::optional<uint16_t> endpoint_port(std::string_view text);
// "a.b.c.d:port" or "[v6]:port"; the port is decimal digits of value 0..65535, no sign.
bool is_socket_address_literal(std::string_view text);

}  // namespace ipc
