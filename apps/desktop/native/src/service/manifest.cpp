#include "manifest.h"

#include <cerrno>
#include <fstream>
#include <iterator>
#include <optional>

#include "service_paths.h"

namespace service {
namespace {

// One decoded code point and its length in bytes; nullopt for malformed input.
std::optional<std::pair<char32_t, size_t>> decode(std::string_view s, size_t i) {
    const auto b = static_cast<unsigned char>(s[i]);
    size_t len;
    char32_t cp;
    if (b < 0x80) return std::pair<char32_t, size_t>{b, 1};
    if (b >= 0xC2 && b <= 0xDF)
        len = 2, cp = b & 0x1F;
    else if (b >= 0xE0 && b <= 0xEF)
        len = 3, cp = b & 0x0F;
    else if (b >= 0xF0 && b <= 0xF4)
        len = 4, cp = b & 0x07;
    else
        return std::nullopt;
    if (i + len > s.size()) return std::nullopt;
    for (size_t k = 1; k < len; ++k) {
        const auto c = static_cast<unsigned char>(s[i + k]);
        if ((c & 0xC0) != 0x80) return std::nullopt;
        cp = (cp << 6) | (c & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
        return std::nullopt;
    return std::pair<char32_t, size_t>{cp, len};
}

bool unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// Length of the white space at the front of `s`.
size_t leading_space(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        auto d = decode(s, i);
        if (!d || !unicode_space(d->first)) break;
        i += d->second;
    }
    return i;
}

std::string_view trim(std::string_view s) {
    s.remove_prefix(leading_space(s));
    // Trailing: walk forward remembering where the last non-space ended.
    size_t end = 0, i = 0;
    while (i < s.size()) {
        auto d = decode(s, i);
        const size_t n = d ? d->second : 1;
        if (!d || !unicode_space(d->first)) end = i + n;
        i += n;
    }
    return s.substr(0, end);
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

bool valid_utf8(std::string_view text) {
    for (size_t i = 0; i < text.size();) {
        auto d = decode(text, i);
        if (!d) return false;
        i += d->second;
    }
    return true;
}

ipc::Result<identity::Sha256> bridge_hash_from_manifest(std::string_view text) {
    size_t start = 0;
    while (start <= text.size()) {
        size_t nl = text.find('\n', start);
        std::string_view line =
            text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        start = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
        if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        size_t split = std::string_view::npos, split_len = 0;
        for (size_t i = 0; i < line.size();) {
            auto d = decode(line, i);
            const size_t n = d ? d->second : 1;
            if (d && unicode_space(d->first)) {
                split = i;
                split_len = n;
                break;
            }
            i += n;
        }
        if (split == std::string_view::npos) continue;
        if (!identity::same_path_ignoring_ascii_case(trim(line.substr(split + split_len)), bridge_file_name)) continue;
        const std::string_view hex = trim(line.substr(0, split));
        identity::Sha256 digest{};
        if (hex.size() != digest.size() * 2) return ipc::fail(ipc::service_error_code("core_hash_invalid"));
        for (size_t k = 0; k < digest.size(); ++k) {
            const int hi = hex_value(hex[2 * k]), lo = hex_value(hex[2 * k + 1]);
            if (hi < 0 || lo < 0) return ipc::fail(ipc::service_error_code("core_hash_invalid"));
            digest[k] = static_cast<uint8_t>(hi * 16 + lo);
        }
        return digest;
    }
    return ipc::fail(ipc::service_error_code("core_hash_missing"));
}

ipc::Result<identity::Sha256> read_bridge_hash(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return ipc::fail(ipc::io_error("install_manifest_missing", errno ? errno : ENOENT));
    std::string text{std::istreambuf_iterator<char>(in), {}};
    if (in.bad()) return ipc::fail(ipc::io_error("install_manifest_missing", EIO));
    if (!valid_utf8(text))
        return ipc::fail(
            ipc::service_error("install_manifest_missing", "stream did not contain valid UTF-8"));
    return bridge_hash_from_manifest(text);
}

}  // namespace service
