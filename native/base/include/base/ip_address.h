#pragma once
// IP addresses of either family and the IPv6 texts, as the layers and the code above them pass
// them: an IPv6 address is its 16 bytes in network order.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/ipv4.h"

namespace platform {

using Ipv6Bytes = std::array<uint8_t, 16>;

struct IpAddress {
    bool ipv4 = true;
    Ipv4 v4;
    Ipv6Bytes v6{};
    static IpAddress of(Ipv4 a) { return IpAddress{true, a, {}}; }
    static IpAddress of(const Ipv6Bytes& a) { return IpAddress{false, {}, a}; }
    bool operator==(const IpAddress&) const = default;
};

// An IPv6 text as the system reads one (groups of up to four hex digits, one "::", an IPv4 tail);
// nothing else, no NUL inside.
std::optional<Ipv6Bytes> parse_ipv6(std::string_view text);
// The system's shortest text form ("2001:db8::1").
std::string ipv6_text(const Ipv6Bytes& address);

}  // namespace platform
