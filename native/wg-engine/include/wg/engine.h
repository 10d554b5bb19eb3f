#pragma once
// Our WireGuard protocol engine for one peer: handshake, cookies, timers and transport encryption.
// It does no I/O. The caller moves datagrams between a UDP socket and the engine, and IP packets
// between a TUN device and the engine; every call writes at most one message into a buffer the
// caller owns, and nothing is allocated per packet.
//
// Queued datagrams after a handshake (the rule callers follow):
//   Packets given to encapsulate() while no session can carry them are kept in a small queue inside
//   the engine (capacity `queued_packet_limit`; the oldest is dropped when full) and a handshake
//   initiation is returned instead. Once a handshake completes, the queued packets become sendable.
//   After any decapsulate() of a received datagram that returns a kind other than `done` or `error`,
//   the caller calls decapsulate() again with an EMPTY datagram and handles each result the same way
//   (send write_to_network, write write_to_tunnel_v4/v6 to the tunnel) until it returns `done`.
//   An empty-input decapsulate() never reads anything: it returns the next queued packet, encrypted,
//   as write_to_network, or `done` when nothing is waiting. Queued packets are dropped when the
//   handshake is given up (after the rekey attempt time).
//   For example: decapsulate(handshake response) returns write_to_network (the first queued packet,
//   or a keepalive when none was queued); the caller sends it, then calls decapsulate(empty) and
//   sends each result until `done`. A responder whose peer confirms with a bare keepalive gets its
//   own first queued packet from that decapsulate() in the same way. encapsulate() and
//   update_timers() need no flushing.
//
// Threading: one Engine is used by one thread at a time; it holds no global state.
#include <sys/socket.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "lk/expected.h"

namespace wg {

using Key = std::array<uint8_t, 32>;
using Mac = std::array<uint8_t, 16>;

inline constexpr size_t initiation_size = 148;
inline constexpr size_t response_size = 92;
inline constexpr size_t cookie_reply_size = 64;
inline constexpr size_t transport_header_size = 16;
inline constexpr size_t transport_overhead = 32;  // header + tag; a keepalive is exactly this long
// Packets kept for a peer while its handshake is under way; past it the oldest go first.
inline constexpr size_t queued_packet_limit = 128;
// Largest IP packet the engine encrypts (its padding is cut short at this size); larger is refused.
inline constexpr size_t max_packet_size = 65535 - transport_overhead;

// Time as the engine sees it. `since_boot` drives every timer and key age; it goes on while the
// machine sleeps, so that after a resume an old session looks as old as it is. `wall` (time since
// the Unix epoch) only feeds handshake timestamps. Tests inject their own to step time without
// sleeping.
class Clock {
public:
    virtual ~Clock() = default;
    virtual std::chrono::nanoseconds since_boot() const = 0;
    virtual std::chrono::nanoseconds wall() const = 0;
};

// The system's boot-time clock (CLOCK_BOOTTIME) and its real-time clock.
const Clock& system_clock();

// A clock that moves only when told to; both readings advance together. A machine asleep is an
// advance with no engine call in it.
class ManualClock final : public Clock {
public:
    explicit ManualClock(std::chrono::nanoseconds wall_start = std::chrono::hours(24 * 365 * 50))
        : wall_start_(wall_start) {}
    std::chrono::nanoseconds since_boot() const override { return now_; }
    std::chrono::nanoseconds wall() const override { return wall_start_ + now_; }
    void advance(std::chrono::nanoseconds d) { now_ += d; }

private:
    std::chrono::nanoseconds wall_start_;
    std::chrono::nanoseconds now_{std::chrono::seconds(1)};
};

// Decides when handshake messages count as "under load", so that they are answered with cookie
// replies, and holds the secret the cookies are made from (renewed every two minutes). One limiter
// may be shared by several engines on one thread; an engine without one makes its own.
class RateLimiter {
public:
    // HANDSHAKES_PER_SECOND: above this rate of handshake messages, the sender must show a cookie.
    explicit RateLimiter(uint32_t handshakes_per_second = 50, const Clock& clock = system_clock());
    ~RateLimiter();
    RateLimiter(const RateLimiter&) = delete;
    RateLimiter& operator=(const RateLimiter&) = delete;

