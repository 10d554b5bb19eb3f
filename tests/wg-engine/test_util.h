/*
 * Helpers that build byte buffers for tests from hex strings or raw text.
 */
#pragma once
// Hex helpers for the engine's tests.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace wgtest {

inline std::vector<uint8_t> hex(std::string_view text) {
    std::vector<uint8_t> out;
    // Reads two digits per byte; an odd trailing digit is ignored.
    for (size_t i = 0; i + 1 < text.size(); i += 2) {
        out.push_back(static_cast<uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
    }
    return out;
}

template <size_t N>
std::array<uint8_t, N> hex_array(std::string_view text) {
    std::array<uint8_t, N> out{};
    const auto v = hex(text);
    // Shorter input leaves the tail zero; longer input is cut at N.
    for (size_t i = 0; i < N && i < v.size(); ++i) out[i] = v[i];
    return out;
}

inline std::vector<uint8_t> bytes(std::string_view text) {
    return {text.begin(), text.end()};
}

}  // namespace wgtest
