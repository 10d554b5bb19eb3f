// Our wrappers of the primitives against the published test vectors.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto.h"
#include "wg/engine.h"

namespace {

std::vector<uint8_t> hex(std::string_view text) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
    return out;
}

template <size_t N>
std::array<uint8_t, N> hex_array(std::string_view text) {
    std::array<uint8_t, N> out{};
    auto v = hex(text);
    std::copy(v.begin(), v.end(), out.begin());
    return out;
}

// RFC 7748 section 6.1: Alice's and Bob's key pairs and their shared secret.
TEST(X25519, PublicKeysAndSharedSecretMatchRfc7748) {
    const auto alice = hex_array<32>("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
    const auto bob = hex_array<32>("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
    const auto alice_pub = wg::public_key_of(alice);
    const auto bob_pub = wg::public_key_of(bob);
    EXPECT_EQ(alice_pub, hex_array<32>("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"));
    EXPECT_EQ(bob_pub, hex_array<32>("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"));
    wg::Key shared{};
    ASSERT_TRUE(wg::crypto::dh(alice, bob_pub, shared));
    EXPECT_EQ(shared, hex_array<32>("4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"));
}

}  // namespace