    // Counts one handshake message; true when the sender must prove its address with a cookie.
    bool under_load();
    // Cookie for SOURCE (address bytes then port, as built by the engine) under the current secret.
    Mac cookie_for(std::span<const uint8_t> source);
    // Test hook: every message counts as under load (true), or the rate decides again (false).
    void force_load(bool on) { forced_ = on; }

private:
    struct State;
    std::unique_ptr<State> s_;
    bool forced_ = false;
};

enum class ResultKind {
    done,                // nothing to do
    write_to_network,    // send `packet` to the peer as one UDP datagram
    write_to_tunnel_v4,  // write `packet` (an IPv4 packet) to the tunnel device
    write_to_tunnel_v6,  // write `packet` (an IPv6 packet) to the tunnel device
    error,               // see `error`; nothing to send
};

enum class Error {
    none,
    output_too_small,    // the caller's buffer cannot hold the result
    packet_too_large,    // encapsulate: the IP packet exceeds max_packet_size
    connection_expired,  // update_timers: the handshake was given up; queued packets dropped
    dropped,             // decapsulate: the datagram was refused; see Stats for why
};

// The outcome of one call. `packet` points into the caller's buffer (empty unless a write_* kind).
struct Result {
    ResultKind kind = ResultKind::done;
    std::span<uint8_t> packet;
    Error error = Error::none;
};

// Why received datagrams were dropped, counted by kind (for debugging; never reset).
struct Stats {
    uint64_t bad_length = 0;         // wrong size for its type, or too short to have one
    uint64_t unknown_type = 0;       // type word not 1..4
    uint64_t bad_mac1 = 0;           // handshake message whose MAC1 does not match
    uint64_t cookie_sent = 0;        // handshake message answered with a cookie reply (under load)
    uint64_t bad_handshake = 0;      // decryption or key agreement failed, or another peer's key
    uint64_t stale_timestamp = 0;    // initiation not newer than the last accepted one
    uint64_t flood = 0;              // initiation sooner than the minimum interval after the last one
    uint64_t unknown_index = 0;      // receiver index matches no session or pending handshake
    uint64_t bad_cookie = 0;         // cookie reply that does not decrypt
    uint64_t bad_tag = 0;            // transport message whose authentication tag fails
    uint64_t replayed = 0;           // transport counter seen before or older than the window
    uint64_t expired_session = 0;    // transport message on a session past its reject limits
    uint64_t bad_inner_packet = 0;   // decrypted payload is not an IPv4/IPv6 packet of its length
    uint64_t disallowed_source = 0;  // decrypted packet from an address outside the allowed IPs
    uint64_t queue_overflow = 0;     // queued packets dropped because the queue was full or given up
};

// A range of addresses the peer may send from: what it decrypts from a source outside every range
// is dropped (cryptokey routing). ADDRESS holds the bytes in network order, the first 4 for IPv4;
// a PREFIX above the family's length counts as the whole address.
struct AllowedIp {
    sa_family_t family = AF_INET;  // AF_INET or AF_INET6
    std::array<uint8_t, 16> address{};
    uint8_t prefix = 0;
    bool operator==(const AllowedIp&) const = default;
};

struct EngineConfig {
    Key private_key{};
    Key peer_public_key{};
    std::optional<Key> preshared_key;
    std::optional<uint16_t> persistent_keepalive;  // seconds; nullopt or 0 = off
    // High 24 bits of every local session index, so that engines sharing one socket can be told
    // apart by the receiver index of incoming messages; the low 8 bits vary per handshake.
    uint32_t index = 0;
    // The peer's allowed IPs; none: nothing it sends reaches the tunnel.
    std::vector<AllowedIp> allowed_ips;
    // The tunnel interface's MTU: padding stops there, so a full-size packet stays one the path
    // was sized for. 0 = unknown (padding stops only at max_packet_size).
    uint32_t mtu = 0;
    RateLimiter* rate_limiter = nullptr;  // not owned; must outlive the engine; nullptr = own one
    const Clock* clock = nullptr;         // not owned; nullptr = system_clock()
};

enum class CreateError {
    invalid_private_key,  // its public key comes out all zeros
    invalid_peer_key,     // a key agreement with it gives all zeros (low-order point)
};

class Engine {
public:
    static lk::Expected<std::unique_ptr<Engine>, CreateError> create(const EngineConfig& config);
    ~Engine();  // wipes every key
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // Encrypts one IP packet from the tunnel for the peer. Without a usable session the packet is
    // queued and a handshake initiation may be returned instead (see the queue rule above).
    // IP_PACKET may lie in OUT at transport_header_size: it is then sealed where it lies.
    Result encapsulate(std::span<const uint8_t> ip_packet, std::span<uint8_t> out);

    // Handles one datagram received from the peer. SOURCE (may be nullptr) is the datagram's sender;
    // it binds cookie replies to the address. An empty DATAGRAM flushes queued packets.
    Result decapsulate(const sockaddr* source, socklen_t source_len, std::span<const uint8_t> datagram,
                       std::span<uint8_t> out);

    // Runs due timers: handshake retries and rekeys, keepalives, session expiry. Returns at most one
    // datagram per call; the caller calls it periodically (every 10 ms to 1 s), or when
    // next_timer_due() says, and again at once after a call that returned something. Returns the
    // error connection_expired once when a handshake is given up.
    Result update_timers(std::span<uint8_t> out);

    // Time since the last handshake completed (for the responder: since the peer confirmed it);
    // nullopt until the first one.
    std::optional<std::chrono::nanoseconds> time_since_last_handshake() const;

    // How long until update_timers() has something to do: zero when it has now; nullopt while no
    // timer is armed, so that only a packet or a datagram can give it work. Before that time
    // update_timers() returns `done`, so a caller may sleep until then.
    std::optional<std::chrono::nanoseconds> next_timer_due() const;

    const Stats& stats() const;

    struct State;

private:
    friend struct EngineTestAccess;
    explicit Engine(std::unique_ptr<State> s);
    std::unique_ptr<State> s_;
};

// Whether the source address of PACKET (an IPv4 or IPv6 packet, as decapsulate gives it) lies in
// one of RANGES.
bool source_allowed(std::span<const AllowedIp> ranges, std::span<const uint8_t> packet);

// The X25519 public key of PRIVATE_KEY.
Key public_key_of(const Key& private_key);

// MAC1 of a handshake message for the receiver whose static public key is RECEIVER_KEY: keyed
// BLAKE2s-128 under HASH("mac1----" || RECEIVER_KEY) over the message up to its MAC1 field.
// MESSAGE is a whole initiation (148 bytes) or response (92 bytes); nullopt for any other length.
std::optional<Mac> compute_mac1(std::span<const uint8_t> message, const Key& receiver_key);

// Rewrites MAC1 of an initiation or response in place; other lengths are left alone.
void write_mac1(std::span<uint8_t> message, const Key& receiver_key);

}  // namespace wg
