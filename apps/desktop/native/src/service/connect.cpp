/*
 * Brings a tunnel up. Sequence resolves the endpoint and finds the way out, resets the journal,
 * then starts the tunnel, binds it, and adds the bypass route, LAN routes, firewall, tunnel
 * routes, DNS routes and name servers, journaling each change right after it is made.
 * bring_up_session wraps this in the moves to preparing and waiting_handshake and rolls back on
 * any failure. The rollback first removes routes that never reached the journal, then runs the
 * journal's teardown. Helpers build the key-bearing text for the tunnel library and read the
 * counters under their mutex.
 */
#include "service/connect.h"

#include <sodium.h>

#include <set>

#include "service/event_log.h"
#include "service/journal/journal.h"
#include "ipc/peer_config.h"

using errors::Code;

namespace service {

// Each overload keeps only what an undo needs: the route's fields, the DNS interface's GUID, and
// the firewall's provider and sublayer keys.
journal::RouteAdded journal_record(const network::AddedRoute& r) {
    return journal::RouteAdded{r.family, r.prefix, r.next_hop, r.interface_luid};
}
journal::DnsSet journal_record(const network::DnsConfigured& d) {
    return journal::DnsSet{d.interface_guid};
}
journal::WfpInstalled journal_record(const firewall::InstalledObjects& w) {
    return journal::WfpInstalled{w.provider_key, w.sublayer_key};
}

namespace {

// One connect's working state. bring_up_session calls run to make the changes, and calls rollback
// when run or the final phase move fails.
struct Sequence {
    ConnectPlatform& p;
    TunnelSession& s;
    // Prefixes whose records reached the journal: a route of a group that failed half way is in
    // the session's set but not here, and the rollback would not see it.
    std::set<std::string> journaled_routes;

    // after_step is told only once the record is written, so a test that stops the process at a
    // step finds that step's record in the journal.
    ipc::Result<> append(const journal::RecoveryRecord& record, std::string_view step) {
        if (auto r = append_one(record); !r) return r;
        step_done(step);
        return ipc::Ok{};
    }

    // A group of routes is journaled once the whole group was added.
    ipc::Result<> append_all(const std::vector<network::AddedRoute>& routes, std::string_view step) {
        // If a write fails part way, the routes before it are journaled and the rest are not;
        // rollback removes the rest directly.
        for (const auto& r : routes) {
            if (auto a = append(journal_record(r), step); !a) return a;
        }
        return ipc::Ok{};
    }

    // The prefix is what remove_unjournaled_routes compares with the keys of the session's
    // added_routes.
    ipc::Result<> append_one(const journal::RecoveryRecord& record) {
        if (auto r = journal::append_journal(s.journal, record); !r) return r;
        if (const auto* route = std::get_if<journal::RouteAdded>(&record))
            journaled_routes.insert(route->prefix);
        return ipc::Ok{};
    }

    void step_done(std::string_view step) {
        if (p.after_step) p.after_step(step);
    }

    // Removes routes the session added whose records never reached the journal.
    ipc::Result<> remove_unjournaled_routes() {
        ipc::Result<> result = ipc::Ok{};
        // erase returns the next element, so the iterator is advanced by hand only in the kept
        // branch.
        for (auto it = s.network.added_routes.begin(); it != s.network.added_routes.end();) {
            if (journaled_routes.count(it->first)) {
                ++it;
                continue;
            }
            // Every unjournaled route is tried and dropped from the set even when its deletion
            // fails; only the first failure is kept.
            if (auto removed = delete_route(p, it->second); !removed && result) result = std::move(removed);
            it = s.network.added_routes.erase(it);
        }
        return result;
    }

    // A step failed after Preparing: roll back now; the rollback's own failure wins.
    ipc::Result<> rollback(ipc::ServiceError step_error) {
        // Orphans go first because the teardown works from the journal and would not see them.
        // Errors rank teardown, then orphan sweep, then the step: a failed dns_set whose teardown
        // also fails returns the teardown's error.
        auto orphans = remove_unjournaled_routes();
        auto torn = teardown_session(p, s);
        if (!torn) return ipc::fail(std::move(torn).error());
        if (!orphans) return ipc::fail(std::move(orphans).error());
        return ipc::fail(std::move(step_error));
    }

