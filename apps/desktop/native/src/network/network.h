#pragma once
// The service's network work around a tunnel: the endpoint and the physical route to it, the
// routes a connect adds, the tunnel interface's MTU and DNS, and their read-back. Runs on the
// platform layers handed in, so every step can be made to fail in a test.
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ip_address.h"
#include "errors/service_error.h"
#include "ipc/peer_config.h"
#include "platform/dns.h"
#include "platform/netcfg.h"
#include "platform/route.h"

namespace network {

using platform::Ipv4;

// An IP address of either family; the service plans IPv4 only and says so when handed IPv6.
using platform::IpAddress;

struct SocketAddressV4 {
    Ipv4 address;
    uint16_t port = 0;
    bool operator==(const SocketAddressV4&) const = default;
};

struct PhysicalRoute {
    uint64_t interface_luid = 0;
    IpAddress gateway;  // 0.0.0.0 when the endpoint is on-link
};

// A route the module added, as the caller records it to undo it later.
struct AddedRoute {
    uint16_t family = 2;
    std::string prefix;
    std::string next_hop;
    uint64_t interface_luid = 0;
    bool operator==(const AddedRoute&) const = default;
};

// The tunnel interface whose DNS servers the module set.
struct DnsConfigured {
    std::string interface_guid;
    bool operator==(const DnsConfigured&) const = default;
};

struct PlannedRoute {
    std::string prefix;
    uint64_t interface_luid = 0;
    uint32_t metric = 0;
    IpAddress next_hop;
};

// The network that leads to the endpoint outside the tunnel, and the source address the system
// would send from through it.
struct WayOut {
    PhysicalRoute route;
    std::optional<Ipv4> source;
};

// What this module keeps in the tunnel session between the connect and the health check, and
// while the tunnel follows the network.
struct SessionNetwork {
    std::optional<uint64_t> tunnel_luid;
    std::optional<SocketAddressV4> endpoint;
    // The way out the endpoint route goes through now.
    std::optional<PhysicalRoute> physical;
    std::map<std::string, platform::route::RouteRow> added_routes;  // prefix text -> row read back
    std::optional<uint32_t> expected_mtu;
    std::optional<std::string> expected_dns;
};

// The platform layers the module works on.
struct Platform {
    platform::netcfg::InterfaceConfig& links;
    platform::route::RouteTable& routes;
    platform::dns::DnsSettings& dns;
};

// The system resolver: the addresses of a host in the resolver's order, or its error text.
using Resolver = std::function<lk::Expected<std::vector<IpAddress>, std::string>(const std::string& host)>;
Resolver system_resolver();

// An IPv4 (strict dotted decimal) or IPv6 address text.
std::optional<IpAddress> parse_ip_address(const std::string& text);
// Endpoint text ("host:port", "1.2.3.4:port", "[v6]:port") to its first IPv4 socket address.
ipc::Result<SocketAddressV4> resolve_endpoint(std::string_view endpoint,
                                              const Resolver& resolver = system_resolver());
// The route the system would use to reach the address now.
ipc::Result<PhysicalRoute> best_route_to(platform::route::RouteTable& routes, const IpAddress& address);

// The route the system would use to reach the address without the service's routes and not through
// the tunnel; `best_route_failed` when there is none.
ipc::Result<WayOut> way_out_to(platform::route::RouteTable& routes, const IpAddress& address,
                               uint64_t tunnel_luid);

// "a.b.c.d:port".
std::string endpoint_text(const SocketAddressV4& endpoint);
std::string ip_text(const IpAddress& address);

// The endpoint bypass, 0.0.0.0/1 and 128.0.0.0/1, in that order.
ipc::Result<std::array<PlannedRoute, 3>> plan_routes(const IpAddress& endpoint, uint64_t physical_luid,
                                                     const IpAddress& gateway, uint64_t tunnel_luid);
struct RoutePrefix {
    Ipv4 address;
    uint8_t length = 0;
};
ipc::Result<RoutePrefix> parse_route_prefix(std::string_view text);
ipc::Result<platform::route::RouteRow> route_row(const PlannedRoute& route);

ipc::Result<AddedRoute> add_route(Platform& p, SessionNetwork& s, const PlannedRoute& route);
// Nothing when the route already existed (it is then left alone for good).
ipc::Result<std::optional<AddedRoute>> add_lan_route(Platform& p, SessionNetwork& s,
                                                     const PlannedRoute& route);
ipc::Result<AddedRoute> add_endpoint_bypass_route(Platform& p, SessionNetwork& s,
                                                  const PhysicalRoute& physical, const IpAddress& endpoint);
// The endpoint route through PHYSICAL in place of the one the session holds (removed first: the
// kernel knows one route per prefix and metric). The session's way out follows.
ipc::Result<AddedRoute> move_endpoint_bypass_route(Platform& p, SessionNetwork& s,
                                                   const PhysicalRoute& physical, const IpAddress& endpoint);
// The endpoint route the session added is still in the table as it was added.
bool endpoint_route_in_place(Platform& p, const SessionNetwork& s);
ipc::Result<std::vector<AddedRoute>> add_lan_routes(Platform& p, SessionNetwork& s,
                                                    const PhysicalRoute& physical);
// The LAN routes the session added, through `physical` now: each that went with its link, or that
// still leads through another network, is added again there. What is added is returned.
ipc::Result<std::vector<AddedRoute>> follow_lan_routes(Platform& p, SessionNetwork& s,
                                                       const PhysicalRoute& physical);
ipc::Result<std::vector<AddedRoute>> add_tunnel_routes(Platform& p, SessionNetwork& s, uint64_t tunnel_luid);
// With LAN access the private ranges go outside the tunnel, and with them a tunnel name server
// inside one: a host route keeps each such server in the tunnel (DNS outside it is blocked).
ipc::Result<std::vector<AddedRoute>> add_dns_routes(Platform& p, SessionNetwork& s, uint64_t tunnel_luid,
                                                    const std::vector<std::string>& dns);

// MTU and DNS of the tunnel interface, both read back.
ipc::Result<DnsConfigured> configure_interface(Platform& p, SessionNetwork& s, uint64_t tunnel_luid,
                                               const ipc::PeerConfig& config);
ipc::Result<std::string> join_dns_servers(const std::vector<IpAddress>& servers);
ipc::Result<std::string> read_interface_dns(platform::dns::DnsSettings& dns,
                                            const platform::Guid& interface_guid);
// GUID text as the journal writes it: 8-4-4-4-12 upper-case, no braces.
std::string journal_guid_text(const platform::Guid& guid);
// The same text read back (either case); nothing when it is not one.
std::optional<platform::Guid> guid_from_journal_text(std::string_view text);
// A failure of the DNS layer under CODE: the system's own text when a file-system call failed
// (a full disk and a read-only file system share one Win32 number), else the Win32 number.
ipc::ServiceError dns_error(errors::Code code, const platform::PlatformError& error);

// Everything the session changed is still in place; the firewall check is the caller's.
ipc::Result<> verify_network(Platform& p, const SessionNetwork& s,
                             const std::function<ipc::Result<>()>& verify_firewall);

}  // namespace network
