/*
 * Runs both sides of the handshake over a Mix of chain key and hash. make_identity derives the
 * per-peer starting values once; build_initiation and consume_initiation then carry an initiation
 * through the same sequence of mixes, each side using its own keys. build_response and
 * consume_response finish the handshake with two more key agreements and the preshared key step.
 * State passes forward in PendingInitiation or ReceivedInitiation, so a response can only be built
 * or checked from the matching initiation's chain and hash. The final chain is split into two
 * transport keys, assigned in opposite order on each side.
 */
#include "noise.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>

#include "messages.h"

namespace wg {
namespace {

using crypto::Bytes;
using crypto::Hash;

constexpr char construction[] = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
constexpr char identifier[] = "WireGuard v1 zx2c4 Jason@zx2c4.com";

// Drops the trailing NUL that sizeof counts, so only the characters are hashed; a 4-character
// literal has sizeof 5 and yields 4 bytes.
Bytes text(const char* s, size_t n_with_nul) {
    return {reinterpret_cast<const uint8_t*>(s), n_with_nul - 1};
}

// Chain key and hash state mixed as the handshake goes.
struct Mix {
    Hash chain{};
    Hash hash{};
    ~Mix() {
        crypto::wipe(chain);
        crypto::wipe(hash);
    }
    // The hash becomes HASH(hash || data). Every public value and ciphertext is folded in this
    // way, and each AEAD call takes the hash as associated data, so it authenticates the whole
    // transcript so far.
    void hash_in(Bytes data) { hash = crypto::hash({hash, data}); }
    // A one-output KDF: the chain absorbs DATA and no key comes out. The temporary is wiped
    // because it held the new chain.
    void chain_in(Bytes data) {
        std::array<Hash, 1> out;
        crypto::kdf(chain, data, out);
        chain = out[0];
        crypto::wipe(out);
    }
    // Mixes DATA into the chain and returns a fresh AEAD key.
    Key chain_key(Bytes data) {
        std::array<Hash, 2> out;
        crypto::kdf(chain, data, out);
        chain = out[0];
        Key k = out[1];
        crypto::wipe(out);
        return k;
    }
};

// The preshared key step shared by both sides: chain, hash and the key of encrypted_nothing.
Key mix_preshared(Mix& m, const Key& psk) {
    // Three outputs: the new chain, a value folded into the hash rather than the chain, and the
    // AEAD key. Both sides must call this at the same point, after both response key agreements,
    // or their keys diverge.
    std::array<Hash, 3> out;
    crypto::kdf(m.chain, psk, out);
    m.chain = out[0];
    m.hash_in(out[1]);
    Key k = out[2];
    crypto::wipe(out);
    return k;
}

// A KDF over empty input. FIRST and SECOND follow the caller's argument order, which is how the
// responder's receive key ends up equal to the initiator's send key.
void split(const Hash& chain, Key& first, Key& second) {
    std::array<Hash, 2> out;
    crypto::kdf(chain, {}, out);
    first = out[0];
    second = out[1];
    crypto::wipe(out);
}

// Copies exactly one key's worth of bytes from P and checks no bounds, so the message must hold
// that many bytes there.
Key load_key(const uint8_t* p) {
    Key k;
    std::memcpy(k.data(), p, k.size());
    return k;
}

}  // namespace

// Negative times clamp to zero, and seconds are offset by 2^62 plus 10. Both parts are written
// big-endian, which is why memcmp orders the results. Example: 1.5 s gives seconds 2^62+11 and
// nanos 500000000.
Tai64n tai64n(std::chrono::nanoseconds wall) {
    const int64_t ns = wall.count() < 0 ? 0 : wall.count();
    const uint64_t seconds = (uint64_t(1) << 62) + 10 + uint64_t(ns / 1000000000);
    const uint32_t nanos = static_cast<uint32_t>(ns % 1000000000);
    Tai64n t{};
    for (int i = 0; i < 8; ++i) t[i] = static_cast<uint8_t>(seconds >> (56 - 8 * i));
    for (int i = 0; i < 4; ++i) t[8 + i] = static_cast<uint8_t>(nanos >> (24 - 8 * i));
    return t;
}

Identity::~Identity() {
    crypto::wipe(private_key);
    crypto::wipe(preshared_key);
    crypto::wipe(static_shared);
}
PendingInitiation::~PendingInitiation() {
    crypto::wipe(chain);
    crypto::wipe(hash);
    crypto::wipe(ephemeral_private);
}
ReceivedInitiation::~ReceivedInitiation() {
    crypto::wipe(chain);
    crypto::wipe(hash);
}

IdentityError make_identity(const Key& private_key, const Key& peer_public_key, const Key* preshared_key,
                            Identity& id) {
    id.private_key = private_key;
    // A private key whose public key comes out all zeros is refused. Fields already written stay
    // in ID when this fails.
    id.public_key = public_key_of(private_key);
    if (crypto::is_zero(id.public_key)) return IdentityError::invalid_private_key;
    id.peer_public_key = peer_public_key;
    // static_shared is computed once here and reused by every initiation, both sent and received.
    if (!crypto::dh(id.private_key, peer_public_key, id.static_shared))
        return IdentityError::invalid_peer_key;
    if (preshared_key != nullptr) id.preshared_key = *preshared_key;
    // The hash starts as HASH(chain0 || identifier) and then takes in the responder's static key.
    // So hash_to_peer starts the initiations we send and hash_to_self starts the ones we receive.
    id.chain0 = crypto::hash({text(construction, sizeof construction)});
    const Hash h0 = crypto::hash({id.chain0, text(identifier, sizeof identifier)});
    id.hash_to_peer = crypto::hash({h0, peer_public_key});
    id.hash_to_self = crypto::hash({h0, id.public_key});
    static constexpr uint8_t cookie_label[] = {'c', 'o', 'o', 'k', 'i', 'e', '-', '-'};
    // MAC1 and cookie keys are each derived twice: from the peer's public key and from our own.
    id.mac1_to_peer = mac1_key(peer_public_key);
    id.mac1_to_self = mac1_key(id.public_key);
    id.cookie_from_peer = crypto::hash({cookie_label, peer_public_key});
    id.cookie_to_peer = crypto::hash({cookie_label, id.public_key});
    return IdentityError::none;
}

bool build_initiation(const Identity& id, uint32_t local_index, const Tai64n& timestamp,
                      std::span<uint8_t> msg, PendingInitiation& out) {
    // MSG is zeroed first so the MAC fields, which are filled later, start clean. Each seal uses
    // the hash as associated data, so consume_initiation must repeat exactly this order of mixes.
    std::fill(msg.begin(), msg.end(), 0);
    store32(msg.data(), type_initiation);
    store32(msg.data() + initiation::sender, local_index);

    Mix m;
    m.chain = id.chain0;
    m.hash = id.hash_to_peer;
    Key ephemeral_public;
    // The ephemeral private key goes straight into OUT, because consume_response needs it for both
    // of its key agreements.
    crypto::generate_keypair(out.ephemeral_private, ephemeral_public);
    std::memcpy(msg.data() + initiation::ephemeral, ephemeral_public.data(), 32);
    m.chain_in(ephemeral_public);
    m.hash_in(ephemeral_public);

    Key shared;
    // On failure, OUT already holds the new ephemeral key but no chain or hash.
    if (!crypto::dh(out.ephemeral_private, id.peer_public_key, shared)) return false;
    Key k = m.chain_key(shared);
    crypto::wipe(shared);
    uint8_t* enc_static = msg.data() + initiation::encrypted_static;
    // Nonce 0 is enough because each key from chain_key seals once. The sealed static key fills 32
    // + tag bytes, from offset 40 to 88.
    crypto::aead_seal(k, 0, id.public_key, m.hash, enc_static);
    m.hash_in({enc_static, 32 + crypto::tag_size});

    // Keyed by the precomputed static-static secret rather than a fresh DH. The 12-byte timestamp
    // plus its tag ends at 116, where mac1 begins.
    k = m.chain_key(id.static_shared);
    uint8_t* enc_time = msg.data() + initiation::encrypted_timestamp;
    crypto::aead_seal(k, 0, timestamp, m.hash, enc_time);
    m.hash_in({enc_time, timestamp.size() + crypto::tag_size});
    crypto::wipe(k);

    out.local_index = local_index;
    // consume_response resumes from this chain and hash.
    out.chain = m.chain;
    out.hash = m.hash;
    return true;
}

HandshakeFailure consume_initiation(const Identity& id, std::span<const uint8_t> msg,
                                    ReceivedInitiation& out) {
    Mix m;
    m.chain = id.chain0;
    m.hash = id.hash_to_self;
    // Mirrors build_initiation. DH of our static key with their ephemeral equals the initiator's
    // DH of its ephemeral with our static key, so both sides derive the same key.
    out.ephemeral = load_key(msg.data() + initiation::ephemeral);
    m.chain_in(out.ephemeral);
    m.hash_in(out.ephemeral);

    Key shared;
    if (!crypto::dh(id.private_key, out.ephemeral, shared)) return HandshakeFailure::bad_handshake;
    Key k = m.chain_key(shared);
    crypto::wipe(shared);
    const Bytes enc_static{msg.data() + initiation::encrypted_static, 32 + crypto::tag_size};
    Key their_static;
    const bool static_ok = crypto::aead_open(k, 0, enc_static, m.hash, their_static.data());
    crypto::wipe(k);
    // Only the configured peer may start a session; any other key is refused as a bad handshake.
    if (!static_ok || !crypto::equal(their_static, id.peer_public_key))
        return HandshakeFailure::bad_handshake;
    m.hash_in(enc_static);

    k = m.chain_key(id.static_shared);
    const Bytes enc_time{msg.data() + initiation::encrypted_timestamp,
                         out.timestamp.size() + crypto::tag_size};
    // The timestamp is only decrypted here. Comparing it with earlier ones is left to the caller.
    const bool time_ok = crypto::aead_open(k, 0, enc_time, m.hash, out.timestamp.data());
    crypto::wipe(k);
    if (!time_ok) return HandshakeFailure::bad_handshake;
    m.hash_in(enc_time);

    // The sender index is read only after both openings succeed, so on failure remote_index keeps
    // its old value.
    out.remote_index = load32(msg.data() + initiation::sender);
    out.chain = m.chain;
    out.hash = m.hash;
    return HandshakeFailure::none;
}

bool build_response(const Identity& id, ReceivedInitiation& in, uint32_t local_index, std::span<uint8_t> msg,
                    SessionKeys& keys) {
    std::fill(msg.begin(), msg.end(), 0);
    store32(msg.data(), type_response);
    // Both indices are written, so the initiator can match this response to its pending state and
    // address its transport messages to us.
    store32(msg.data() + response::sender, local_index);
    store32(msg.data() + response::receiver, in.remote_index);

    Mix m;
    m.chain = in.chain;
    m.hash = in.hash;
    // This ephemeral key lives only in this call and is wiped once both DHs are done, whether they
    // succeeded or not.
    Key ephemeral_private, ephemeral_public;
    crypto::generate_keypair(ephemeral_private, ephemeral_public);
    std::memcpy(msg.data() + response::ephemeral, ephemeral_public.data(), 32);
    m.chain_in(ephemeral_public);
    m.hash_in(ephemeral_public);

    Key shared;
    // Two DHs in a fixed order: ephemeral with ephemeral, then our ephemeral with the peer's
    // static key. Each result is chained in before the next one overwrites SHARED, and && skips
    // the second DH when the first fails.
    bool ok = crypto::dh(ephemeral_private, in.ephemeral, shared);
    if (ok) m.chain_in(shared);
    ok = ok && crypto::dh(ephemeral_private, id.peer_public_key, shared);
    crypto::wipe(ephemeral_private);
    if (!ok) {
        crypto::wipe(shared);
        return false;
    }
    m.chain_in(shared);
    crypto::wipe(shared);

    Key k = mix_preshared(m, id.preshared_key);
    uint8_t* enc_nothing = msg.data() + response::encrypted_nothing;
    // Seals an empty plaintext, so the output is only the tag, which shows that the responder
    // reached the same chain and hash.
    crypto::aead_seal(k, 0, {}, m.hash, enc_nothing);
    crypto::wipe(k);
    m.hash_in({enc_nothing, crypto::tag_size});
    // The responder takes the first output as its receive key, the reverse of consume_response.
    split(m.chain, keys.receive, keys.send);
    return true;
}

HandshakeFailure consume_response(const Identity& id, const PendingInitiation& pending,
                                  std::span<const uint8_t> msg, SessionKeys& keys) {
    Mix m;
    m.chain = pending.chain;
    m.hash = pending.hash;
    const Key ephemeral = load_key(msg.data() + response::ephemeral);
    m.chain_in(ephemeral);
    m.hash_in(ephemeral);

    Key shared;
    // Our ephemeral with theirs, then our static key with their ephemeral: the same two secrets
    // the responder computed, in the same order.
    bool ok = crypto::dh(pending.ephemeral_private, ephemeral, shared);
    if (ok) m.chain_in(shared);
    ok = ok && crypto::dh(id.private_key, ephemeral, shared);
    if (!ok) {
        crypto::wipe(shared);
        return HandshakeFailure::bad_handshake;
    }
    m.chain_in(shared);
    crypto::wipe(shared);

    Key k = mix_preshared(m, id.preshared_key);
    const Bytes enc_nothing{msg.data() + response::encrypted_nothing, crypto::tag_size};
    // The plaintext is empty; the array only provides a valid output pointer.
    uint8_t nothing[1];
    const bool opened = crypto::aead_open(k, 0, enc_nothing, m.hash, nothing);
    crypto::wipe(k);
    if (!opened) return HandshakeFailure::bad_handshake;
    m.hash_in(enc_nothing);
    split(m.chain, keys.send, keys.receive);
    return HandshakeFailure::none;
}

}  // namespace wg
