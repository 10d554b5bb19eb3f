#pragma once
// MAC1/MAC2 on handshake messages and the cookie replies that prove a sender's address under load.
#include <sys/socket.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>

#include "noise.h"
#include "wg/engine.h"

namespace wg {

// The address bytes a cookie is bound to: the IP address, then the port (network order).
struct SourceBytes {
    std::array<uint8_t, 18> bytes{};
    size_t size = 0;
    std::span<const uint8_t> view() const { return {bytes.data(), size}; }
};
SourceBytes source_bytes(const sockaddr* source, socklen_t len);

// What the sending side remembers: the last cookie from the peer and the MAC1 of the last
// handshake message we sent (a cookie reply is encrypted against it).
struct CookieJar {
    Mac cookie{};
    std::optional<std::chrono::nanoseconds> received_at;
    Mac last_mac1{};
    uint32_t last_sender = 0;
    bool awaiting_reply = false;  // a cookie reply is accepted once per message sent
    ~CookieJar() { crypto::wipe(cookie); }
};

// Writes MAC1 and MAC2 of an outgoing initiation or response (the whole message).
void seal_macs(const Identity& id, CookieJar& jar, std::span<uint8_t> msg, uint32_t sender,
               std::chrono::nanoseconds now);

// Checks MAC1 of a received initiation or response, in constant time.
bool mac1_valid(const Identity& id, std::span<const uint8_t> msg);
// Checks MAC2 against the cookie the limiter gives SOURCE.
bool mac2_valid(RateLimiter& limiter, const SourceBytes& source, std::span<const uint8_t> msg);

// Writes into OUT (cookie_reply_size bytes) the cookie reply to the handshake message MSG.
void build_cookie_reply(const Identity& id, RateLimiter& limiter, const SourceBytes& source,
                        std::span<const uint8_t> msg, std::span<uint8_t> out);

// Takes the cookie of a reply (cookie_reply_size bytes) addressed to our last handshake message.
bool consume_cookie_reply(const Identity& id, CookieJar& jar, std::span<const uint8_t> msg,
                          std::chrono::nanoseconds now);

}  // namespace wg
