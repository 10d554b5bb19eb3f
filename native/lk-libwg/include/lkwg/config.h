#pragma once
// The tunnel's configuration: one text of key=value lines, parsed into a TunnelConfig.
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lk/expected.h"

namespace lkwg {

using Key = std::array<uint8_t, 32>;

// Range of the value that replaces a message's type word; min <= max always.
struct HeaderRange {
    uint32_t min = 0;
    uint32_t max = 0;
    bool operator==(const HeaderRange&) const = default;
};

enum class ItemTag {
    bytes,           // "b": static bytes
    time,            // "t": Unix seconds, 4 bytes big-endian
    random,          // "r": N random bytes
    random_letters,  // "rc": N random letters a-z A-Z
    random_digits,   // "rd": N random decimal digits
    zeros,           // "rz": N zero bytes
    empty,           // "d", "ds": nothing
};

// One element of a special datagram's item list.
struct SpecialPacketItem {
    ItemTag tag = ItemTag::empty;
    std::vector<uint8_t> bytes;  // for ItemTag::bytes
    uint64_t count = 0;          // for the random and zero items
    bool operator==(const SpecialPacketItem&) const = default;
};

using SpecialPacket = std::vector<SpecialPacketItem>;  // never empty when present

// Obfuscation parameters; all defaults together mean plain WireGuard.
struct AwgParams {
    uint64_t jc = 0;
    uint64_t jmin = 0;
    uint64_t jmax = 0;
    uint64_t s1 = 0, s2 = 0, s3 = 0, s4 = 0;
    HeaderRange h1{1, 1}, h2{2, 2}, h3{3, 3}, h4{4, 4};
    std::optional<SpecialPacket> i1, i2, i3, i4, i5;
    bool operator==(const AwgParams&) const = default;
};

// A resolved UDP endpoint (IPv4 or IPv6 address and port).
struct Endpoint {
    sockaddr_storage addr{};
    socklen_t len = 0;
    int family() const { return addr.ss_family; }
};

// A range the peer may send from, as the engine checks the inner source address of what it
// decrypts. ADDRESS in network order (the first 4 bytes for IPv4); a PREFIX above the family's
// length counts as the whole address.
struct AllowedIp {
    sa_family_t family = AF_INET;
    std::array<uint8_t, 16> address{};
    uint8_t prefix = 0;
    bool operator==(const AllowedIp&) const = default;
};

// "address/prefix" (IPv4 or IPv6; the prefix decimal, a leading "+" allowed, 0 to 255).
std::optional<AllowedIp> parse_allowed_ip(std::string_view text);

struct TunnelConfig {
    Key private_key{};
    Key peer_public_key{};
    std::optional<Key> preshared_key;
    Endpoint endpoint;
    std::optional<uint16_t> persistent_keepalive;  // never 0
    AwgParams awg;
    // Not part of the text: the caller sets them. None: nothing from the peer reaches the adapter.
    std::vector<AllowedIp> allowed_ips;
    // The tunnel interface's MTU, where the engine's padding stops; 0 = unknown.
    uint32_t mtu = 0;
};

// Parses the configuration text; the error is one short fixed text ("missing endpoint", ...).
lk::Expected<TunnelConfig, std::string> parse_config(std::string_view text);

// The value readers, exposed for tests and the fuzz target.
lk::Expected<Key, std::string> parse_key(std::string_view value);
lk::Expected<uint64_t, std::string> parse_awg_usize(std::string_view value);
lk::Expected<uint32_t, std::string> parse_awg_u32(std::string_view value);
lk::Expected<HeaderRange, std::string> parse_header_range(std::string_view value);
// An empty value, or one without "<", gives no list (nullopt), which is no error.
lk::Expected<std::optional<SpecialPacket>, std::string> parse_special_packet(std::string_view value);

// Sum of the bytes a special datagram's items contribute, saturating.
uint64_t special_packet_length(const SpecialPacket& packet);

}  // namespace lkwg
