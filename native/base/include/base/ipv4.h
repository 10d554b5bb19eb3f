#pragma once
// IPv4 addresses as the layers and the code above them pass them: a number in host order
// (203.0.113.7 is 0xCB007107), the form the Windows calls' conditions and rows use.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

struct Ipv4 {
    uint32_t value = 0;
    bool operator==(const Ipv4&) const = default;
};

inline constexpr Ipv4 make_ipv4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    return Ipv4{(uint32_t{a} << 24) | (uint32_t{b} << 16) | (uint32_t{c} << 8) | d};
}

// Strict dotted decimal: four numbers 0-255, no leading zeros, nothing else.
std::optional<Ipv4> parse_ipv4(std::string_view text);
std::string ipv4_text(Ipv4 address);

}  // namespace platform
