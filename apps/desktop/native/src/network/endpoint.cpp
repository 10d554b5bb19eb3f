/*
 * Turns endpoint text into an IPv4 socket address and asks the route table how an IPv4 address is
 * reached. resolve_endpoint splits host and port at the last colon and takes an IP literal without
 * a lookup. Otherwise it calls the given Resolver, where system_resolver wraps the platform name
 * lookup, and keeps the first IPv4 address returned. best_route_to and way_out_to refuse non-IPv4
 * addresses and report route-table failures as best_route_failed.
 */
#include "errors/error_texts.h"
#include "network/network.h"
#include "platform/lookup.h"

using errors::Code;
using errors::Known;

namespace network {
std::optional<IpAddress> parse_ip_address(const std::string& text) {
    if (auto v4 = platform::parse_ipv4(text)) return IpAddress::of(*v4);
    if (auto v6 = platform::parse_ipv6(text)) return IpAddress::of(*v6);
    return std::nullopt;
}

Resolver system_resolver() {
    return [](const std::string& host) { return platform::lookup::linux_name_lookup().host_addresses(host); };
}

std::string ip_text(const IpAddress& a) {
    if (a.ipv4) return platform::ipv4_text(a.v4);
    return platform::ipv6_text(a.v6);
}

std::string endpoint_text(const SocketAddressV4& e) {
    return platform::ipv4_text(e.address) + ":" + std::to_string(e.port);
}

ipc::Result<SocketAddressV4> resolve_endpoint(std::string_view endpoint, const Resolver& resolver) {
    constexpr Code code = Code::endpoint_resolve_failed;
    // rfind splits at the last colon, so "[::1]:51820" gives host "[::1]" and port "51820".
    const auto colon = endpoint.rfind(':');
    if (colon == std::string_view::npos) return ipc::fail(errors::known(Known::endpoint_resolve_bad_address));
    std::string host(endpoint.substr(0, colon));
    // The forms the endpoint check passes; the check has already refused port 0 of a host name.
    const auto port = ipc::endpoint_port(endpoint.substr(colon + 1));
    if (!port) return ipc::fail(errors::known(Known::endpoint_resolve_bad_port));
    std::vector<IpAddress> found;
    // A socket-address literal is taken as it is, without a lookup.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        auto v6 = parse_ip_address(host.substr(1, host.size() - 2));
        if (!v6 || v6->ipv4) return ipc::fail(errors::known(Known::endpoint_resolve_bad_address));
        found.push_back(*v6);
    } else if (auto literal = parse_ip_address(host); literal && literal->ipv4) {
        found.push_back(*literal);
    } else {
        if (host.empty()) return ipc::fail(errors::known(Known::endpoint_resolve_bad_address));
        auto looked_up = resolver(host);
        if (!looked_up) return ipc::fail(errors::text(code, std::move(looked_up).error()));
        found = std::move(*looked_up);
    }
    // The first IPv4 entry wins. A bracketed IPv6 literal therefore always ends in
    // endpoint_ipv4_not_found, since its list holds only that address.
    for (const auto& a : found) {
        if (a.ipv4) return SocketAddressV4{a.v4, *port};
    }
    return ipc::fail(errors::bare(Code::endpoint_ipv4_not_found));
}

ipc::Result<PhysicalRoute> best_route_to(platform::route::RouteTable& routes, const IpAddress& address) {
    if (!address.ipv4) return ipc::fail(errors::bare(Code::ipv4_address_required));
    auto best = routes.best_route(address.v4);
    if (!best) return ipc::fail(errors::win32(Code::best_route_failed, best.error().code));
    // Both the next hop and the source of the chosen route must be IPv4; either one otherwise
    // fails as ipv4_address_required.
    if (!best->next_hop_is_ipv4 || !best->source_is_ipv4) {
        return ipc::fail(errors::bare(Code::ipv4_address_required));
    }
    return PhysicalRoute{best->row.interface_luid, IpAddress::of(best->row.next_hop)};
}

ipc::Result<WayOut> way_out_to(platform::route::RouteTable& routes, const IpAddress& address,
                               uint64_t tunnel_luid) {
    if (!address.ipv4) return ipc::fail(errors::bare(Code::ipv4_address_required));
    auto way = routes.way_out(address.v4, tunnel_luid);
    if (!way) return ipc::fail(errors::win32(Code::best_route_failed, way.error().code));
    if (!way->next_hop_is_ipv4) return ipc::fail(errors::bare(Code::ipv4_address_required));
    WayOut out{PhysicalRoute{way->row.interface_luid, IpAddress::of(way->row.next_hop)}, std::nullopt};
    // Unlike best_route_to, only the next hop must be IPv4. A non-IPv4 source is left out instead
    // of failing.
    if (way->source_is_ipv4) out.source = way->source;
    return out;
}

}  // namespace network
