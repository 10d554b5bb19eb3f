#pragma once
// What the tunnel worker needs of a WireGuard protocol engine: the five operations, each filling a
// caller buffer and saying what to do with it. The real engine and the tests' fake stand behind it.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "lk/expected.h"
#include "lkwg/config.h"

namespace lkwg {

enum class EngineOp { done, write_to_network, write_to_tunnel_v4, write_to_tunnel_v6, error };

struct EngineResult {
    EngineOp op = EngineOp::done;
    size_t size = 0;  // bytes at the start of the output buffer
};

struct EngineKeys {
    Key private_key{};
    Key peer_public_key{};
    std::optional<Key> preshared_key;
    std::optional<uint16_t> persistent_keepalive;
    uint32_t session_index = 0;
    std::vector<AllowedIp> allowed_ips;
    uint32_t mtu = 0;
};

class TunnelEngine {
public:
    virtual ~TunnelEngine() = default;
    // An IP packet from the adapter into a datagram for the peer. PACKET may lie in OUT at
    // in_place_offset: it is then sealed there, without a copy.
    virtual EngineResult encapsulate(std::span<const uint8_t> packet, std::span<uint8_t> out) = 0;
    // A datagram from the peer. After any result but done or error the worker calls again with an
    // empty datagram, until done or error, for the packets the engine queued during a handshake.
    virtual EngineResult decapsulate(std::span<const uint8_t> datagram, std::span<uint8_t> out) = 0;
    virtual EngineResult update_timers(std::span<uint8_t> out) = 0;
    virtual std::optional<std::chrono::nanoseconds> time_since_last_handshake() = 0;
    // How long until update_timers has something to do; no_timer_due when nothing is armed (only
    // traffic can give it work); nullopt when the engine cannot tell (the worker then calls it at
    // least once a second, and after every pass that moved packets).
    virtual std::optional<std::chrono::nanoseconds> next_timer_due() { return std::nullopt; }
};

// Where a datagram's payload begins, after the engine's header.
inline constexpr size_t in_place_offset = 16;

inline constexpr std::chrono::nanoseconds no_timer_due = std::chrono::nanoseconds::max();

using EngineFactory =
    std::function<lk::Expected<std::unique_ptr<TunnelEngine>, std::string>(const EngineKeys&)>;

}  // namespace lkwg
