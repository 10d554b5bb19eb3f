#pragma once
// IPv4 routes as the IP Helper calls see them (GetBestRoute2, CreateIpForwardEntry2,
// GetIpForwardEntry2, DeleteIpForwardEntry2), on Linux over rtnetlink in the main table of the
// calling thread's namespace. A route is identified as Windows identifies it: by destination
// prefix, interface and next hop; its metric (the Linux priority) is read, never part of the key.
#include <cstdint>
#include <memory>
#include <vector>

#include "base/ipv4.h"
#include "base/win_error.h"

namespace platform::route {

inline constexpr uint32_t infinite_lifetime = 0xFFFFFFFFu;
inline constexpr uint32_t protocol_netmgmt = 3;
// The routing-protocol tag (rtm_protocol) of every route this layer adds: on Linux the routes
// through the physical link outlive the tunnel adapter, so the tag is how a route is known to be
// the service's own without its journal. No other routing program uses this value; rows report it
// as the management protocol.
inline constexpr uint8_t service_route_protocol = 76;

// The members of MIB_IPFORWARD_ROW2 that the service sets and reads.
struct RouteRow {
    uint64_t interface_luid = 0;
    Ipv4 destination;
    uint8_t prefix_length = 0;
    Ipv4 next_hop;  // 0.0.0.0: on-link
    uint8_t site_prefix_length = 0;
    uint32_t valid_lifetime = infinite_lifetime;
    uint32_t preferred_lifetime = infinite_lifetime;
    uint32_t metric = 0;
    uint32_t protocol = protocol_netmgmt;
    bool operator==(const RouteRow&) const = default;
};

// GetBestRoute2's answer: the route and the source address the system would use. A Linux IPv4
// route can have an IPv6 next hop (RTA_VIA); the flags say whether each address is IPv4.
struct BestRoute {
    RouteRow row;
    bool next_hop_is_ipv4 = true;
    Ipv4 source;
    bool source_is_ipv4 = true;
};

// Windows numbers of the failures the callers test for.
namespace code {
inline constexpr uint32_t already_exists = win32::object_already_exists;     // 5010
inline constexpr uint32_t not_found = win32::not_found;                      // 1168
inline constexpr uint32_t network_unreachable = win32::network_unreachable;  // 1231
inline constexpr uint32_t host_unreachable = win32::host_unreachable;        // 1232
}  // namespace code

class RouteTable {
public:
    virtual ~RouteTable() = default;
    // The route and source the system would use to reach `destination` now.
    virtual PResult<BestRoute> best_route(Ipv4 destination) = 0;
    // The route and source the system would use to reach `destination` without the service: the
    // most specific route to it (lowest metric among equals) that carries no tag of ours and does
    // not go through `avoided_luid` (the tunnel); 1168 when there is none.
    virtual PResult<BestRoute> way_out(Ipv4 destination, uint64_t avoided_luid) = 0;
    // Adds the route with the service's tag; a route with the same prefix, interface and next
    // hop (any metric, anyone's): 5010.
    virtual PResult<void> add(const RouteRow& row) = 0;
    // The route with the row's prefix, interface and next hop, as the system holds it; else 1168.
    virtual PResult<RouteRow> get(const RouteRow& key) = 0;
    // Deletes the route with the row's prefix, interface and next hop, whatever its metric, when it
    // carries the service's tag; a route without the tag is never touched (1168, as for none).
    virtual PResult<void> remove(const RouteRow& key) = 0;
    // Every route that carries the service's tag, whoever's journal lists it.
    virtual PResult<std::vector<RouteRow>> own_routes() = 0;
};

std::unique_ptr<RouteTable> make_linux_route_table();

}  // namespace platform::route
