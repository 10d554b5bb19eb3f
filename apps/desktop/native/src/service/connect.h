#pragma once
// A tunnel's life on the machine: the connect sequence, the handshake wait with its health check,
// the teardown through the journal, the undo of each journaled change, and the recovery that
// undoes a journal with no session at hand (service start, cleanup verb).
#include <memory>
#include <string>

#include "service/connect_platform.h"
#include "service/journal/recovery_record.h"
#include "service/network_steps.h"
#include "service/tunnel_session.h"

namespace service {

// --- connect (connect.cpp)

// What the network and firewall modules report they changed, as the journal records it.
journal::RouteAdded journal_record(const network::AddedRoute& r);
journal::DnsSet journal_record(const network::DnsConfigured& d);
journal::WfpInstalled journal_record(const firewall::InstalledObjects& w);

// The four lines the tunnel library is given: private_key, public_key, endpoint, keepalive.
std::string tunnel_config_text(const identity::PrivateKey& key, const ipc::PeerConfig& config);
// The address part of tunnel_ip (before the first "/"), as IPv4 text.
ipc::Result<std::string> tunnel_address(const std::string& tunnel_ip);
ipc::Result<lkwg::TunnelHandle> start_wireguard(ConnectPlatform& p, const TunnelSession& session,
                                                const ipc::PeerConfig& config);
// Disconnected -> WaitingHandshake, every change journaled; on failure rolled back.
ipc::Result<> bring_up_session(ConnectPlatform& p, TunnelSession& session, ipc::PeerConfig config);
ipc::TunnelStats read_tunnel_stats(const lkwg::TunnelHandle& handle);

// --- health (health.cpp)

// Fresh: younger than LIMIT_SEC, which is the platform's (ConnectPlatform::fresh_limit_sec).
bool handshake_fresh(uint64_t last, uint64_t now, uint64_t limit_sec);
ipc::Result<> health_check(ConnectPlatform& p, TunnelSession& session, uint64_t now);
// Repeats the check while only the handshake is stale, for about 30 s.
ipc::Result<> wait_for_handshake(ConnectPlatform& p, TunnelSession& session);
// What `status` reports of a stored session: its record while the handshake is fresh and the
// filters are in force; else not connected: "recovery_required" and why while the filters are
// gone and could not be put back, or, with the counters that showed it, waiting for a handshake.
ipc::TunnelStatus reported_status(ConnectPlatform& p, TunnelSession& session);

// --- following the network (follow.cpp)

// Puts a healthy tunnel back on the network that leads out now: the endpoint route through the
// current way out (journaled), with the kill switch the endpoint permit on its interface, and the
// socket tied to it, sending from the address the system picks there. Without a way out nothing
// changes: the tunnel's datagrams are lost until one appears.
ipc::Result<> follow_network(ConnectPlatform& p, TunnelSession& session);
// Puts the session's filter set back when another program removed or changed any of it (a
// flush, a reload of the machine's ruleset): one warning line names what was missing, the
// journal lists the set; when it cannot be put back the session's status says the protection is
// gone until a later try succeeds.
void keep_filters(ConnectPlatform& p, TunnelSession& session);

// --- teardown and undo (teardown.cpp, undo.cpp)

ipc::Result<> teardown_session(ConnectPlatform& p, TunnelSession& session);
ipc::Result<> undo_record(ConnectPlatform& p, TunnelSession& session, const journal::RecoveryRecord& record);
// Deletes the route; one already gone counts as deleted.
ipc::Result<> delete_route(ConnectPlatform& p, const platform::route::RouteRow& row);
ipc::Result<platform::route::RouteRow> route_row_from_record(const journal::RecoveryRecord& record);
// Clears the interface's name servers; an interface that is gone has none left to clear.
ipc::Result<> clear_interface_dns(ConnectPlatform& p, uint64_t luid);
// The same for the interface of a GUID.
ipc::Result<> clear_dns_of(ConnectPlatform& p, const platform::Guid& guid);
// Removes what is recognisably the service's without the journal: the name servers of interfaces
// that are gone, then every route with the service's tag. The first failure is returned; every
// removal is attempted.
ipc::Result<> remove_own_leftovers(ConnectPlatform& p);

// --- recovery (recovery.cpp)

ipc::Result<> recover_from_journal(ConnectPlatform& p, const std::string& journal,
                                   const std::string& tun_library);

// The service's network steps over this platform (which must outlive them).
std::unique_ptr<NetworkSteps> make_network_steps(ConnectPlatform& platform);
// The same over the real layers, which the steps own.
std::unique_ptr<NetworkSteps> linux_network_steps(LinuxPlatformOptions options);

}  // namespace service
