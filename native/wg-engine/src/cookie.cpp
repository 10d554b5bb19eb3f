/*
 * Computes and checks the two trailing MACs of handshake messages, and builds and takes the cookie
 * replies that let a loaded receiver demand proof of a sender's address. On the sending side,
 * seal_macs fills MAC1 and MAC2 and records in the CookieJar what consume_cookie_reply later
 * needs: the MAC1, the sender index and a flag that one reply is awaited. On the receiving side,
 * mac1_valid and mac2_valid check those fields. build_cookie_reply answers a message whose MAC2
 * fails with the limiter's cookie for that address, encrypted against the message's MAC1.
 */
#include "cookie.h"

#include <netinet/in.h>

#include <cstring>

#include "messages.h"
#include "protocol_limits.h"

namespace wg {
namespace {

constexpr size_t mac_size = sizeof(Mac);

// A message ends in MAC1 then MAC2, so MAC1 covers everything before both and MAC2 also covers
// MAC1; MSG must hold at least two MACs.
std::span<const uint8_t> before_mac1(std::span<const uint8_t> msg) {
    return msg.first(msg.size() - 2 * mac_size);
}
std::span<const uint8_t> before_mac2(std::span<const uint8_t> msg) {
    return msg.first(msg.size() - mac_size);
}

}  // namespace

// IPv4 yields 6 bytes and IPv6 yields 18; a null address, another family or a short length leaves
// size 0.
SourceBytes source_bytes(const sockaddr* source, socklen_t len) {
    SourceBytes s;
    if (source == nullptr) return s;
    if (source->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
        sockaddr_in a;
        // Copying into a local struct avoids reading the caller's sockaddr through a differently
        // typed pointer.
        std::memcpy(&a, source, sizeof a);
        std::memcpy(s.bytes.data(), &a.sin_addr, 4);
        std::memcpy(s.bytes.data() + 4, &a.sin_port, 2);
        s.size = 6;
    } else if (source->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
        sockaddr_in6 a;
        std::memcpy(&a, source, sizeof a);
        std::memcpy(s.bytes.data(), &a.sin6_addr, 16);
        std::memcpy(s.bytes.data() + 16, &a.sin6_port, 2);
        s.size = 18;
    }
    return s;
}

void seal_macs(const Identity& id, CookieJar& jar, std::span<uint8_t> msg, uint32_t sender,
               std::chrono::nanoseconds now) {
    const Mac mac1 = crypto::mac(id.mac1_to_peer, {before_mac1(msg)});
    uint8_t* mac1_at = msg.data() + msg.size() - 2 * mac_size;
    std::memcpy(mac1_at, mac1.data(), mac_size);
    // MAC2 stays all zeros unless a cookie was received within cookie_lifetime; it is computed
    // after MAC1 is written because it covers MAC1.
    Mac mac2{};
    if (jar.received_at && now - *jar.received_at < limits::cookie_lifetime) {
        mac2 = crypto::mac(jar.cookie, {before_mac2(msg)});
    }
    std::memcpy(mac1_at + mac_size, mac2.data(), mac_size);
    // A cookie reply is then accepted only for this index and is opened with this MAC1 as
    // associated data.
    jar.last_mac1 = mac1;
    jar.last_sender = sender;
    jar.awaiting_reply = true;
}

bool mac1_valid(const Identity& id, std::span<const uint8_t> msg) {
    const Mac expected = crypto::mac(id.mac1_to_self, {before_mac1(msg)});
    return crypto::equal(expected, msg.subspan(msg.size() - 2 * mac_size, mac_size));
}

bool mac2_valid(RateLimiter& limiter, const SourceBytes& source, std::span<const uint8_t> msg) {
    Mac cookie = limiter.cookie_for(source.view());
    const Mac expected = crypto::mac(cookie, {before_mac2(msg)});
    crypto::wipe(cookie);
    return crypto::equal(expected, msg.subspan(msg.size() - mac_size, mac_size));
}

void build_cookie_reply(const Identity& id, RateLimiter& limiter, const SourceBytes& source,
                        std::span<const uint8_t> msg, std::span<uint8_t> out) {
    store32(out.data(), type_cookie_reply);
    // Both handshake messages carry the sender index right after the type word.
    std::memcpy(out.data() + cookie_reply::receiver, msg.data() + initiation::sender, 4);
    std::array<uint8_t, 24> nonce;
    crypto::random_bytes(nonce);
    std::memcpy(out.data() + cookie_reply::nonce, nonce.data(), nonce.size());
    Mac cookie = limiter.cookie_for(source.view());
    // The message's MAC1 is the associated data, so only the holder of that MAC1 can open the
    // reply.
    crypto::xaead_seal(id.cookie_to_peer, nonce, cookie, msg.subspan(msg.size() - 2 * mac_size, mac_size),
                       out.data() + cookie_reply::encrypted_cookie);
    crypto::wipe(cookie);
}

bool consume_cookie_reply(const Identity& id, CookieJar& jar, std::span<const uint8_t> msg,
                          std::chrono::nanoseconds now) {
    // Replies arriving when none is awaited, or addressed to another index, are refused before any
    // decryption.
    if (!jar.awaiting_reply || load32(msg.data() + cookie_reply::receiver) != jar.last_sender) return false;
    std::array<uint8_t, 24> nonce;
    std::memcpy(nonce.data(), msg.data() + cookie_reply::nonce, nonce.size());
    Mac cookie;
    if (!crypto::xaead_open(id.cookie_from_peer, nonce, msg.subspan(cookie_reply::encrypted_cookie),
                            jar.last_mac1, cookie.data())) {
        return false;
    }
    jar.cookie = cookie;
    crypto::wipe(cookie);
    jar.received_at = now;
    // Clearing the flag refuses a second reply to the same message.
    jar.awaiting_reply = false;
    return true;
}

}  // namespace wg
