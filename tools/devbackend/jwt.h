#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace devbackend {

// HS256 JSON Web Tokens.
std::string jwtSign(const nlohmann::json& claims, const std::string& secret);
// The claims of a token whose signature matches and whose "exp" lies after `nowSecs`; none else.
std::optional<nlohmann::json> jwtVerify(const std::string& token, const std::string& secret,
                                        std::int64_t nowSecs);

std::string base64UrlEncode(const std::string& bytes);
std::optional<std::string> base64UrlDecode(const std::string& text);
std::string sha256Hex(const std::string& bytes);
// `n` random bytes from the system's generator.
std::string randomBytes(size_t n);
// Equality that takes the same time for every input of the same length.
bool constantTimeEquals(const std::string& a, const std::string& b);

}  // namespace devbackend
