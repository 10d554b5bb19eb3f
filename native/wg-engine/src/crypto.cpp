#include "crypto.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <sodium.h>

#include <cstdlib>
#include <cstring>
#include <limits>

namespace wg::crypto {
namespace {

// Fetched once: a fetched algorithm may be shared by threads, and fetching per call is slow.
struct Algorithms {
    EVP_MD* blake2s = EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr);
    EVP_MAC* keyed = EVP_MAC_fetch(nullptr, "BLAKE2SMAC", nullptr);
    EVP_MAC* hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    // The data path's AEAD: OpenSSL's ChaCha20-Poly1305 is the fastest one on x86-64 here.
    EVP_CIPHER* chacha = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
};

const Algorithms& algorithms() {
    static const Algorithms a = [] {
        Algorithms x;
        // Without these the protocol cannot run at all; there is nothing sensible to fall back to.
        if (x.blake2s == nullptr || x.keyed == nullptr || x.hmac == nullptr || x.chacha == nullptr)
            std::abort();
        return x;
    }();
    return a;
}

void check(int ok) {
    if (ok != 1) std::abort();  // only fails on out-of-memory or a broken library
}

template <size_t N>
std::array<uint8_t, N> run_mac(EVP_MAC* algorithm, Bytes key, const OSSL_PARAM* params,
                               std::initializer_list<Bytes> parts) {
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(algorithm);
    if (ctx == nullptr) std::abort();
    check(EVP_MAC_init(ctx, key.data(), key.size(), params));
    for (Bytes p : parts) check(EVP_MAC_update(ctx, p.data(), p.size()));
    std::array<uint8_t, N> out{};
    size_t len = 0;
    check(EVP_MAC_final(ctx, out.data(), &len, out.size()));
    EVP_MAC_CTX_free(ctx);
    if (len != N) std::abort();
    return out;
}

std::array<uint8_t, 12> counter_nonce(uint64_t counter) {
    std::array<uint8_t, 12> n{};
    for (int i = 0; i < 8; ++i) n[4 + i] = static_cast<uint8_t>(counter >> (8 * i));
    return n;
}

// One cipher context per thread and direction, its cipher set once, holding the key it was last
// given: a packet under that key sets only its nonce. Naming the cipher again would reset the
// context per packet, and naming the key again makes OpenSSL query and set it up again.
class AeadContext {
    // Without an early exit, so the time taken says nothing of where two keys differ.
    static bool same_key(const Key& a, const Key& b) {
        uint64_t diff = 0;
        for (size_t i = 0; i < a.size(); i += 8) {
            uint64_t x, y;
            std::memcpy(&x, a.data() + i, 8);
            std::memcpy(&y, b.data() + i, 8);
            diff |= x ^ y;
        }
        return diff == 0;
    }

public:
    explicit AeadContext(int encrypt) : ctx_(EVP_CIPHER_CTX_new()) {
        if (ctx_ == nullptr ||
            EVP_CipherInit_ex2(ctx_, algorithms().chacha, nullptr, nullptr, encrypt, nullptr) != 1)
            std::abort();
    }
    ~AeadContext() {
        EVP_CIPHER_CTX_free(ctx_);  // also wipes the key schedule
        sodium_memzero(key_.data(), key_.size());
    }
    AeadContext(const AeadContext&) = delete;
    AeadContext& operator=(const AeadContext&) = delete;

    // The context set for one packet under KEY and NONCE.
    EVP_CIPHER_CTX* start(const Key& key, const std::array<uint8_t, 12>& nonce) {
        const bool held = has_key_ && same_key(key_, key);
        check(EVP_CipherInit_ex2(ctx_, nullptr, held ? nullptr : key.data(), nonce.data(), -1, nullptr));
        if (!held) {
            key_ = key;
            has_key_ = true;
        }
        return ctx_;
    }

private:
    EVP_CIPHER_CTX* ctx_;
    Key key_{};
    bool has_key_ = false;
};

AeadContext& sealing_context() {
    thread_local AeadContext c(1);
    return c;
}
AeadContext& opening_context() {
    thread_local AeadContext c(0);
    return c;
}

int as_int(size_t n) {
    if (n > static_cast<size_t>(std::numeric_limits<int>::max())) std::abort();
    return static_cast<int>(n);
}

}  // namespace

void init() {
    static const bool ready = [] {
        if (sodium_init() < 0) std::abort();
        (void)algorithms();
        return true;
    }();
    (void)ready;
}

