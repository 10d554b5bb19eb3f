/*
 * Checks whether a decrypted packet's source address lies in any allowed range: source_allowed
 * reads the version nibble and source address, and within compares whole prefix bytes, then the
 * leftover bits under a mask.
 */
#include <algorithm>

#include "wg/engine.h"

namespace wg {
namespace {

bool within(const AllowedIp& range, const uint8_t* address, unsigned bits) {
    // A prefix above the family's length counts as the whole address, e.g. /40 on IPv4 becomes 32.
    const unsigned prefix = std::min<unsigned>(range.prefix, bits);
    const unsigned whole = prefix / 8, rest = prefix % 8;
    if (!std::equal(address, address + whole, range.address.begin())) return false;
    if (rest == 0) return true;
    // For example, rest 3 gives mask 0xE0, comparing only the top three bits of the next byte.
    const auto mask = static_cast<uint8_t>(0xFF << (8 - rest));
    return (address[whole] & mask) == (range.address[whole] & mask);
}

}  // namespace

bool source_allowed(std::span<const AllowedIp> ranges, std::span<const uint8_t> packet) {
    if (packet.empty()) return false;
    const unsigned version = packet[0] >> 4;
    sa_family_t family;
    const uint8_t* source;
    unsigned bits;
    // The minimum header lengths guarantee the source bytes (12–15 for IPv4, 8–23 for IPv6) lie
    // inside the packet.
    if (version == 4 && packet.size() >= 20) {
        family = AF_INET;
        source = packet.data() + 12;
        bits = 32;
    } else if (version == 6 && packet.size() >= 40) {
        family = AF_INET6;
        source = packet.data() + 8;
        bits = 128;
    } else {
        return false;
    }
    return std::any_of(ranges.begin(), ranges.end(),
                       [&](const AllowedIp& r) { return r.family == family && within(r, source, bits); });
}

}  // namespace wg
