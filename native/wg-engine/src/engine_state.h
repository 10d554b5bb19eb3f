#pragma once
// The engine's state and the internal steps shared by its files.
#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "cookie.h"
#include "noise.h"
#include "packet_queue.h"
#include "session.h"
#include "timers.h"
#include "wg/engine.h"

namespace wg {

using std::chrono::nanoseconds;

struct Engine::State {
    const Clock* clock = nullptr;
    std::unique_ptr<RateLimiter> own_limiter;
    RateLimiter* limiter = nullptr;
    Identity id;
    nanoseconds keepalive_interval{};  // 0 = no persistent keepalive
    std::vector<AllowedIp> allowed_ips;
    uint32_t index_tag = 0;
    size_t pad_limit = max_packet_size;
    uint8_t next_index_low = 0;

    // Sessions by age: the one before the current, the current, and (as responder) the one the
    // peer has not confirmed yet.
    std::unique_ptr<Session> previous, current, next;
    std::optional<PendingInitiation> pending;
    CookieJar jar;
    Timers timers;

    std::optional<Tai64n> last_timestamp;  // newest initiation timestamp accepted
    std::optional<nanoseconds> last_initiation_consumed;
    bool want_initiation = false;    // a handshake is due but could not be sent yet
    bool expiry_unreported = false;  // a handshake given up that update_timers() has not reported
    bool sent_lastminute_handshake = false;
    std::optional<nanoseconds> last_handshake;

    PacketQueue queue;
    Stats stats;

    nanoseconds now() const { return clock->since_boot(); }
};

using State = Engine::State;

Result write(ResultKind kind, std::span<uint8_t> packet);
Result fail(Error e);
Result drop(uint64_t& counter);

// Handshake steps (handshake.cpp).
// From our first initiation until a session is confirmed or the attempt is given up; its retries
// are on the retransmit timer, and the peer's answer counts only for the latest of them.
bool attempt_under_way(const State& s);
bool may_initiate(const State& s, nanoseconds now);
Result send_initiation(State& s, std::span<uint8_t> out, nanoseconds now);
Result receive_initiation(State& s, const SourceBytes& source, std::span<const uint8_t> msg,
                          std::span<uint8_t> out);
Result receive_response(State& s, const SourceBytes& source, std::span<const uint8_t> msg,
                        std::span<uint8_t> out);
Result receive_cookie_reply(State& s, std::span<const uint8_t> msg);

// Transport steps (transport.cpp).
Result receive_transport(State& s, std::span<const uint8_t> msg, std::span<uint8_t> out, nanoseconds now);
// Encrypts PLAIN (empty = keepalive) on the current session, with the timer bookkeeping of a send.
Result send_on_current(State& s, std::span<const uint8_t> plain, std::span<uint8_t> out, nanoseconds now);
// The next queued packet on the current session, or done.
Result flush_one(State& s, std::span<uint8_t> out, nanoseconds now);
bool current_can_send(const State& s, nanoseconds now);

// Timer events (timers.cpp).
void on_authenticated_sent(State& s, nanoseconds now);
void on_authenticated_received(State& s, nanoseconds now);
void on_data_sent(State& s, nanoseconds now);
void on_data_received(State& s, nanoseconds now);
void on_handshake_complete(State& s, nanoseconds now);
void on_session_derived(State& s, nanoseconds now);
void give_up_handshake(State& s);
// The limits that a long sleep may have passed with nothing running: checked before any call acts,
// so that the first packet after a resume finds the keys wiped and a stale attempt ended.
void expire(State& s, nanoseconds now);

}  // namespace wg
