/*
 * Strict UTF-8 decoding and encoding, one code point at a time. decode is the one gate that valid,
 * space_at, trim_space and split_space all pass through, so they share its rules. White space is
 * tested on decoded code points only, so a malformed byte is never taken as space and stays inside
 * a word.
 */
#include "base/utf8.h"

namespace base::utf8 {

// Precondition: i < s.size(), since s[i] is read unchecked. The lead byte sets the length and the
// payload bits; 0x80-0xC1 and 0xF5-0xFF are refused at once, which also rules out overlong
// two-byte forms.
std::optional<CodePoint> decode(std::string_view s, std::size_t i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) return CodePoint{b, 1};
    std::size_t len;
    char32_t cp;
    if (b >= 0xC2 && b <= 0xDF)
        len = 2, cp = b & 0x1F;
    else if (b >= 0xE0 && b <= 0xEF)
        len = 3, cp = b & 0x0F;
    else if (b >= 0xF0 && b <= 0xF4)
        len = 4, cp = b & 0x07;
    else
        return std::nullopt;
    // A sequence cut short by the end of S is refused; i <= s.size() here, so the subtraction
    // cannot wrap.
    if (s.size() - i < len) return std::nullopt;
    for (std::size_t k = 1; k < len; ++k) {
        const auto c = static_cast<unsigned char>(s[i + k]);
        if ((c & 0xC0) != 0x80) return std::nullopt;
        cp = (cp << 6) | (c & 0x3F);
    }
    // Checks that need the whole value: E0 80 80 decodes to 0, below 0x800, so it is overlong; ED
    // A0 80 gives 0xD800, a surrogate; F4 90 80 80 gives 0x110000, past the maximum.
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
        return std::nullopt;
    return CodePoint{cp, len};
}

bool valid(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        const auto d = decode(s, i);
        if (!d) return false;
        i += d->length;
    }
    return true;
}

// The number of bytes follows from the value's range. Example: U+00E9 gives 0xC0|(0xE9>>6) = 0xC3,
// then 0x80|(0xE9&0x3F) = 0xA9.
void append(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

bool is_space(char32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

std::size_t space_at(std::string_view s, std::size_t i) {
    if (i >= s.size()) return 0;
    const auto d = decode(s, i);
    return d && is_space(d->value) ? d->length : 0;
}

// Leading space is stripped by decoding from the front. The end is found by a forward walk,
// because decoding needs the lead byte first.
std::string_view trim_space(std::string_view s) {
    while (const std::size_t n = space_at(s)) s.remove_prefix(n);
    // Trailing: walk forward remembering where the last non-space ended; a malformed byte counts
    // as one non-space byte.
    std::size_t end = 0;
    for (std::size_t i = 0; i < s.size();) {
        const auto d = decode(s, i);
        const std::size_t n = d ? d->length : 1;
        if (!d || !is_space(d->value)) end = i + n;
        i += n;
    }
    return s.substr(0, end);
}

std::vector<std::string_view> split_space(std::string_view s) {
    std::vector<std::string_view> words;
    std::size_t i = 0;
    while (i < s.size()) {
        // A run of white space is skipped whole. A word then grows one byte at a time until a
        // space starts, so malformed bytes join the word. Empty or all-space input gives no words.
        if (const std::size_t n = space_at(s, i)) {
            i += n;
            continue;
        }
        std::size_t j = i;
        while (j < s.size() && space_at(s, j) == 0) ++j;
        words.push_back(s.substr(i, j - i));
        i = j;
    }
    return words;
}

}  // namespace base::utf8