Hash hash(std::initializer_list<Bytes> parts) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (ctx == nullptr) std::abort();
    check(EVP_DigestInit_ex(ctx, algorithms().blake2s, nullptr));
    for (Bytes p : parts) check(EVP_DigestUpdate(ctx, p.data(), p.size()));
    Hash out{};
    unsigned len = 0;
    check(EVP_DigestFinal_ex(ctx, out.data(), &len));
    EVP_MD_CTX_free(ctx);
    return out;
}

Mac mac(Bytes key, std::initializer_list<Bytes> parts) {
    size_t size = 16;
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size), OSSL_PARAM_END};
    return run_mac<16>(algorithms().keyed, key, params, parts);
}

Hash hmac(Bytes key, std::initializer_list<Bytes> parts) {
    char digest[] = "BLAKE2S-256";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                 OSSL_PARAM_END};
    return run_mac<32>(algorithms().hmac, key, params, parts);
}

void kdf(Bytes key, Bytes input, std::span<Hash> out) {
    Hash t0 = hmac(key, {input});
    Hash prev{};
    for (size_t i = 0; i < out.size(); ++i) {
        const uint8_t index = static_cast<uint8_t>(i + 1);
        prev = i == 0 ? hmac(t0, {Bytes(&index, 1)}) : hmac(t0, {prev, Bytes(&index, 1)});
        out[i] = prev;
    }
    wipe(t0);
    wipe(prev);
}

bool dh(const Key& private_key, const Key& public_key, Key& shared) {
    return crypto_scalarmult_curve25519(shared.data(), private_key.data(), public_key.data()) == 0;
}

void generate_keypair(Key& private_key, Key& public_key) {
    randombytes_buf(private_key.data(), private_key.size());
    crypto_scalarmult_curve25519_base(public_key.data(), private_key.data());
}

void aead_seal(const Key& key, uint64_t counter, Bytes plain, Bytes aad, uint8_t* out) {
    const auto nonce = counter_nonce(counter);
    EVP_CIPHER_CTX* ctx = sealing_context().start(key, nonce);
    int len = 0;
    if (!aad.empty()) check(EVP_EncryptUpdate(ctx, nullptr, &len, aad.data(), as_int(aad.size())));
    if (!plain.empty()) check(EVP_EncryptUpdate(ctx, out, &len, plain.data(), as_int(plain.size())));
    check(EVP_EncryptFinal_ex(ctx, out + plain.size(), &len));
    check(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, tag_size, out + plain.size()));
}

bool aead_open(const Key& key, uint64_t counter, Bytes sealed, Bytes aad, uint8_t* out) {
    if (sealed.size() < tag_size) return false;
    const auto nonce = counter_nonce(counter);
    const size_t n = sealed.size() - tag_size;
    // The tag is read before the text is decrypted: OUT may be SEALED's own storage.
    std::array<uint8_t, tag_size> tag{};
    std::memcpy(tag.data(), sealed.data() + n, tag_size);
    EVP_CIPHER_CTX* ctx = opening_context().start(key, nonce);
    int len = 0;
    check(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, tag_size, tag.data()));
    if (!aad.empty()) check(EVP_DecryptUpdate(ctx, nullptr, &len, aad.data(), as_int(aad.size())));
    if (n > 0) check(EVP_DecryptUpdate(ctx, out, &len, sealed.data(), as_int(n)));
    return EVP_DecryptFinal_ex(ctx, out + n, &len) == 1;
}

void xaead_seal(const Key& key, const std::array<uint8_t, 24>& nonce, Bytes plain, Bytes aad, uint8_t* out) {
    crypto_aead_xchacha20poly1305_ietf_encrypt(out, nullptr, plain.data(), plain.size(), aad.data(),
                                               aad.size(), nullptr, nonce.data(), key.data());
}

bool xaead_open(const Key& key, const std::array<uint8_t, 24>& nonce, Bytes sealed, Bytes aad, uint8_t* out) {
    if (sealed.size() < tag_size) return false;
    return crypto_aead_xchacha20poly1305_ietf_decrypt(out, nullptr, nullptr, sealed.data(), sealed.size(),
                                                      aad.data(), aad.size(), nonce.data(), key.data()) == 0;
}

void random_bytes(std::span<uint8_t> out) {
    randombytes_buf(out.data(), out.size());
}
uint32_t random_u32() {
    return randombytes_random();
}
uint32_t random_below(uint32_t bound) {
    return randombytes_uniform(bound);
}

bool equal(Bytes a, Bytes b) {
    return a.size() == b.size() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}
bool is_zero(Bytes a) {
    return sodium_is_zero(a.data(), a.size()) == 1;
}
void wipe(void* p, size_t n) {
    sodium_memzero(p, n);
}

}  // namespace wg::crypto
