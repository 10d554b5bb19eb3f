#pragma once
// The records of the recovery journal: one per change that a connect made to the machine.
#include <cstdint>
#include <string>
#include <variant>

namespace journal {

struct TunnelStarted {
    uint64_t interface_luid = 0;
    bool operator==(const TunnelStarted&) const = default;
};

struct RouteAdded {
    uint16_t family = 2;
    std::string prefix;
    std::string next_hop;
    uint64_t interface_luid = 0;
    bool operator==(const RouteAdded&) const = default;
};

struct DnsSet {
    std::string interface_guid;
    bool operator==(const DnsSet&) const = default;
};

struct WfpInstalled {
    std::string provider_key;
    std::string sublayer_key;
    bool operator==(const WfpInstalled&) const = default;
};

// The kinds in their fixed order (index 0 to 3).
using RecoveryRecord = std::variant<TunnelStarted, RouteAdded, DnsSet, WfpInstalled>;

}  // namespace journal
