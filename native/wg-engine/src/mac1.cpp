/*
 * Computes MAC1 for a handshake message addressed to a given receiver public key, independently of
 * any engine state. The MAC key is the BLAKE2s hash of a fixed label followed by that key.
 */
#include <sodium.h>

#include "crypto.h"
#include "messages.h"
#include "wg/engine.h"

namespace wg {

Key public_key_of(const Key& private_key) {
    crypto::init();
    Key pub{};
    crypto_scalarmult_curve25519_base(pub.data(), private_key.data());
    return pub;
}

crypto::Hash mac1_key(const Key& receiver_key) {
    static constexpr uint8_t label[] = {'m', 'a', 'c', '1', '-', '-', '-', '-'};
    return crypto::hash({label, receiver_key});
}

std::optional<Mac> compute_mac1(std::span<const uint8_t> message, const Key& receiver_key) {
    // Any other length gives nullopt, and write_mac1 then leaves the message unchanged.
    if (message.size() != initiation_size && message.size() != response_size) return std::nullopt;
    crypto::init();
    return crypto::mac(mac1_key(receiver_key), {message.first(message.size() - 2 * sizeof(Mac))});
}

void write_mac1(std::span<uint8_t> message, const Key& receiver_key) {
    const auto mac1 = compute_mac1(message, receiver_key);
    if (!mac1) return;
    // MAC1 fills the 16 bytes before the final MAC2, which is not touched.
    std::copy(mac1->begin(), mac1->end(), message.end() - 2 * sizeof(Mac));
}

}  // namespace wg
