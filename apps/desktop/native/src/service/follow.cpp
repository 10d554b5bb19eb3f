/*
 * Keeps a healthy tunnel on its way out after a network change, and puts its filters back when
 * they go missing. follow_network finds the current physical route to the endpoint, then re-adds
 * the endpoint bypass route and any LAN routes, moves the kill-switch permit to a new interface,
 * and reconnects the tunnel's socket. keep_filters reinstalls missing or changed filter objects
 * and records lost protection on the session. Each route or filter record is written to the
 * session's recovery journal at most once, through journal_once. Both functions return without
 * acting unless the session's phase is healthy.
 */
#include <algorithm>

#include "service/connect.h"
#include "service/event_log.h"
#include "service/journal/journal.h"

using errors::Code;

namespace service {
namespace {

// Routes the journal lists already need no second line: a link that comes and goes would
// otherwise grow the journal with every flap. The journal is read once for all of them.
ipc::Result<> journal_once(const std::string& path, const std::vector<journal::RecoveryRecord>& wanted) {
    // With nothing to add, the journal is not read at all, so a journal that cannot be read does
    // not fail a follow that added nothing.
    if (wanted.empty()) return ipc::Ok{};
    auto records = journal::read_journal(path);
    if (!records) return ipc::fail(std::move(records).error());
    for (const auto& record : wanted) {
        if (std::find(records->begin(), records->end(), record) != records->end()) continue;
        if (auto r = journal::append_journal(path, record); !r) return r;
        // Also added to the copy read from disk, so a record that appears twice in WANTED is
        // appended only once.
        records->push_back(record);
    }
    return ipc::Ok{};
}

ipc::Result<> journal_once(const std::string& path, const std::vector<network::AddedRoute>& added) {
    std::vector<journal::RecoveryRecord> wanted;
    for (const auto& a : added) wanted.push_back(journal_record(a));
    return journal_once(path, wanted);
}

std::string joined(const std::vector<std::string>& names) {
    std::string text;
    // For example, {"a", "b"} gives "a, b", and an empty list gives "".
    for (const auto& n : names) text += (text.empty() ? "" : ", ") + n;
    return text;
}

}  // namespace

ipc::Result<> follow_network(ConnectPlatform& p, TunnelSession& s) {
    // Without a tunnel, a known endpoint and a recorded physical route there is nothing to follow;
    // this counts as success.
    if (s.phase != TunnelPhase::healthy || !s.tunnel || !s.network.endpoint || !s.network.physical)
        return ipc::Ok{};
    const network::IpAddress endpoint = network::IpAddress::of(s.network.endpoint->address);
    auto way = network::way_out_to(p.net.routes, endpoint, s.tunnel->luid);
    // No way out now: the next change may bring one.
    if (!way) return ipc::Ok{};
    const network::PhysicalRoute before = *s.network.physical;
    // Example: same interface but a different gateway still counts as moved.
    const bool moved =
        way->route.interface_luid != before.interface_luid || !(way->route.gateway == before.gateway);

    // Even when the way out is unchanged, a bypass route that is no longer in place is added
    // again.
    if (moved || !network::endpoint_route_in_place(p.net, s.network)) {
        auto added = network::move_endpoint_bypass_route(p.net, s.network, way->route, endpoint);
        if (!added) return ipc::fail(std::move(added).error());
        // If journaling fails, the follow fails even though the route is already added.
        if (auto r = journal_once(s.journal, {*added}); !r) return r;
        if (p.after_step) p.after_step("endpoint_route");
    }
    // An allow_lan that was never set counts as off.
    if (s.installed_mode.allow_lan.value_or(false)) {
        auto lan = network::follow_lan_routes(p.net, s.network, way->route);
        if (!lan) return ipc::fail(std::move(lan).error());
        if (auto r = journal_once(s.journal, *lan); !r) return r;
        // after_step is told only when at least one LAN route was actually added.
        if (!lan->empty() && p.after_step) p.after_step("lan_routes");
    }
    // The permit on the new interface before the socket sends there: a new flow through another
    // interface is refused until then, so nothing leaves outside the tunnel meanwhile.
    if (way->route.interface_luid != before.interface_luid && s.installed_mode.kill_switch.value_or(false)) {
        if (auto r = firewall::move_endpoint_permit(p.firewall, s.installed_mode, way->route.interface_luid); !r)
            return r;
    }
    const auto source = p.steering.source(*s.tunnel);
    // A changed source is one the steering cannot report, or one that differs from the way out's
    // source; if the way out names no source, only the first case applies.
    const bool source_changed = !source || (way->source && *source != way->source->value);
    if (moved || source_changed) {
        // reconnect returns a refusal text only on failure, and that text is carried under
        // wintun_start_failed.
        if (auto refused = p.steering.reconnect(*s.tunnel, way->route.interface_luid))
            return ipc::fail(errors::text(Code::wintun_start_failed, std::move(*refused)));
    }
    return ipc::Ok{};
}

void keep_filters(ConnectPlatform& p, TunnelSession& s) {
    // A kill_switch that was never set means this session installed no filters to keep.
    if (s.phase != TunnelPhase::healthy || !s.installed_mode.kill_switch) return;
    auto kept = firewall::keep_wfp(p.firewall, s.installed_mode);
    if (!kept) {
        // reported_status reads this text and reports the session as recovery_required, and the
        // follower retries each second while it is not empty.
        s.installed_mode.lost = errors::protection_lost(kept.error());
        event_log::write_line(event_log::Priority::error,
                              "filters not restored: " + kept.error().code.spelling() + ": " + kept.error().message);
        return;
    }
    // Clearing it lets the follower go back to waiting only for network changes.
    s.installed_mode.lost.clear();
    // KEPT names the objects that were missing or changed; an empty list means everything was in
    // place and nothing is logged.
    if (kept->empty()) return;
    const journal::RecoveryRecord record = journal_record(firewall::installed_objects());
    // A journal failure does not undo the restore; it only appears at the end of the warning line.
    auto journaled = journal_once(s.journal, {record});
    event_log::write_line(event_log::Priority::warning,
                          "filters restored: missing or changed: " + joined(*kept) +
                              (journaled ? "" : "; not journaled: " + journaled.error().message));
}

}  // namespace service
