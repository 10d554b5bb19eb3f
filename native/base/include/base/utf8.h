#pragma once
// UTF-8 as every layer reads it: strict decoding (no overlong forms, surrogates or values past
// U+10FFFF) and white space as Unicode's White_Space property has it.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace base::utf8 {

struct CodePoint {
    char32_t value = 0;
    std::size_t length = 0;  // bytes
};

// The code point starting at byte I of S; nothing when the bytes there are not UTF-8.
std::optional<CodePoint> decode(std::string_view s, std::size_t i);
bool valid(std::string_view s);
void append(std::string& out, char32_t cp);

bool is_space(char32_t cp);
// Length of the white-space character at byte I of S, 0 when there is none. Bytes that are not
// well-formed UTF-8 are never white space.
std::size_t space_at(std::string_view s, std::size_t i = 0);
std::string_view trim_space(std::string_view s);
// The words of S between runs of white space.
std::vector<std::string_view> split_space(std::string_view s);

}  // namespace base::utf8