    ipc::Result<> run(ipc::PeerConfig& config);
};

// The errors after which the servers are taken to be written already; the caller clears them only
// for these, and any other DNS error leaves the interface alone.
bool dns_was_set_before(const ipc::ServiceError& e) {
    return e.code == Code::dns_readback_mismatch || e.code == Code::dns_read_failed ||
           e.code == Code::dns_decode_failed;
}

ipc::Result<> Sequence::run(ipc::PeerConfig& config) {
    // Name resolution and the way out come before the journal reset and the tunnel start, so a
    // failure here has made no change to the machine.
    auto endpoint = network::resolve_endpoint(config.endpoint, p.resolver);
    if (!endpoint) return ipc::fail(std::move(endpoint).error());
    const network::IpAddress endpoint_ip = network::IpAddress::of(endpoint->address);
    auto physical = network::best_route_to(p.net.routes, endpoint_ip);
    if (!physical) return ipc::fail(std::move(physical).error());
    // From here on the config carries the resolved address in place of what the user gave.
    config.endpoint = network::endpoint_text(*endpoint);

    // A fresh journal for this connect, so each later record belongs to this tunnel.
    if (auto r = journal::reset_journal(s.journal); !r) return r;

    auto handle = start_wireguard(p, s, config);
    if (!handle) return ipc::fail(std::move(handle).error());
    // The luid is copied out before the handle moves into the session.
    const uint64_t tunnel_luid = handle->luid;
    s.tunnel = std::move(*handle);
    if (auto r = append(journal::TunnelStarted{tunnel_luid}, "tunnel_started"); !r) return r;
    // Tied to the physical interface before any route leads into the tunnel: the tunnel's own
    // datagrams can then never loop through it, whatever becomes of the routes.
    if (auto refused = p.steering.bind(*s.tunnel, physical->interface_luid))
        return ipc::fail(errors::text(Code::wintun_start_failed, std::move(*refused)));

    // The session learns its endpoint and physical interface only once the bypass route's record
    // is written.
    auto bypass = network::add_endpoint_bypass_route(p.net, s.network, *physical, endpoint_ip);
    if (!bypass) return ipc::fail(std::move(bypass).error());
    if (auto r = append(journal_record(*bypass), "endpoint_route"); !r) return r;
    s.network.endpoint = *endpoint;
    s.network.physical = *physical;

    if (config.allow_lan) {
        auto lan = network::add_lan_routes(p.net, s.network, *physical);
        if (!lan) return ipc::fail(std::move(lan).error());
        if (auto r = append_all(*lan, "lan_routes"); !r) return r;
    }

    // The last field asks for the app's permit filter only when an app was moved into a group.
    firewall::InstallInput firewall{tunnel_luid,
                               physical->interface_luid,
                               firewall::Endpoint{true, endpoint->address, endpoint->port},
                               config.kill_switch_enabled,
                               p.desktop_program,
                               s.app_in_group != nullptr};
    auto installed = firewall::apply_wfp(p.firewall, s.installed_mode, firewall, config.allow_lan);
    if (!installed) return ipc::fail(std::move(installed).error());
    // A permit the firewall did not take is logged, and the connect goes on without it.
    if (s.app_in_group && !s.installed_mode.app_permit)
        event_log::write_app_permit_left_out("the firewall did not take the app's filter");
    if (auto r = append(journal_record(*installed), "wfp_installed"); !r) return r;

    auto tunnel_routes = network::add_tunnel_routes(p.net, s.network, tunnel_luid);
    if (!tunnel_routes) return ipc::fail(std::move(tunnel_routes).error());
    if (auto r = append_all(*tunnel_routes, "tunnel_routes"); !r) return r;
    if (config.allow_lan) {
        auto dns_routes = network::add_dns_routes(p.net, s.network, tunnel_luid, config.dns);
        if (!dns_routes) return ipc::fail(std::move(dns_routes).error());
        // An empty group writes no record, and after_step never hears of dns_routes.
        if (!dns_routes->empty()) {
            if (auto r = append_all(*dns_routes, "dns_routes"); !r) return r;
        }
    }

    auto dns = network::configure_interface(p.net, s.network, tunnel_luid, config);
    if (!dns) {
        // The servers may be on the interface with no record to undo them: clear them here.
        if (dns_was_set_before(dns.error())) (void)clear_interface_dns(p, tunnel_luid);
        return ipc::fail(std::move(dns).error());
    }
    if (auto r = append(journal_record(*dns), "dns_set"); !r) {
        // The servers are set with no record to undo them.
        (void)clear_interface_dns(p, tunnel_luid);
        return r;
    }
    return ipc::Ok{};
}

}  // namespace

// The buffer holds the base64 of up to 32 bytes, and it is wiped once copied. The returned text
// still holds the key, so the caller must wipe it, as start_wireguard does.
std::string tunnel_config_text(const identity::PrivateKey& key, const ipc::PeerConfig& config) {
    char b64[sodium_base64_ENCODED_LEN(32, sodium_base64_VARIANT_ORIGINAL)];
    sodium_bin2base64(b64, sizeof b64, key.bytes().data(), key.bytes().size(),
                      sodium_base64_VARIANT_ORIGINAL);
    const std::string_view key_text(b64);
    const std::string keepalive = std::to_string(config.persistent_keepalive);
    const std::string_view parts[] = {"private_key=",
                                      key_text,
                                      "\npublic_key=",
                                      config.server_public_key,
                                      "\nendpoint=",
                                      config.endpoint,
                                      "\npersistent_keepalive_interval=",
                                      keepalive,
                                      "\n"};
    std::size_t size = 0;
    // The parts' sizes are summed first so that one reserve covers the whole text.
    for (const auto part : parts) size += part.size();
    // Sized once: a string that grows frees blocks that still hold the key.
    std::string text;
    text.reserve(size);
    for (const auto part : parts) text.append(part);
    sodium_memzero(b64, sizeof b64);
    return text;
}

ipc::Result<std::string> tunnel_address(const std::string& tunnel_ip) {
    const auto address = platform::parse_ipv4(std::string_view(tunnel_ip).substr(0, tunnel_ip.find('/')));
    if (!address) return ipc::fail(errors::bare(Code::invalid_tunnel_ip));
    return platform::ipv4_text(*address);
}

ipc::Result<lkwg::TunnelHandle> start_wireguard(ConnectPlatform& p, const TunnelSession& session,
                                                const ipc::PeerConfig& config) {
    std::string text = tunnel_config_text(session.private_key, config);
    auto parsed = lkwg::parse_config(text);
    // The text is wiped right after parsing, whether or not the parse succeeded.
    sodium_memzero(text.data(), text.size());
    if (!parsed) return ipc::fail(errors::text(Code::wireguard_config_invalid, std::move(parsed).error()));
    // What the peer may send from; an entry the tunnel could not read would only narrow it.
    for (const auto& entry : config.allowed_ips) {
        // An entry that does not parse is skipped rather than failing the connect.
        if (auto range = lkwg::parse_allowed_ip(entry)) parsed->allowed_ips.push_back(*range);
    }
    parsed->mtu = config.mtu;
    auto address = tunnel_address(config.tunnel_ip);
    if (!address) return ipc::fail(std::move(address).error());
    auto handle =
        p.start_tunnel(session.tun_library, std::string(adapter_name), *address, std::move(*parsed));
    if (!handle) return ipc::fail(errors::text(Code::wintun_start_failed, std::move(handle).error()));
    return std::move(*handle);
}

ipc::Result<> bring_up_session(ConnectPlatform& p, TunnelSession& session, ipc::PeerConfig config) {
    // The start time is stamped before validation, so it is set whatever step refuses.
    session.connect_started = p.clock.steady();
    if (auto valid = ipc::validate_peer_config(config); !valid) return valid;
    // The resolver reads no more servers than this; more would only cost routes and journal lines.
    if (config.dns.size() > platform::dns::max_name_servers)
        config.dns.resize(platform::dns::max_name_servers);
    // A refused phase move happens before any change, so it returns without a rollback.
    if (auto moved = transition_state(session.phase, TunnelPhase::preparing); !moved) return moved;
    write_snapshot(session);
    Sequence seq{p, session, {}};
    auto done = seq.run(config);
    // The rollback's own failure replaces the step's error in what the caller sees.
    if (!done) return seq.rollback(std::move(done).error());
    if (auto moved = transition_state(session.phase, TunnelPhase::waiting_handshake); !moved) {
        return seq.rollback(std::move(moved).error());
    }
    write_snapshot(session);
    return ipc::Ok{};
}

ipc::TunnelStats read_tunnel_stats(const lkwg::TunnelHandle& handle) {
    // A handle with no counters reports zeroed stats. Otherwise the three values are read under
    // one lock, so they come from the same moment.
    if (!handle.counters) return {};
    std::lock_guard lock(handle.counters->mutex);
    return {handle.counters->rx_bytes, handle.counters->tx_bytes, handle.counters->last_handshake_sec};
}

}  // namespace service
