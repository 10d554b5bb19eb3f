/*
 * Provides HS256 JSON Web Token signing and checking, plus the base64url, SHA-256, random-byte and
 * comparison helpers used by the auth routes. jwtSign encodes a fixed header and the claims, joins
 * them with a dot, and appends the HMAC-SHA256 signature of that text. jwtVerify splits at exactly
 * two dots, then checks in order the header algorithm, the signature, and finally the payload's
 * exp.
 */
#include "jwt.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>
#include <sodium.h>

namespace devbackend {

std::string base64UrlEncode(const std::string& bytes) {
    const size_t cap = sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING);
    std::string out(cap, '\0');
    sodium_bin2base64(out.data(), cap, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_URLSAFE_NO_PADDING);
    // The length libsodium reports includes the terminating NUL, which is dropped here.
    out.resize(cap - 1);
    return out;
}

std::optional<std::string> base64UrlDecode(const std::string& text) {
    // Decoded base64 is never longer than its text, so text.size() bytes is enough room.
    std::string out(text.size(), '\0');
    size_t len = 0;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                          nullptr, &len, nullptr, sodium_base64_VARIANT_URLSAFE_NO_PADDING) != 0) {
        return std::nullopt;
    }
    out.resize(len);
    return out;
}

namespace {

std::string hmacSha256(const std::string& key, const std::string& data) {
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac, &len);
    return std::string(reinterpret_cast<const char*>(mac), len);
}

}  // namespace

std::string jwtSign(const nlohmann::json& claims, const std::string& secret) {
    const std::string head = base64UrlEncode(R"({"alg":"HS256","typ":"JWT"})");
    const std::string body = base64UrlEncode(claims.dump());
    const std::string signingInput = head + "." + body;
    return signingInput + "." + base64UrlEncode(hmacSha256(secret, signingInput));
}

std::optional<nlohmann::json> jwtVerify(const std::string& token, const std::string& secret,
                                        std::int64_t nowSecs) {
    const size_t a = token.find('.');
    const size_t b = a == std::string::npos ? a : token.find('.', a + 1);
    // Exactly two dots are required: "a.b.c" continues, while "a.b" and "a.b.c.d" give nullopt.
    if (b == std::string::npos || token.find('.', b + 1) != std::string::npos) return std::nullopt;
    const auto header = base64UrlDecode(token.substr(0, a));
    if (!header) return std::nullopt;
    const auto h = nlohmann::json::parse(*header, nullptr, false);
    // Only an "HS256" header is accepted, so any other alg, including "none", is refused before
    // the signature is checked.
    if (!h.is_object() || h.value("alg", "") != "HS256") return std::nullopt;
    const auto sig = base64UrlDecode(token.substr(b + 1));
    // The signature is computed over the raw header.payload text as received, not over
    // re-serialized JSON.
    if (!sig || !constantTimeEquals(*sig, hmacSha256(secret, token.substr(0, b)))) return std::nullopt;
    const auto payload = base64UrlDecode(token.substr(a + 1, b - a - 1));
    if (!payload) return std::nullopt;
    auto claims = nlohmann::json::parse(*payload, nullptr, false);
    if (!claims.is_object() || !claims.contains("exp") || !claims["exp"].is_number()) return std::nullopt;
    // A token whose exp equals nowSecs already counts as expired.
    if (claims["exp"].get<std::int64_t>() <= nowSecs) return std::nullopt;
    return claims;
}

std::string sha256Hex(const std::string& bytes) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    char hex[SHA256_DIGEST_LENGTH * 2 + 1];
    // The 32-byte digest becomes 64 lowercase hex characters; the buffer has one more byte for the
    // terminator.
    sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
    return hex;
}

std::string randomBytes(size_t n) {
    std::string out(n, '\0');
    randombytes_buf(out.data(), n);
    return out;
}

bool constantTimeEquals(const std::string& a, const std::string& b) {
    // Different lengths return at once; only equal-length contents go through sodium_memcmp's
    // constant-time comparison.
    if (a.size() != b.size()) return false;
    return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace devbackend
