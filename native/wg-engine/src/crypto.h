#pragma once
// Thin wrappers over the primitives the protocol is built from (libsodium and OpenSSL 3).
#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>

#include "wg/engine.h"

namespace wg::crypto {

using Hash = std::array<uint8_t, 32>;
using Bytes = std::span<const uint8_t>;

inline constexpr size_t tag_size = 16;

// Sets up libsodium once; safe to call from any thread, any number of times.
void init();

// BLAKE2s-256 over the concatenation of PARTS.
Hash hash(std::initializer_list<Bytes> parts);
// Keyed BLAKE2s with a 16-byte output over the concatenation of PARTS; KEY is 1..32 bytes.
Mac mac(Bytes key, std::initializer_list<Bytes> parts);
// HMAC over BLAKE2s-256.
Hash hmac(Bytes key, std::initializer_list<Bytes> parts);
// The protocol's HKDF-like chain: writes N outputs (1..3) derived from KEY and INPUT.
void kdf(Bytes key, Bytes input, std::span<Hash> out);

// X25519; false when the result is all zeros (a low-order public key).
bool dh(const Key& private_key, const Key& public_key, Key& shared);
void generate_keypair(Key& private_key, Key& public_key);

// ChaCha20-Poly1305 with the nonce 4 zero bytes || COUNTER (little-endian). OUT holds
// plain.size() + tag_size bytes; may equal PLAIN's storage.
void aead_seal(const Key& key, uint64_t counter, Bytes plain, Bytes aad, uint8_t* out);
// OUT holds sealed.size() - tag_size bytes; false on a bad tag (OUT then undefined).
bool aead_open(const Key& key, uint64_t counter, Bytes sealed, Bytes aad, uint8_t* out);

// XChaCha20-Poly1305 with a 24-byte nonce.
void xaead_seal(const Key& key, const std::array<uint8_t, 24>& nonce, Bytes plain, Bytes aad, uint8_t* out);
bool xaead_open(const Key& key, const std::array<uint8_t, 24>& nonce, Bytes sealed, Bytes aad, uint8_t* out);

void random_bytes(std::span<uint8_t> out);
uint32_t random_u32();
uint32_t random_below(uint32_t bound);

// Constant-time equality of two equal-length byte runs.
bool equal(Bytes a, Bytes b);
bool is_zero(Bytes a);
void wipe(void* p, size_t n);
template <class T>
void wipe(T& object) {
    wipe(&object, sizeof object);
}

}  // namespace wg::crypto
