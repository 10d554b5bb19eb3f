#pragma once
// Interface LUIDs and GUIDs as the code above the layer knows them. On Linux an interface is its
// ifindex; the LUID packs the interface type (bits 48-63) and the ifindex (bits 24-47) the way a
// Windows LUID packs its type and net index, and the GUID is derived from the LUID. Both map back.
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

namespace platform {

inline constexpr uint16_t if_type_ethernet = 6;
inline constexpr uint16_t if_type_tunnel = 53;

struct Guid {
    uint32_t data1 = 0;
    uint16_t data2 = 0;
    uint16_t data3 = 0;
    uint8_t data4[8] = {};
    bool operator==(const Guid&) const = default;
};

inline uint64_t luid_from_ifindex(uint32_t ifindex, uint16_t if_type) {
    return (uint64_t{if_type} << 48) | ((uint64_t{ifindex} & 0xFFFFFFu) << 24);
}
inline uint32_t ifindex_from_luid(uint64_t luid) {
    return static_cast<uint32_t>((luid >> 24) & 0xFFFFFFu);
}
inline uint16_t if_type_from_luid(uint64_t luid) {
    return static_cast<uint16_t>(luid >> 48);
}

// {4C4B5450-TTTT-4C4B-8000-00IIIIIIIIII}: a fixed mark, the type and the ifindex.
inline Guid guid_from_luid(uint64_t luid) {
    Guid g;
    g.data1 = 0x4C4B5450u;
    g.data2 = if_type_from_luid(luid);
    g.data3 = 0x4C4Bu;
    g.data4[0] = 0x80;
    g.data4[1] = 0x00;
    const uint64_t idx = ifindex_from_luid(luid);
    for (int i = 0; i < 6; ++i) g.data4[2 + i] = static_cast<uint8_t>(idx >> (8 * (5 - i)));
    return g;
}

inline std::optional<uint64_t> luid_from_guid(const Guid& g) {
    if (g.data1 != 0x4C4B5450u || g.data3 != 0x4C4Bu || g.data4[0] != 0x80 || g.data4[1] != 0)
        return std::nullopt;
    uint64_t idx = 0;
    for (int i = 0; i < 6; ++i) idx = (idx << 8) | g.data4[2 + i];
    if (idx > 0xFFFFFFu) return std::nullopt;
    return luid_from_ifindex(static_cast<uint32_t>(idx), g.data2);
}

// Registry-style text form with braces and upper-case hex.
inline std::string guid_text(const Guid& g) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.data1, g.data2,
                  g.data3, g.data4[0], g.data4[1], g.data4[2], g.data4[3], g.data4[4], g.data4[5], g.data4[6],
                  g.data4[7]);
    return buf;
}

}  // namespace platform
