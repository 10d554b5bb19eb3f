/*
 * Undoes what the recovery journal records: undo_record dispatches each record kind (tunnel start,
 * route addition, DNS setting, firewall install) to a step that tears it down and clears the
 * matching state in the TunnelSession. The route and DNS helpers treat an object that is already
 * gone as success, so undoing the same record again does not fail. remove_own_leftovers sweeps
 * away the DNS settings of vanished interfaces and every route the platform reports as its own,
 * and it keeps going past failures. Failures come back as service error codes that carry the
 * platform's code.
 */
#include "base/win_error.h"
#include "service/connect.h"

using errors::Code;

namespace service {
namespace {

// The interface a DNS record names is gone (a tunnel adapter ends with its process).
bool interface_gone(uint32_t code) {
    // Both the route layer's not-found code and the Win32 file-not-found code count as a missing
    // interface.
    return code == platform::route::code::not_found || code == platform::win32::file_not_found;
}

// Inherits the call operator of each lambda, so std::visit picks the one whose parameter matches
// the record's alternative.
template <class... F>
struct Visit : F... {
    using F::operator()...;
};
// Lets Visit{...} be written from lambdas without naming their types.
template <class... F>
Visit(F...) -> Visit<F...>;

}  // namespace

ipc::Result<> delete_route(ConnectPlatform& p, const platform::route::RouteRow& row) {
    auto removed = p.net.routes.remove(row);
    // A route that is already absent counts as deleted, so repeating the undo succeeds; any other
    // failure becomes route_delete_failed with the platform code.
    if (!removed && removed.error().code != platform::route::code::not_found) {
        return ipc::fail(errors::win32(Code::route_delete_failed, removed.error().code));
    }
    return ipc::Ok{};
}

// Rebuilds the route row from the journal record alone. Only a RouteAdded record qualifies, and a
// next hop that does not parse as IPv4 fails as invalid.
ipc::Result<platform::route::RouteRow> route_row_from_record(const journal::RecoveryRecord& record) {
    const auto* route = std::get_if<journal::RouteAdded>(&record);
    if (!route) return ipc::fail(errors::bare(Code::route_record_required));
    const auto next_hop = platform::parse_ipv4(route->next_hop);
    if (!next_hop) return ipc::fail(errors::bare(Code::route_record_invalid));
    const std::string& prefix = route->prefix;
    const bool host_route = prefix.size() >= 3 && prefix.compare(prefix.size() - 3, 3, "/32") == 0;
    return network::route_row(network::PlannedRoute{prefix, route->interface_luid, host_route ? 1u : 5u,
                                                    network::IpAddress::of(*next_hop)});
}

ipc::Result<> clear_interface_dns(ConnectPlatform& p, uint64_t luid) {
    auto guid = platform::netcfg::guid_from_luid_checked(luid);
    if (!guid) {
        // If the LUID no longer resolves because the interface is gone, there is nothing left to
        // clear.
        if (interface_gone(guid.error().code)) return ipc::Ok{};
        return ipc::fail(errors::win32(Code::interface_guid_failed, guid.error().code));
    }
    return clear_dns_of(p, *guid);
}

ipc::Result<> clear_dns_of(ConnectPlatform& p, const platform::Guid& guid) {
    // Passing nullopt clears the servers. A gone interface again counts as success.
    auto cleared = p.net.dns.set_name_servers(guid, std::nullopt);
    if (!cleared && !interface_gone(cleared.error().code)) {
        return ipc::fail(network::dns_error(Code::dns_clear_failed, cleared.error()));
    }
    return ipc::Ok{};
}

ipc::Result<> remove_own_leftovers(ConnectPlatform& p) {
    ipc::Result<> result = ipc::Ok{};
    // Failures do not stop the sweep, so one error does not leave the other leftovers in place.
    // result keeps the first failure.
    if (auto cleared = p.net.dns.clear_vanished_interfaces(); !cleared) {
        result = ipc::fail(network::dns_error(Code::dns_clear_failed, cleared.error()));
    }
    auto own = p.net.routes.own_routes();
    if (!own) {
        // Overwrites result only while it still holds success, so the DNS error, if any, wins.
        if (result) result = ipc::fail(errors::win32(Code::route_delete_failed, own.error().code));
        return result;
    }
    for (const auto& row : *own) {
        // Only the first route failure is kept; the remaining routes are still tried.
        if (auto removed = delete_route(p, row); !removed && result) result = std::move(removed);
    }
    return result;
}

ipc::Result<> undo_record(ConnectPlatform& p, TunnelSession& session, const journal::RecoveryRecord& record) {
    return std::visit(Visit{
                          [&](const journal::TunnelStarted&) -> ipc::Result<> {
                              // Moves the handle out and empties the session's copy, so the tunnel
                              // is stopped at most once even if this record is undone twice.
                              // Stopping returns nothing, so this branch always succeeds.
                              std::optional<lkwg::TunnelHandle> handle = std::move(session.tunnel);
                              session.tunnel.reset();
                              if (handle) lkwg::stop_tunnel(*handle);
                              return ipc::Ok{};
                          },
                          [&](const journal::RouteAdded& route) -> ipc::Result<> {
                              std::optional<platform::route::RouteRow> added;
                              // Prefers the exact row the session added over one rebuilt from the
                              // record. Erasing it also stops verify_network from checking a route
                              // that is being removed.
                              if (auto it = session.network.added_routes.find(route.prefix);
                                  it != session.network.added_routes.end()) {
                                  added = it->second;
                                  session.network.added_routes.erase(it);
                              }
                              // The row is rebuilt even when the session's row was found, so a
                              // malformed record fails in either case.
                              auto rebuilt = route_row_from_record(record);
                              if (!rebuilt) return ipc::fail(std::move(rebuilt).error());
                              return delete_route(p, added ? *added : *rebuilt);
                          },
                          [&](const journal::DnsSet& dns) -> ipc::Result<> {
                              // Without a tunnel LUID, the interface is found through the GUID
                              // text stored in the record instead.
                              if (!session.network.tunnel_luid) {
                                  // A record an earlier run's failed teardown left: the interface
                                  // it names is gone, but what the DNS layer keeps for it is not.
                                  const auto guid = network::guid_from_journal_text(dns.interface_guid);
                                  if (!guid) return ipc::fail(errors::bare(Code::tunnel_luid_missing));
                                  return clear_dns_of(p, *guid);
                              }
                              if (auto cleared = clear_interface_dns(p, *session.network.tunnel_luid);
                                  !cleared)
                                  return cleared;
                              // Only after a successful clear does the session stop expecting its
                              // DNS text.
                              session.network.expected_dns.reset();
                              return ipc::Ok{};
                          },
                          [&](const journal::WfpInstalled&) -> ipc::Result<> {
                              // The mode is reset before removal is tried, so it stays reset even
                              // when the engine cannot be opened.
                              session.installed_mode = {};
                              return firewall::remove_wfp(p.firewall);
                          },
                      },
                      record);
}

}  // namespace service
