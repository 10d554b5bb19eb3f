#pragma once
// The Noise_IKpsk2 handshake: building and checking initiations and responses, and deriving the
// transport keys. MAC1/MAC2 are left to the cookie code; these functions only fill the message
// up to its MAC fields.
#include <array>
#include <chrono>
#include <cstdint>
#include <span>

#include "crypto.h"
#include "session.h"
#include "wg/engine.h"

namespace wg {

using Tai64n = std::array<uint8_t, 12>;

// TAI64N label of WALL (time since the Unix epoch); later times compare greater with memcmp.
Tai64n tai64n(std::chrono::nanoseconds wall);

// Everything derived once from the configured keys.
struct Identity {
    Key private_key{};
    Key public_key{};
    Key peer_public_key{};
    Key preshared_key{};              // zeros when none is configured
    Key static_shared{};              // DH(own private, peer public)
    crypto::Hash chain0{};            // HASH(construction)
    crypto::Hash hash_to_peer{};      // starting hash of initiations we send
    crypto::Hash hash_to_self{};      // starting hash of initiations we receive
    crypto::Hash mac1_to_peer{};      // MAC1 key of messages we send
    crypto::Hash mac1_to_self{};      // MAC1 key of messages we receive
    crypto::Hash cookie_from_peer{};  // key of cookie replies the peer sends us
    crypto::Hash cookie_to_peer{};    // key of cookie replies we send

    Identity() = default;
    Identity(const Identity&) = delete;
    Identity& operator=(const Identity&) = delete;
    ~Identity();
};

enum class IdentityError { none, invalid_private_key, invalid_peer_key };
IdentityError make_identity(const Key& private_key, const Key& peer_public_key, const Key* preshared_key,
                            Identity& out);

// State an initiator keeps between sending its initiation and receiving the response.
struct PendingInitiation {
    uint32_t local_index = 0;
    crypto::Hash chain{};
    crypto::Hash hash{};
    Key ephemeral_private{};

    PendingInitiation() = default;
    PendingInitiation(const PendingInitiation&) = delete;
    PendingInitiation& operator=(const PendingInitiation&) = delete;
    ~PendingInitiation();
};

// Fills MSG (initiation_size bytes) except its MACs; false only when a key agreement fails.
bool build_initiation(const Identity& id, uint32_t local_index, const Tai64n& timestamp,
                      std::span<uint8_t> msg, PendingInitiation& out);

// A checked initiation from the peer, ready to be answered.
struct ReceivedInitiation {
    uint32_t remote_index = 0;
    Key ephemeral{};
    crypto::Hash chain{};
    crypto::Hash hash{};
    Tai64n timestamp{};

    ReceivedInitiation() = default;
    ReceivedInitiation(const ReceivedInitiation&) = delete;
    ReceivedInitiation& operator=(const ReceivedInitiation&) = delete;
    ~ReceivedInitiation();
};

enum class HandshakeFailure { none, bad_handshake };
// Checks MSG (initiation_size bytes, MAC1 already verified): decrypts the initiator's static key,
// which must be the configured peer's, and its timestamp.
HandshakeFailure consume_initiation(const Identity& id, std::span<const uint8_t> msg,
                                    ReceivedInitiation& out);

// Fills MSG (response_size bytes) except its MACs and derives the responder's keys.
bool build_response(const Identity& id, ReceivedInitiation& in, uint32_t local_index, std::span<uint8_t> msg,
                    SessionKeys& keys);

// Checks a response (MAC1 verified, receiver index matching PENDING) and derives the initiator's keys.
HandshakeFailure consume_response(const Identity& id, const PendingInitiation& pending,
                                  std::span<const uint8_t> msg, SessionKeys& keys);

}  // namespace wg
