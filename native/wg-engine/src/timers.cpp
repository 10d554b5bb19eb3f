#include "timers.h"

#include <algorithm>

using namespace std::chrono_literals;

#include "crypto.h"
#include "engine_state.h"
#include "protocol_limits.h"

namespace wg {

std::chrono::nanoseconds retransmit_delay() {
    const auto jitter_ms = crypto::random_below(static_cast<uint32_t>(limits::rekey_jitter_max / 1ms));
    return limits::rekey_timeout + std::chrono::milliseconds(jitter_ms);
}

void on_authenticated_sent(State& s, nanoseconds now) {
    s.timers.send_keepalive.reset();
    if (s.keepalive_interval.count() > 0) s.timers.persistent_keepalive = now + s.keepalive_interval;
}

void on_authenticated_received(State& s, nanoseconds now) {
    s.timers.new_handshake.reset();
    if (s.keepalive_interval.count() > 0) s.timers.persistent_keepalive = now + s.keepalive_interval;
}

void on_data_sent(State& s, nanoseconds now) {
    arm_if_unset(s.timers.new_handshake, now, limits::keepalive_timeout + limits::rekey_timeout);
}

void on_data_received(State& s, nanoseconds now) {
    arm_if_unset(s.timers.send_keepalive, now, limits::keepalive_timeout);
}

void on_handshake_complete(State& s, nanoseconds now) {
    // A confirmed session, ours or the peer's, is what every initiation under way was for.
    s.pending.reset();
    s.timers.retransmit_handshake.reset();
    s.timers.handshake_attempts_began.reset();
    // A wish for a handshake made while this one was under way is met by it: another initiation
    // now would make the peer drop the session it has just answered before our first packet on it.
    s.want_initiation = false;
    s.sent_lastminute_handshake = false;
    s.last_handshake = now;
}

void on_session_derived(State& s, nanoseconds now) {
    s.timers.zero_keys = now + limits::zero_keys_after;
}

void give_up_handshake(State& s) {
    s.pending.reset();
    s.want_initiation = false;
    s.timers.retransmit_handshake.reset();
    s.timers.handshake_attempts_began.reset();
    s.stats.queue_overflow += s.queue.clear();
}

namespace {

// When a retry (or the end of the attempt) falls due: its timer, held while the peer's own
// handshake waits for its confirmation.
Deadline attempt_due_at(const State& s) {
    const Timers& t = s.timers;
    if (!t.retransmit_handshake) return std::nullopt;
    if (!s.next) return t.retransmit_handshake;
    return std::max(*t.retransmit_handshake, s.next->created + limits::rekey_timeout);
}

void wipe_keys(State& s) {
    s.timers.zero_keys.reset();
    s.previous.reset();
    s.current.reset();
    s.next.reset();
    s.pending.reset();
    s.want_initiation = false;
    s.stats.queue_overflow += s.queue.clear();
}

}  // namespace

void expire(State& s, nanoseconds now) {
    Timers& t = s.timers;
    if (due(t.zero_keys, now)) wipe_keys(s);
    if (due(attempt_due_at(s), now) && t.handshake_attempts_began &&
        now - *t.handshake_attempts_began >= limits::rekey_attempt_time) {
        give_up_handshake(s);
        s.expiry_unreported = true;
    }
}

Result Engine::update_timers(std::span<uint8_t> out) {
    State& s = *s_;
    const auto now = s.now();
    Timers& t = s.timers;

    expire(s, now);
    if (s.expiry_unreported) {
        s.expiry_unreported = false;
        return fail(Error::connection_expired);
    }

    if (due(attempt_due_at(s), now)) {
        s.pending.reset();  // each retry has a new ephemeral key and index
        return send_initiation(s, out, now);
    }

    if (due(t.new_handshake, now)) {
        t.new_handshake.reset();
        s.want_initiation = true;
    }
    if (s.want_initiation && may_initiate(s, now)) return send_initiation(s, out, now);

    if (due(t.send_keepalive, now)) {
        t.send_keepalive.reset();
        if (current_can_send(s, now)) return send_on_current(s, {}, out, now);
    }

    if (due(t.persistent_keepalive, now)) {
        t.persistent_keepalive = now + s.keepalive_interval;
        if (current_can_send(s, now)) return send_on_current(s, {}, out, now);
        // No session to keep alive: make one (the peer confirms nothing we could send anyway).
        if (may_initiate(s, now)) return send_initiation(s, out, now);
        s.want_initiation = true;
    }
    return {};
}

// Mirrors the conditions update_timers() acts on: a deadline counts only where it would act.
std::optional<std::chrono::nanoseconds> Engine::next_timer_due() const {
    const State& s = *s_;
    const Timers& t = s.timers;
    Deadline next;
    const auto consider = [&next](const Deadline& d) {
        if (d && (!next || *d < *next)) next = d;
    };
    if (s.expiry_unreported) return nanoseconds::zero();
    consider(t.zero_keys);
    consider(attempt_due_at(s));
    consider(t.new_handshake);
    consider(t.send_keepalive);
    consider(t.persistent_keepalive);
    if (s.want_initiation && !attempt_under_way(s)) {
        // Waiting only for may_initiate(): the later of the times its two holds end.
        nanoseconds allowed{};
        if (t.last_initiation_sent) allowed = *t.last_initiation_sent + limits::rekey_timeout;
        if (s.next) allowed = std::max(allowed, s.next->created + limits::rekey_timeout);
        consider(allowed);
    }
    if (!next) return std::nullopt;
    return std::max(*next - s.now(), nanoseconds::zero());
}

}  // namespace wg
