#pragma once
// One set of transport keys from a completed handshake, with its counters and replay window.
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>

#include "crypto.h"
#include "replay_window.h"
#include "wg/engine.h"

namespace wg {

struct SessionKeys {
    Key send{};
    Key receive{};
};

struct Session {
    SessionKeys keys;
    uint64_t send_counter = 0;
    ReplayWindow window;
    uint32_t local_index = 0;
    uint32_t remote_index = 0;
    std::chrono::nanoseconds created{};
    bool initiator = false;  // we sent the initiation that made it

    Session() = default;
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    ~Session() { crypto::wipe(keys); }
};

// Size on the wire of a transport message carrying PLAIN_SIZE bytes: padded to a multiple of 16,
// but never past PAD_LIMIT (the tunnel's MTU), and never cut below the packet itself.
size_t transport_size(size_t plain_size, size_t pad_limit);

// Whether the session may still send one more message at time NOW.
bool can_send(const Session& s, std::chrono::nanoseconds now);
// Whether messages received on the session at NOW are still accepted (before replay checks).
bool can_receive(const Session& s, std::chrono::nanoseconds now);

// Writes a transport message carrying PLAIN into OUT (transport_size(plain.size(), PAD_LIMIT)
// bytes) and advances the send counter. The caller has checked can_send and the size of OUT.
std::span<uint8_t> seal_transport(Session& s, std::span<const uint8_t> plain, std::span<uint8_t> out,
                                  size_t pad_limit);

enum class OpenFailure { none, replayed, bad_tag, expired };

// Decrypts a transport message (already known to be addressed to S) into OUT, which holds at
// least message.size() - transport_overhead bytes; returns the decrypted (padded) payload.
std::span<uint8_t> open_transport(Session& s, std::span<const uint8_t> message, std::span<uint8_t> out,
                                  std::chrono::nanoseconds now, OpenFailure& failure);

}  // namespace wg
