#include <cstring>

#include "engine_state.h"
#include "messages.h"
#include "protocol_limits.h"

namespace wg {
namespace {

// A local index unused by any live session or pending handshake.
uint32_t new_local_index(State& s) {
    for (;;) {
        const uint32_t index = s.index_tag << 8 | s.next_index_low++;
        const auto used = [index](const std::unique_ptr<Session>& x) { return x && x->local_index == index; };
        if (used(s.previous) || used(s.current) || used(s.next)) continue;
        if (s.pending && s.pending->local_index == index) continue;
        return index;
    }
}

// MAC1 first (nothing else is done for a message without it), then a cookie reply instead of
// any work when under load and the sender has not shown a fresh cookie.
std::optional<Result> check_macs(State& s, const SourceBytes& source, std::span<const uint8_t> msg,
                                 std::span<uint8_t> out) {
    if (!mac1_valid(s.id, msg)) return drop(s.stats.bad_mac1);
    if (s.limiter->under_load() && !mac2_valid(*s.limiter, source, msg)) {
        if (out.size() < cookie_reply_size) return fail(Error::output_too_small);
        build_cookie_reply(s.id, *s.limiter, source, msg, out.first(cookie_reply_size));
        ++s.stats.cookie_sent;
        return write(ResultKind::write_to_network, out.first(cookie_reply_size));
    }
    return std::nullopt;
}

// While a session the peer initiated waits for its confirmation, which comes within a round trip:
// an initiation of ours meanwhile would only make the peer replace what it holds.
bool peer_handshake_waiting(const State& s, nanoseconds now) {
    return s.next && now - s.next->created < limits::rekey_timeout;
}

}  // namespace

bool attempt_under_way(const State& s) {
    return s.timers.retransmit_handshake.has_value();
}

bool may_initiate(const State& s, nanoseconds now) {
    if (attempt_under_way(s) || peer_handshake_waiting(s, now)) return false;
    return !s.timers.last_initiation_sent || now - *s.timers.last_initiation_sent >= limits::rekey_timeout;
}

Result send_initiation(State& s, std::span<uint8_t> out, nanoseconds now) {
    if (out.size() < initiation_size) return fail(Error::output_too_small);
    const auto msg = out.first(initiation_size);
    const uint32_t index = new_local_index(s);
    s.pending.emplace();
    if (!build_initiation(s.id, index, tai64n(s.clock->wall()), msg, *s.pending)) {
        s.pending.reset();
        return fail(Error::connection_expired);
    }
    seal_macs(s.id, s.jar, msg, index, now);
    s.want_initiation = false;
    s.timers.last_initiation_sent = now;
    if (!s.timers.handshake_attempts_began) s.timers.handshake_attempts_began = now;
    s.timers.retransmit_handshake = now + retransmit_delay();
    on_authenticated_sent(s, now);
    return write(ResultKind::write_to_network, msg);
}

Result receive_initiation(State& s, const SourceBytes& source, std::span<const uint8_t> msg,
                          std::span<uint8_t> out) {
    if (auto r = check_macs(s, source, msg, out)) return *r;
    ReceivedInitiation in;
    if (consume_initiation(s.id, msg, in) != HandshakeFailure::none) return drop(s.stats.bad_handshake);
    const auto now = s.now();
    if (s.last_timestamp &&
        std::memcmp(in.timestamp.data(), s.last_timestamp->data(), in.timestamp.size()) <= 0) {
        return drop(s.stats.stale_timestamp);
    }
    if (s.last_initiation_consumed && now - *s.last_initiation_consumed < limits::initiation_min_interval) {
        return drop(s.stats.flood);
    }
    if (out.size() < response_size) return fail(Error::output_too_small);
    s.last_timestamp = in.timestamp;
    s.last_initiation_consumed = now;

    const auto reply = out.first(response_size);
    auto session = std::make_unique<Session>();
    session->local_index = new_local_index(s);
    if (!build_response(s.id, in, session->local_index, reply, session->keys))
        return drop(s.stats.bad_handshake);
    seal_macs(s.id, s.jar, reply, session->local_index, now);
    session->remote_index = in.remote_index;
    session->created = now;
    session->initiator = false;
    s.next = std::move(session);
    // One handshake per peer, as both reference implementations keep it: having answered the
    // peer's, we take no answer to an initiation of ours that crossed it. Otherwise two engines
    // initiating at once would each end up the responder of the session they use, and neither
    // would rekey it. Our attempt goes on until the peer confirms its session.
    s.pending.reset();
    on_authenticated_received(s, now);
    on_session_derived(s, now);
    on_authenticated_sent(s, now);
    return write(ResultKind::write_to_network, reply);
}

Result receive_response(State& s, const SourceBytes& source, std::span<const uint8_t> msg,
                        std::span<uint8_t> out) {
    if (auto r = check_macs(s, source, msg, out)) return *r;
    if (!s.pending || load32(msg.data() + response::receiver) != s.pending->local_index) {
        return drop(s.stats.unknown_index);
    }
    auto session = std::make_unique<Session>();
    if (consume_response(s.id, *s.pending, msg, session->keys) != HandshakeFailure::none) {
        return drop(s.stats.bad_handshake);
    }
    const auto now = s.now();
    session->local_index = s.pending->local_index;
    session->remote_index = load32(msg.data() + response::sender);
    session->created = now;
    session->initiator = true;
    s.pending.reset();
    s.previous = std::move(s.current);
    s.current = std::move(session);
    on_authenticated_received(s, now);
    on_handshake_complete(s, now);
    on_session_derived(s, now);

    // The responder may not send until it hears from us on the new session: confirm at once,
    // with the oldest queued packet or else a keepalive.
    const Result first = flush_one(s, out, now);
    if (first.kind != ResultKind::done) return first;
    return send_on_current(s, {}, out, now);
}

Result receive_cookie_reply(State& s, std::span<const uint8_t> msg) {
    if (!consume_cookie_reply(s.id, s.jar, msg, s.now())) return drop(s.stats.bad_cookie);
    return {};
}

}  // namespace wg
