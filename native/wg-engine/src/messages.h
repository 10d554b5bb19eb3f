#pragma once
// Wire layout of the four message types and the little-endian field access they need.
#include <cstddef>
#include <cstdint>

#include "crypto.h"
#include "wg/engine.h"

namespace wg {

enum MessageType : uint32_t {
    type_initiation = 1,
    type_response = 2,
    type_cookie_reply = 3,
    type_transport = 4,
};

// Field offsets.
namespace initiation {
inline constexpr size_t sender = 4, ephemeral = 8, encrypted_static = 40, encrypted_timestamp = 88,
                        mac1 = 116, mac2 = 132;
}
namespace response {
inline constexpr size_t sender = 4, receiver = 8, ephemeral = 12, encrypted_nothing = 44, mac1 = 60,
                        mac2 = 76;
}
namespace cookie_reply {
inline constexpr size_t receiver = 4, nonce = 8, encrypted_cookie = 32;
}
namespace transport {
inline constexpr size_t receiver = 4, counter = 8, payload = 16;
}

inline uint32_t load32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline uint64_t load64(const uint8_t* p) {
    return uint64_t(load32(p)) | uint64_t(load32(p + 4)) << 32;
}
inline void store32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void store64(uint8_t* p, uint64_t v) {
    store32(p, static_cast<uint32_t>(v));
    store32(p + 4, static_cast<uint32_t>(v >> 32));
}

// HASH("mac1----" || key): the key of MAC1 for messages to the holder of KEY.
crypto::Hash mac1_key(const Key& receiver_key);

}  // namespace wg
