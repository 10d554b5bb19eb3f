/*
 * Moves transport messages between a peer State and the network. Sending seals on the current
 * session and asks for a new handshake near the rekey limits. Receiving finds the session by our
 * index, opens the message, promotes a confirmed next session, and returns the inner IP packet
 * only if its source is allowed. Queued packets leave one per flush_one call.
 */
#include "engine_state.h"
#include "messages.h"
#include "protocol_limits.h"

namespace wg {
namespace {

uint16_t load16_be(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

// The IP packet inside a decrypted payload, without its padding; kind done when it is none.
Result inner_packet(std::span<uint8_t> payload) {
    if (payload.empty()) return {};
    const unsigned version = payload[0] >> 4;
    if (version == 4 && payload.size() >= 20) {
        // The IPv4 total length counts the header, so a 60-byte packet padded to 64 is cut back to
        // 60. Lengths below 20 or beyond the payload are refused.
        const size_t total = load16_be(payload.data() + 2);
        if (total >= 20 && total <= payload.size())
            return write(ResultKind::write_to_tunnel_v4, payload.first(total));
    } else if (version == 6 && payload.size() >= 40) {
        // The IPv6 payload length excludes the 40-byte fixed header, so that header is added back.
        const size_t total = 40 + size_t(load16_be(payload.data() + 4));
        if (total <= payload.size()) return write(ResultKind::write_to_tunnel_v6, payload.first(total));
    }
    return {};
}

Session* session_for(State& s, uint32_t index) {
    for (auto* x : {s.current.get(), s.previous.get(), s.next.get()}) {
        if (x != nullptr && x->local_index == index) return x;
    }
    return nullptr;
}

}  // namespace

bool current_can_send(const State& s, nanoseconds now) {
    return s.current && can_send(*s.current, now);
}

Result send_on_current(State& s, std::span<const uint8_t> plain, std::span<uint8_t> out, nanoseconds now) {
    if (out.size() < transport_size(plain.size(), s.pad_limit)) return fail(Error::output_too_small);
    // update_timers and flush_one check current_can_send first, so current is set here.
    Session& session = *s.current;
    const auto msg = seal_transport(session, plain, out, s.pad_limit);
    // Keep the key fresh: past the rekey limits a new handshake starts while this one still works.
    if (session.send_counter >= limits::rekey_after_messages ||
        (session.initiator && now - session.created >= limits::rekey_after_time)) {
        s.want_initiation = true;
    }
    // A keepalive carries no data, so it does not arm new_handshake. Every sent message still
    // resets send_keepalive.
    if (!plain.empty()) on_data_sent(s, now);
    on_authenticated_sent(s, now);
    return write(ResultKind::write_to_network, msg);
}

Result flush_one(State& s, std::span<uint8_t> out, nanoseconds now) {
    if (s.queue.empty() || !current_can_send(s, now)) return {};
    const Result r = send_on_current(s, s.queue.front(), out, now);
    // The packet is popped only once it is written. On output_too_small it stays for the next
    // call.
    if (r.kind == ResultKind::write_to_network) s.queue.pop();
    return r;
}

Result receive_transport(State& s, std::span<const uint8_t> msg, std::span<uint8_t> out, nanoseconds now) {
    Session* session = session_for(s, load32(msg.data() + transport::receiver));
    if (session == nullptr) return drop(s.stats.unknown_index);
    // The plaintext is the message minus transport_overhead, so OUT is checked before anything is
    // decrypted.
    if (out.size() < msg.size() - transport_overhead) return fail(Error::output_too_small);
    OpenFailure failure = OpenFailure::none;
    const auto payload = open_transport(*session, msg, out, now, failure);
    switch (failure) {
        case OpenFailure::expired:
            return drop(s.stats.expired_session);
        case OpenFailure::replayed:
            return drop(s.stats.replayed);
        case OpenFailure::bad_tag:
            return drop(s.stats.bad_tag);
        case OpenFailure::none:
            break;
    }
    if (session == s.next.get()) {
        // The peer used the session we answered: it is confirmed and becomes the current one.
        s.previous = std::move(s.current);
        s.current = std::move(s.next);
        on_handshake_complete(s, now);
    }
    on_authenticated_received(s, now);
    // Only on the current session we initiated, and at most once per handshake
    // (on_handshake_complete clears the flag), so the initiator rekeys before reject_after_time.
    if (session == s.current.get() && session->initiator && !s.sent_lastminute_handshake &&
        now - session->created >= limits::rekey_on_receive_age) {
        s.want_initiation = true;
        s.sent_lastminute_handshake = true;
    }
    // An empty payload still counts as authenticated traffic but arms no send_keepalive.
    if (payload.empty()) return {};  // a keepalive
    on_data_received(s, now);
    const Result packet = inner_packet(payload);
    // Data that is not a well-formed IPv4 or IPv6 packet within the payload is dropped, even
    // though it authenticated.
    if (packet.kind == ResultKind::done) return drop(s.stats.bad_inner_packet);
    // Authentic, but the peer may speak only for its own addresses.
    if (!source_allowed(s.allowed_ips, packet.packet)) return drop(s.stats.disallowed_source);
    return packet;
}

}  // namespace wg
