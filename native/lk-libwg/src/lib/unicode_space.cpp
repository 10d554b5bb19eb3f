#include "unicode_space.h"

#include <cstdint>

namespace lkwg {
namespace {

bool is_space(uint32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

// Length of the white-space character at the start of S, 0 when S does not start with one.
// Bytes that are not well-formed UTF-8 are never white space.
size_t space_at(std::string_view s) {
    if (s.empty()) return 0;
    const auto b0 = static_cast<uint8_t>(s[0]);
    if (b0 < 0x80) return is_space(b0) ? 1 : 0;
    size_t len = 0;
    uint32_t cp = 0;
    if ((b0 & 0xE0) == 0xC0) {
        len = 2;
        cp = b0 & 0x1Fu;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3;
        cp = b0 & 0x0Fu;
    } else {
        return 0;  // four-byte forms hold no white space
    }
    if (s.size() < len) return 0;
    for (size_t i = 1; i < len; ++i) {
        const auto b = static_cast<uint8_t>(s[i]);
        if ((b & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b & 0x3Fu);
    }
    return is_space(cp) ? len : 0;
}

// Length of the white-space character that ends S, 0 when S does not end with one.
size_t space_before_end(std::string_view s) {
    for (size_t len = 1; len <= 3 && len <= s.size(); ++len) {
        if (space_at(s.substr(s.size() - len)) == len) return len;
    }
    return 0;
}

}  // namespace

std::string_view trim_space(std::string_view s) {
    while (size_t n = space_at(s)) s.remove_prefix(n);
    while (size_t n = space_before_end(s)) s.remove_suffix(n);
    return s;
}

std::vector<std::string_view> split_space(std::string_view s) {
    std::vector<std::string_view> words;
    size_t i = 0;
    while (i < s.size()) {
        if (size_t n = space_at(s.substr(i))) {
            i += n;
            continue;
        }
        size_t j = i;
        while (j < s.size() && space_at(s.substr(j)) == 0) ++j;
        words.push_back(s.substr(i, j - i));
        i = j;
    }
    return words;
}

}  // namespace lkwg
