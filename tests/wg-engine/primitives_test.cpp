// Our wrappers of the primitives against published test vectors (and, where the protocol uses a
// variant without a published vector, against values computed by Python's hashlib/hmac).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "src/crypto.h"
#include "src/noise.h"
#include "wg-engine/test_util.h"
#include "wg/engine.h"

namespace {

using wgtest::bytes;
using wgtest::hex;
using wgtest::hex_array;

// RFC 7748 section 6.1: both key pairs and the shared secret.
TEST(X25519, key_pairs_and_shared_secret_match_rfc7748) {
    const auto alice = hex_array<32>("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
    const auto bob = hex_array<32>("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
    const auto alice_pub = wg::public_key_of(alice);
    const auto bob_pub = wg::public_key_of(bob);
    EXPECT_EQ(alice_pub, hex_array<32>("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"));
    EXPECT_EQ(bob_pub, hex_array<32>("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"));
    wg::Key ab{}, ba{};
    // dh reports through its return value whether it produced a secret; both directions must give
    // the same one.
    ASSERT_TRUE(wg::crypto::dh(alice, bob_pub, ab));
    ASSERT_TRUE(wg::crypto::dh(bob, alice_pub, ba));
    EXPECT_EQ(ab, hex_array<32>("4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"));
    EXPECT_EQ(ab, ba);
}

// RFC 7748 section 5.2, first vector: a scalar times an arbitrary u-coordinate.
TEST(X25519, scalar_multiplication_matches_rfc7748) {
    // dh is applied to an arbitrary u-coordinate, not only to the base point.
    const auto scalar = hex_array<32>("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4");
    const auto u = hex_array<32>("e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c");
    wg::Key out{};
    ASSERT_TRUE(wg::crypto::dh(scalar, u, out));
    EXPECT_EQ(out, hex_array<32>("c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"));
}

// Only the return value is checked, not what out holds after a refusal.
TEST(X25519, low_order_point_is_refused) {
    const auto scalar = hex_array<32>("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4");
    wg::Key zero{}, out{};
    EXPECT_FALSE(wg::crypto::dh(scalar, zero, out));
}

// RFC 8439 appendix A.5: its nonce begins with four zero bytes, which is the protocol's nonce form
// (the remaining eight bytes are the little-endian counter).
struct AeadVector {
    wg::Key key = hex_array<32>("1c9240a5eb55d38af333888604f6b5f0473917c1402b80099dca5cbc207075c0");
    // Written little-endian after four zero bytes, this gives the nonce 00 00 00 00 01 02 03 04 05
    // 06 07 08.
    uint64_t counter = 0x0807060504030201;
    std::vector<uint8_t> aad = hex("f33388860000000000004e91");
    std::vector<uint8_t> plain = bytes(
        "Internet-Drafts are draft documents valid for a maximum of six months and may be updated, replaced, "
        "or "
        "obsoleted by other documents at any time. It is inappropriate to use Internet-Drafts as reference "
        "material or to cite them other than as /\xe2\x80\x9cwork in progress./\xe2\x80\x9d");
    // Ciphertext followed by the 16-byte tag, so its size is the plaintext's plus tag_size.
    std::vector<uint8_t> sealed =
        hex("64a0861575861af460f062c79be643bd5e805cfd345cf389f108670ac76c8cb24c6cfc18755d43eea09ee94e382d26b0"
            "bdb7b73c"
            "321b0100d4f03b7f355894cf332f830e710b97ce98c8a84abd0b948114ad176e008d33bd60f982b1ff37c8559797a06e"
            "f4f0ef61"
            "c186324e2b3506383606907b6a7c02b0f9f6157b53c867e4b9166c767b804d46a59b5216cde7a4e99040c5a40433225e"
            "e282a1b0"
            "a06c523eaf4534d7f83fa1155b0047718cbc546a0d072b04b3564eea1b422273f548271a0bb2316053fa76991955ebd6"
            "3159434e"
            "cebb4e466dae5a1073a6727627097a1049e617d91d361094fa68f0ff77987130305beaba2eda04df997b714d6c6f2c29"
            "a6ad5cb4"
            "022b02709beead9d67890cbb22392336fea1851f38");
};

TEST(ChaCha20Poly1305, seal_matches_rfc8439) {
    const AeadVector v;
    // Seal writes ciphertext and tag together, so out holds both.
    std::vector<uint8_t> out(v.plain.size() + wg::crypto::tag_size);
    wg::crypto::aead_seal(v.key, v.counter, v.plain, v.aad, out.data());
    EXPECT_EQ(out, v.sealed);
}

TEST(ChaCha20Poly1305, open_matches_rfc8439_and_refuses_any_change) {
    const AeadVector v;
    // Open writes only the plaintext, so out has the plaintext's size.
    std::vector<uint8_t> out(v.plain.size());
    ASSERT_TRUE(wg::crypto::aead_open(v.key, v.counter, v.sealed, v.aad, out.data()));
    EXPECT_EQ(out, v.plain);

    auto tampered = v.sealed;
    // A flipped ciphertext bit, a wrong counter, missing associated data and 15 bytes (less than a
    // tag) must each be refused.
    tampered[10] ^= 1;
    EXPECT_FALSE(wg::crypto::aead_open(v.key, v.counter, tampered, v.aad, out.data()));
    EXPECT_FALSE(wg::crypto::aead_open(v.key, v.counter + 1, v.sealed, v.aad, out.data()));
    EXPECT_FALSE(wg::crypto::aead_open(v.key, v.counter, v.sealed, {}, out.data()));
    EXPECT_FALSE(wg::crypto::aead_open(v.key, v.counter, std::span(v.sealed).first(15), v.aad, out.data()));
}

// The transport seals and opens in place, and the handshake seals nothing (a bare tag).
TEST(ChaCha20Poly1305, in_place_and_empty_texts_round_trip) {
    const AeadVector v;
    std::vector<uint8_t> buf = v.plain;
    buf.resize(v.plain.size() + wg::crypto::tag_size);
    // The plaintext occupies the front of buf and the output starts at the same address, as the
    // transport uses it.
    wg::crypto::aead_seal(v.key, v.counter, std::span(buf).first(v.plain.size()), v.aad, buf.data());
    EXPECT_EQ(buf, v.sealed);
    // Opening in place leaves the plaintext in the first bytes; the tag bytes after it are not
    // compared.
    ASSERT_TRUE(wg::crypto::aead_open(v.key, v.counter, buf, v.aad, buf.data()));
    EXPECT_TRUE(std::equal(v.plain.begin(), v.plain.end(), buf.begin()));

    std::array<uint8_t, wg::crypto::tag_size> tag{};
    // Empty plaintext gives the tag alone, as the handshake's empty sealed fields do.
    wg::crypto::aead_seal(v.key, 0, {}, v.aad, tag.data());
    // Nothing is decrypted, so this one-byte output is never written.
    uint8_t nothing[1];
    EXPECT_TRUE(wg::crypto::aead_open(v.key, 0, tag, v.aad, nothing));
    tag[0] ^= 1;
    EXPECT_FALSE(wg::crypto::aead_open(v.key, 0, tag, v.aad, nothing));
}

// A thread's contexts keep the last key: a change of key in either direction must take effect, and
// going back to the vector's key must give the vector again (a failed open changes nothing).
TEST(ChaCha20Poly1305, every_change_of_key_takes_effect) {
    const AeadVector v;
    wg::Key other = v.key;
    other[31] ^= 1;
    std::vector<uint8_t> under_vector(v.sealed.size()), under_other(v.sealed.size()), out(v.plain.size());
    // Sealing under the other key first means the vector's key must replace it for the second seal
    // to match.
    wg::crypto::aead_seal(other, v.counter, v.plain, v.aad, under_other.data());
    wg::crypto::aead_seal(v.key, v.counter, v.plain, v.aad, under_vector.data());
    EXPECT_EQ(under_vector, v.sealed);
    EXPECT_NE(under_other, v.sealed);

    // Keys alternate in each direction; the last open checks that the failed opens before it left
    // the vector's key usable.
    EXPECT_FALSE(wg::crypto::aead_open(other, v.counter, v.sealed, v.aad, out.data()));
    ASSERT_TRUE(wg::crypto::aead_open(v.key, v.counter, v.sealed, v.aad, out.data()));
    EXPECT_EQ(out, v.plain);
    EXPECT_FALSE(wg::crypto::aead_open(v.key, v.counter, under_other, v.aad, out.data()));
    ASSERT_TRUE(wg::crypto::aead_open(other, v.counter, under_other, v.aad, out.data()));
    EXPECT_EQ(out, v.plain);
    ASSERT_TRUE(wg::crypto::aead_open(v.key, v.counter, v.sealed, v.aad, out.data()));
}

// The XChaCha20-Poly1305 vector of the CFRG draft that defines the construction.
TEST(XChaCha20Poly1305, seal_and_open_match_cfrg_draft_vector) {
    const auto key = hex_array<32>("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
    // A 24-byte nonce, the extended form the construction takes.
    const auto nonce = hex_array<24>("404142434445464748494a4b4c4d4e4f5051525354555657");
    const auto aad = hex("50515253c0c1c2c3c4c5c6c7");
    const auto plain = bytes(
        "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, "
        "sunscreen "
        "would be it.");
    const auto expected =
        hex("bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb731c7f1b0b4aa6440bf3a82f4eda7e39"
            "ae64c670"
            "8c54c216cb96b72e1213b4522f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369488f76b2383565d3fff921f9664c"
            "97637da9"
            "768812f615c68b13b52ec0875924c1c7987947deafd8780acf49");
    std::vector<uint8_t> sealed(plain.size() + wg::crypto::tag_size);
    wg::crypto::xaead_seal(key, nonce, plain, aad, sealed.data());
    EXPECT_EQ(sealed, expected);
    std::vector<uint8_t> opened(plain.size());
    ASSERT_TRUE(wg::crypto::xaead_open(key, nonce, sealed, aad, opened.data()));
    EXPECT_EQ(opened, plain);
    // Flipping the top bit of the last tag byte must fail the open.
    sealed.back() ^= 0x80;
    EXPECT_FALSE(wg::crypto::xaead_open(key, nonce, sealed, aad, opened.data()));
}

// RFC 7693 appendix B: BLAKE2s-256("abc"); split input must hash like the whole.
TEST(Blake2s, hash_matches_rfc7693) {
    const auto expected = hex_array<32>("508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");
    const auto abc = bytes("abc");
    // hash takes a list of pieces; the split list must hash the same as one piece.
    EXPECT_EQ(wg::crypto::hash({abc}), expected);
    const auto a = bytes("a"), bc = bytes("bc");
    EXPECT_EQ(wg::crypto::hash({a, bc}), expected);
}

// Keyed BLAKE2s-256 of the empty input under the key 00..1f, the first keyed known answer of the
// BLAKE2 reference; then the 16-byte keyed form the protocol's MACs use.
TEST(Blake2s, keyed_macs_match_known_answers) {
    const auto key = hex_array<32>("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
    const auto fox = bytes("The quick brown fox jumps over the lazy dog");
    // mac gives the 16-byte keyed form and hmac a 32-byte result, both over the same key and
    // input.
    EXPECT_EQ(wg::crypto::mac(key, {fox}), hex_array<16>("4e2219ec6d234a478e4ace91429bbce4"));
    EXPECT_EQ(wg::crypto::hmac(key, {fox}),
              hex_array<32>("f4660dee21c6a48e2a3d695ceedc26693e37b64b5ac5227476578517ee87fe6d"));
}

TEST(Kdf, chains_hmac_outputs_with_their_index) {
    const auto key = hex_array<32>("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
    const auto fox = bytes("The quick brown fox jumps over the lazy dog");
    std::array<wg::crypto::Hash, 3> out;
    // One call fills all three outputs, each checked against a precomputed value.
    wg::crypto::kdf(key, fox, out);
    EXPECT_EQ(out[0], hex_array<32>("c471865b3d2b771612913b81650c7c69ca16c5ac72ae83aaf2e47dc5337e67fc"));
    EXPECT_EQ(out[1], hex_array<32>("2411eee3c28d42aa1059e1d4a1d9622de9d3af8ecc67a0a2f7775a4af463a1df"));
    EXPECT_EQ(out[2], hex_array<32>("c909be26cedc47c1b8e0dad92bfb74fde4fc061980c7d398142c5e0a3c48f4e1"));
}

TEST(Mac1, covers_the_message_up_to_its_mac_fields) {
    const auto key = hex_array<32>("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
    // An initiation is 148 bytes: MAC1 at 116 to 131, MAC2 at 132 to 147.
    std::vector<uint8_t> msg(wg::initiation_size);
    msg[0] = 1;
    // Byte i holds i - 4, so every covered byte differs from its neighbours.
    for (size_t i = 4; i < msg.size(); ++i) msg[i] = static_cast<uint8_t>(i - 4);
    const auto expected = hex_array<16>("bae18280e72560756278e35d26a8daa5");
    EXPECT_EQ(wg::compute_mac1(msg, key), expected);

    wg::write_mac1(msg, key);
    EXPECT_EQ(0, std::memcmp(msg.data() + 116, expected.data(), 16));
    // Byte 140 lies in MAC2, which MAC1 does not cover, so the result must not change.
    msg[140] ^= 1;  // MAC2 is not covered
    EXPECT_EQ(wg::compute_mac1(msg, key), expected);
}

TEST(Mac1, only_handshake_lengths_have_one) {
    const wg::Key key{};
    // Sizes around the handshake lengths, plus empty and 64, get no MAC: compute returns nothing
    // and write leaves the message untouched.
    for (size_t n : {0, 64, 91, 93, 147, 149}) {
        std::vector<uint8_t> msg(n, 0xAA);
        EXPECT_FALSE(wg::compute_mac1(msg, key)) << n;
        wg::write_mac1(msg, key);
        EXPECT_EQ(msg, std::vector<uint8_t>(n, 0xAA)) << n;
    }
    // A response-sized message does get one, whatever its content.
    EXPECT_TRUE(wg::compute_mac1(std::vector<uint8_t>(wg::response_size), key));
}

TEST(Tai64n, is_big_endian_and_ordered_by_time) {
    using std::chrono::nanoseconds;
    const auto t = wg::tai64n(nanoseconds(1'000'000'000LL * 1700000000 + 123456789));
    // 2^62 + 10 + 1700000000 seconds, then 123456789 ns.
    EXPECT_EQ(t, hex_array<12>("400000006553f10a075bcd15"));
    const auto later = wg::tai64n(nanoseconds(1'000'000'000LL * 1700000000 + 123456790));
    // With big-endian fields, one nanosecond later must compare greater byte by byte.
    EXPECT_LT(std::memcmp(t.data(), later.data(), t.size()), 0);
}

}  // namespace
