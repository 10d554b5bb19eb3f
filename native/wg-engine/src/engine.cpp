#include "wg/engine.h"

#include <algorithm>

#include "crypto.h"
#include "engine_state.h"
#include "messages.h"

namespace wg {

Result write(ResultKind kind, std::span<uint8_t> packet) {
    return {kind, packet, Error::none};
}
Result fail(Error e) {
    return {ResultKind::error, {}, e};
}
Result drop(uint64_t& counter) {
    ++counter;
    return fail(Error::dropped);
}

Engine::Engine(std::unique_ptr<State> s) : s_(std::move(s)) {}
Engine::~Engine() = default;

lk::Expected<std::unique_ptr<Engine>, CreateError> Engine::create(const EngineConfig& config) {
    crypto::init();
    auto s = std::make_unique<State>();
    const Key* psk = config.preshared_key ? &*config.preshared_key : nullptr;
    switch (make_identity(config.private_key, config.peer_public_key, psk, s->id)) {
        case IdentityError::invalid_private_key:
            return lk::unexpected(CreateError::invalid_private_key);
        case IdentityError::invalid_peer_key:
            return lk::unexpected(CreateError::invalid_peer_key);
        case IdentityError::none:
            break;
    }
    s->clock = config.clock != nullptr ? config.clock : &system_clock();
    if (config.rate_limiter != nullptr) {
        s->limiter = config.rate_limiter;
    } else {
        s->own_limiter = std::make_unique<RateLimiter>(50, *s->clock);
        s->limiter = s->own_limiter.get();
    }
    s->allowed_ips = config.allowed_ips;
    if (config.mtu > 0) s->pad_limit = std::min<size_t>(config.mtu, max_packet_size);
    s->index_tag = config.index & 0xFFFFFF;
    s->next_index_low = static_cast<uint8_t>(crypto::random_u32());
    if (config.persistent_keepalive && *config.persistent_keepalive > 0) {
        s->keepalive_interval = std::chrono::seconds(*config.persistent_keepalive);
        // Due at once: a tunnel with a keepalive brings its session up without waiting for traffic.
        s->timers.persistent_keepalive = s->now();
    }
    return std::unique_ptr<Engine>(new Engine(std::move(s)));
}

Result Engine::encapsulate(std::span<const uint8_t> ip_packet, std::span<uint8_t> out) {
    State& s = *s_;
    if (ip_packet.size() > max_packet_size) return fail(Error::packet_too_large);
    const auto now = s.now();
    expire(s, now);
    if (current_can_send(s, now)) return send_on_current(s, ip_packet, out, now);
    if (!s.queue.push(ip_packet)) ++s.stats.queue_overflow;
    if (!may_initiate(s, now)) return {};
    return send_initiation(s, out, now);
}

Result Engine::decapsulate(const sockaddr* source, socklen_t source_len, std::span<const uint8_t> datagram,
                           std::span<uint8_t> out) {
    State& s = *s_;
    // The caller asks once more after every datagram; with nothing queued there is nothing to do,
    // and the clock is not read (the next datagram and the timers check the limits).
    if (datagram.empty() && s.queue.empty()) return {};
    // One reading for the whole call: in a transfer the clock costs as much as a few per cent.
    const auto now = s.now();
    expire(s, now);
    if (datagram.empty()) return flush_one(s, out, now);
    if (datagram.size() < 4) return drop(s.stats.bad_length);
    const SourceBytes from = source_bytes(source, source_len);
    Result r;
    switch (load32(datagram.data())) {
        case type_initiation:
            if (datagram.size() != initiation_size) return drop(s.stats.bad_length);
            r = receive_initiation(s, from, datagram, out);
            break;
        case type_response:
            if (datagram.size() != response_size) return drop(s.stats.bad_length);
            r = receive_response(s, from, datagram, out);
            break;
        case type_cookie_reply:
            if (datagram.size() != cookie_reply_size) return drop(s.stats.bad_length);
            r = receive_cookie_reply(s, datagram);
            break;
        case type_transport:
            if (datagram.size() < transport_overhead) return drop(s.stats.bad_length);
            r = receive_transport(s, datagram, out, now);
            break;
        default:
            return drop(s.stats.unknown_type);
    }
    // A confirmed session may have made queued packets sendable although the datagram itself
    // asks for nothing (a keepalive): hand out the first one so the caller starts flushing.
    if (r.kind == ResultKind::done) return flush_one(s, out, now);
    return r;
}

std::optional<std::chrono::nanoseconds> Engine::time_since_last_handshake() const {
    if (!s_->last_handshake) return std::nullopt;
    return s_->now() - *s_->last_handshake;
}

const Stats& Engine::stats() const {
    return s_->stats;
}

}  // namespace wg
