/*
 * Decides when a tunnel that is waiting for its handshake may be called healthy, and what a stored
 * tunnel reports. health_check reads the tunnel's counters, then verifies routes and filters, then
 * runs the DNS and HTTPS probes within what is left of the connect's answer time. Only then does
 * it move the phase to healthy and write the snapshot. wait_for_handshake repeats health_check
 * while the only failure is a stale handshake. reported_status turns a healthy session into
 * recovery_required when its filters are lost, or into waiting_handshake when its handshake has
 * gone stale.
 */
#include "service/connect.h"

#include <algorithm>

#include "errors/error_texts.h"

using errors::Code;
using errors::Known;

namespace service {

bool handshake_fresh(uint64_t last, uint64_t now, uint64_t limit_sec) {
    // A zero means no handshake yet, and a time after NOW is never fresh. Example: last=100,
    // limit=180: now=279 is fresh, while now=280 gives 180, which is not below 180, so it is
    // stale.
    return last != 0 && now >= last && now - last < limit_sec;
}

ipc::Result<> health_check(ConnectPlatform& p, TunnelSession& session, uint64_t now) {
    if (session.phase != TunnelPhase::waiting_handshake) {
        return ipc::fail(errors::known(Known::health_check_wrong_state));
    }
    if (!session.tunnel) return ipc::fail(errors::bare(Code::tunnel_missing));
    const ipc::TunnelStats stats = read_tunnel_stats(*session.tunnel);
    if (!handshake_fresh(stats.last_handshake_sec, now, p.fresh_limit_sec)) {
        // The stats are stored even on this failure, so the status shows the latest counters while
        // waiting.
        session.status.stats = stats;
        return ipc::fail(errors::known(Known::handshake_not_fresh));
    }
    const firewall::InstalledMode& mode = session.installed_mode;
    // The filter check is handed to verify_network as a callable rather than run here first.
    auto checked = network::verify_network(p.net, session.network, [&] {
        return firewall::verify_wfp(p.firewall, mode.kill_switch.value_or(false), mode.app_permit);
    });
    if (!checked) return checked;
    const auto time_for = [&](std::chrono::milliseconds own_limit) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            session.connect_started + connect_answer_limit - p.clock.steady());
        // Example: a 30 s answer limit with 28 s already spent and a 5 s probe limit gives 2 s;
        // once 31 s have passed, it gives 0.
        return std::clamp(left, std::chrono::milliseconds{0}, own_limit);
    };
    auto found = p.probes.dns(time_for(dns_probe_limit));
    if (!found) return ipc::fail(std::move(found).error());
    if (auto https = p.probes.https(*found, time_for(https_probe_limit)); !https) return https;
    session.status.stats = stats;
    // The phase moves only after every check has passed, and transition_state may still refuse the
    // move.
    if (auto moved = transition_state(session.phase, TunnelPhase::healthy); !moved) return moved;
    write_snapshot(session);
    return ipc::Ok{};
}

ipc::Result<> wait_for_handshake(ConnectPlatform& p, TunnelSession& session) {
    const auto start = p.clock.steady();
    for (;;) {
        auto checked = health_check(p, session, p.clock.unix_seconds());
        if (checked) return checked;
        // Any other failure, such as a route, filter or probe failure, ends the wait at once.
        if (checked.error().code != Code::handshake_not_fresh) return checked;
        const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(p.clock.steady() - start);
        // Elapsed time is cut to whole seconds and compared with a strict greater-than, so a limit
        // of 10 first fails at 11 counted seconds.
        if (elapsed.count() > handshake_wait_whole_seconds) {
            return ipc::fail(errors::known(Known::handshake_timeout));
        }
        // The handshake usually completes within the pause: a report of it ends the pause early.
        lkwg::TunnelCounters* counters = session.tunnel ? session.tunnel->counters.get() : nullptr;
        // Falls back to a plain sleep when the clock offers no handshake pause or the tunnel has
        // no counters.
        if (p.clock.pause_for_handshake && counters != nullptr) {
            p.clock.pause_for_handshake(health_check_pause, *counters,
                                        session.status.stats.last_handshake_sec);
        } else {
            p.clock.sleep(health_check_pause);
        }
    }
}

}  // namespace service

namespace service {

ipc::TunnelStatus reported_status(ConnectPlatform& p, TunnelSession& session) {
    // A session that is not healthy, or has no tunnel, reports its stored status unchanged.
    if (session.phase != TunnelPhase::healthy || !session.tunnel) return session.status;
    // Lost protection is checked before the handshake, so it takes precedence in what is reported.
    if (!session.installed_mode.lost.empty()) {
        // The tunnel may still carry traffic, but what leaves beside it is no longer held back.
        ipc::TunnelStatus unprotected = session.status;
        unprotected.connected = false;
        unprotected.phase = TunnelPhase::recovery_required;
        unprotected.message = session.installed_mode.lost;
        return unprotected;
    }
    const ipc::TunnelStats stats = read_tunnel_stats(*session.tunnel);
    // When the handshake is fresh, the stored status is returned, and its stats are not refreshed
    // here.
    if (handshake_fresh(stats.last_handshake_sec, p.clock.unix_seconds(), p.fresh_limit_sec))
        return session.status;
    // A tunnel that no handshake renews carries nothing: it is not reported as healthy, and reads
    // healthy again once a handshake is fresh.
    session.status.stats = stats;
    // The session itself stays healthy; only the returned copy shows the downgrade.
    ipc::TunnelStatus lost = session.status;
    lost.connected = false;
    lost.phase = TunnelPhase::waiting_handshake;
    lost.message = errors::known(Known::handshake_not_fresh).message;
    return lost;
}

}  // namespace service
