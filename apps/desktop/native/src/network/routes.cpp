/*
 * Adds the service's routes to the platform route table, checks each one by reading it back, and
 * records the row it read under its prefix text in the session's added_routes, which is the map
 * later moves, follow-ups and checks look routes up in. plan_routes fixes the three connect
 * routes; add_route and add_lan_route turn a plan into a row with route_row and differ in how they
 * treat a route that already exists. When the way out changes, move_endpoint_bypass_route and
 * follow_lan_routes remove the session's routes and add them again through the new network.
 */
#include <charconv>

#include "errors/error_texts.h"
#include "network/network.h"

using errors::Code;
using errors::Known;

namespace network {
namespace {

using platform::route::RouteRow;

// The private IPv4 ranges that LAN access keeps outside the tunnel; add_lan_routes and
// follow_lan_routes walk them in this order.
constexpr const char* lan_prefixes[] = {"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16"};
// Physical routes get the lower metric, so the endpoint and LAN routes are preferred over a tunnel
// route with the same prefix.
constexpr uint32_t physical_metric = 1;
constexpr uint32_t tunnel_metric = 5;

// The prefixes here are constants that parse, so the result is used without a check; their lengths
// are 8, 12 and 16, so the shift stays between 16 and 24.
bool in_lan_range(Ipv4 address) {
    for (const char* prefix : lan_prefixes) {
        const auto range = parse_route_prefix(prefix);
        const uint32_t mask = ~uint32_t{0} << (32 - range->length);
        if ((address.value & mask) == (range->address.value & mask)) return true;
    }
    return false;
}

// The record always has family 2 (IPv4), the planned prefix and the next hop as text; the caller
// passes the interface LUID it wants recorded.
AddedRoute record_of(const PlannedRoute& r, uint64_t luid) {
    return AddedRoute{2, r.prefix, ip_text(r.next_hop), luid};
}

}  // namespace

ipc::Result<RoutePrefix> parse_route_prefix(std::string_view text) {
    const auto bad = [] { return ipc::fail(errors::bare(Code::route_prefix_invalid)); };
    const auto slash = text.find('/');
    if (slash == std::string_view::npos) return bad();
    auto address = platform::parse_ipv4(text.substr(0, slash));
    const std::string_view len = text.substr(slash + 1);
    unsigned n = 0;
    auto [end, ec] = std::from_chars(len.data(), len.data() + len.size(), n);
    // from_chars on an unsigned takes no sign, and the end check refuses any trailing text after
    // the digits.
    if (!address || len.empty() || ec != std::errc() || end != len.data() + len.size() || n > 32)
        return bad();
    return RoutePrefix{*address, static_cast<uint8_t>(n)};
}

ipc::Result<RouteRow> route_row(const PlannedRoute& route) {
    auto prefix = parse_route_prefix(route.prefix);
    if (!prefix) return ipc::fail(std::move(prefix).error());
    if (!route.next_hop.ipv4) return ipc::fail(errors::bare(Code::ipv4_address_required));
    RouteRow row;
    row.interface_luid = route.interface_luid;
    row.destination = prefix->address;
    row.prefix_length = prefix->length;
    row.site_prefix_length = prefix->length;
    row.next_hop = route.next_hop.v4;
    row.metric = route.metric;
    return row;
}

ipc::Result<std::array<PlannedRoute, 3>> plan_routes(const IpAddress& endpoint, uint64_t physical_luid,
                                                     const IpAddress& gateway, uint64_t tunnel_luid) {
    if (!endpoint.ipv4 || !gateway.ipv4) {
        return ipc::fail(errors::known(Known::ipv4_endpoint_required));
    }
    // The tunnel routes have next hop 0.0.0.0.
    const IpAddress none = IpAddress::of(Ipv4{});
    return std::array<PlannedRoute, 3>{
        PlannedRoute{ip_text(endpoint) + "/32", physical_luid, physical_metric, gateway},
        PlannedRoute{"0.0.0.0/1", tunnel_luid, tunnel_metric, none},
        PlannedRoute{"128.0.0.0/1", tunnel_luid, tunnel_metric, none},
    };
}

// A route that already exists is accepted, as long as its read-back agrees on interface, metric
// and prefix length; on a mismatch or a failed read-back, only a route this call created is
// removed again.
ipc::Result<AddedRoute> add_route(Platform& p, SessionNetwork& s, const PlannedRoute& route) {
    auto row = route_row(route);
    if (!row) return ipc::fail(std::move(row).error());
    auto added = p.routes.add(*row);
    if (!added && added.error().code != platform::route::code::already_exists) {
        return ipc::fail(errors::win32(Code::route_create_failed, added.error().code));
    }
    // A route this call created and then refused would stay with no record to undo it.
    auto refuse = [&](ipc::ServiceError e) -> ipc::Result<AddedRoute> {
        if (added) (void)p.routes.remove(*row);
        return ipc::fail(std::move(e));
    };
    auto back = p.routes.get(*row);
    if (!back) return refuse(errors::win32(Code::route_readback_failed, back.error().code));
    if (back->interface_luid != row->interface_luid || back->metric != row->metric ||
        back->prefix_length != row->prefix_length) {
        return refuse(errors::bare(Code::route_readback_mismatch));
    }
    // A later add with the same prefix replaces the earlier row in the map.
    s.added_routes[route.prefix] = *back;
    // The recorded LUID is the read-back's, which the check above has made equal to the planned
    // one.
    return record_of(route, back->interface_luid);
}

// Unlike add_route, a route that is already there is neither read back nor put in the session, so
// follow_lan_routes never touches it. The read-back is not compared with the plan.
ipc::Result<std::optional<AddedRoute>> add_lan_route(Platform& p, SessionNetwork& s,
                                                     const PlannedRoute& route) {
    auto row = route_row(route);
    if (!row) return ipc::fail(std::move(row).error());
    if (auto added = p.routes.add(*row); !added) {
        if (added.error().code == platform::route::code::already_exists) return std::optional<AddedRoute>{};
        return ipc::fail(errors::win32(Code::route_create_failed, added.error().code));
    }
    auto back = p.routes.get(*row);
    if (!back) {
        (void)p.routes.remove(*row);  // created just now: it would stay with no record
        return ipc::fail(errors::win32(Code::route_readback_failed, back.error().code));
    }
    s.added_routes[route.prefix] = *back;
    return std::optional<AddedRoute>{record_of(route, route.interface_luid)};
}

// Only the plan's first route is used, so the tunnel LUID passed to plan_routes is 0.
ipc::Result<AddedRoute> add_endpoint_bypass_route(Platform& p, SessionNetwork& s,
                                                  const PhysicalRoute& physical, const IpAddress& endpoint) {
    auto plan = plan_routes(endpoint, physical.interface_luid, physical.gateway, 0);
    if (!plan) return ipc::fail(std::move(plan).error());
    return add_route(p, s, (*plan)[0]);
}

namespace {

// Takes a route the session added off the table and its books: gone with its link already, or
// still there through the old network, either way not kept.
ipc::Result<> forget_added_route(Platform& p, SessionNetwork& s,
                                 std::map<std::string, RouteRow>::iterator old) {
    // not_found counts as removed: the route went away with its link.
    if (auto removed = p.routes.remove(old->second);
        !removed && removed.error().code != platform::route::code::not_found) {
        return ipc::fail(errors::win32(Code::route_delete_failed, removed.error().code));
    }
    // Erasing invalidates OLD; callers do not use it afterwards.
    s.added_routes.erase(old);
    return ipc::Ok{};
}

}  // namespace

ipc::Result<AddedRoute> move_endpoint_bypass_route(Platform& p, SessionNetwork& s,
                                                   const PhysicalRoute& physical, const IpAddress& endpoint) {
    const std::string prefix = ip_text(endpoint) + "/32";
    // Without a session route for this prefix there is nothing to remove, and the route is simply
    // added.
    if (auto old = s.added_routes.find(prefix); old != s.added_routes.end()) {
        if (auto r = forget_added_route(p, s, old); !r) return ipc::fail(std::move(r).error());
    }
    auto added = add_endpoint_bypass_route(p, s, physical, endpoint);
    // The session's way out changes only when the new route is in; a failed add leaves the old
    // value.
    if (added) s.physical = physical;
    return added;
}

// Only interface and metric are compared with the recorded row; false when the session has no
// endpoint or never recorded its route.
bool endpoint_route_in_place(Platform& p, const SessionNetwork& s) {
    if (!s.endpoint) return false;
    const auto row = s.added_routes.find(ip_text(IpAddress::of(s.endpoint->address)) + "/32");
    if (row == s.added_routes.end()) return false;
    auto now = p.routes.get(row->second);
    return now && now->interface_luid == row->second.interface_luid && now->metric == row->second.metric;
}

ipc::Result<std::vector<AddedRoute>> add_lan_routes(Platform& p, SessionNetwork& s,
                                                    const PhysicalRoute& physical) {
    // Checked before any range is added, so an IPv6 gateway adds nothing.
    if (!physical.gateway.ipv4) {
        return ipc::fail(errors::known(Known::ipv4_gateway_required));
    }
    std::vector<AddedRoute> records;
    for (const char* prefix : lan_prefixes) {
        auto r = add_lan_route(
            p, s, PlannedRoute{prefix, physical.interface_luid, physical_metric, physical.gateway});
        if (!r) return ipc::fail(std::move(r).error());
        if (*r) records.push_back(std::move(**r));
    }
    return records;
}

ipc::Result<std::vector<AddedRoute>> follow_lan_routes(Platform& p, SessionNetwork& s,
                                                       const PhysicalRoute& physical) {
    std::vector<AddedRoute> records;
    for (const char* prefix : lan_prefixes) {
        // A range the machine routed itself before the connect stays the machine's.
        const auto old = s.added_routes.find(prefix);
        if (old == s.added_routes.end()) continue;
        const PlannedRoute planned{prefix, physical.interface_luid, physical_metric, physical.gateway};
        auto want = route_row(planned);
        if (!want) return ipc::fail(std::move(want).error());
        auto now = p.routes.get(old->second);
        // A failed read-back also leads to the removal and the new add.
        if (now && now->interface_luid == want->interface_luid && now->next_hop == want->next_hop) continue;
        if (auto r = forget_added_route(p, s, old); !r) return ipc::fail(std::move(r).error());
        auto r = add_lan_route(p, s, planned);
        if (!r) return ipc::fail(std::move(r).error());
        if (*r) records.push_back(std::move(**r));
    }
    return records;
}

ipc::Result<std::vector<AddedRoute>> add_tunnel_routes(Platform& p, SessionNetwork& s, uint64_t tunnel_luid) {
    // Stored before planning, so the session keeps the LUID even when a step below fails.
    s.tunnel_luid = tunnel_luid;
    const IpAddress none = IpAddress::of(Ipv4{});
    auto plan = plan_routes(none, 0, none, tunnel_luid);
    if (!plan) return ipc::fail(std::move(plan).error());
    std::vector<AddedRoute> records;
    for (size_t i = 1; i < plan->size(); ++i) {
        // On a failure, the routes added before it stay recorded in the session's added_routes.
        auto r = add_route(p, s, (*plan)[i]);
        if (!r) return ipc::fail(std::move(r).error());
        records.push_back(std::move(*r));
    }
    return records;
}

ipc::Result<std::vector<AddedRoute>> add_dns_routes(Platform& p, SessionNetwork& s, uint64_t tunnel_luid,
                                                    const std::vector<std::string>& dns) {
    const IpAddress none = IpAddress::of(Ipv4{});
    std::vector<AddedRoute> records;
    for (const auto& server : dns) {
        const auto address = platform::parse_ipv4(server);
        // IPv6 or unreadable server texts and servers outside the private ranges need no route:
        // they are not caught by the LAN routes.
        if (!address || !in_lan_range(*address)) continue;
        // A /32 is longer than any LAN prefix, so this server stays in the tunnel while the rest
        // of its range goes outside.
        PlannedRoute route{platform::ipv4_text(*address) + "/32", tunnel_luid, tunnel_metric, none};
        if (s.added_routes.contains(route.prefix)) continue;  // the same server listed twice
        auto r = add_route(p, s, route);
        if (!r) return ipc::fail(std::move(r).error());
        records.push_back(std::move(*r));
    }
    return records;
}

}  // namespace network
