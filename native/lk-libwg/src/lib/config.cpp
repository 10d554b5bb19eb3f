/*
 * Parses line-oriented key=value text into a TunnelConfig. Each line is split at its first '=' and
 * the value goes to the parser for its key: keys as hex or Base64, the endpoint resolved through
 * getaddrinfo, AWG numbers, header ranges and i-list item lists. Lines without '=' and unknown
 * keys are ignored, later lines overwrite earlier ones, and the first bad value aborts with one of
 * the fixed error texts. private_key, public_key and endpoint must each appear at least once.
 * parse_allowed_ip separately reads "address/prefix" text.
 */
#include "lkwg/config.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sodium.h>

#include <charconv>
#include <cstring>
#include <limits>
#include <span>

#include "base/utf8.h"

namespace lkwg {
namespace {

using base::utf8::split_space;
using base::utf8::trim_space;

// The parser's complete set of error texts.
namespace err {
constexpr const char* missing_private_key = "missing private_key";
constexpr const char* missing_public_key = "missing public_key";
constexpr const char* missing_endpoint = "missing endpoint";
constexpr const char* invalid_hex_key = "invalid hex key";
constexpr const char* invalid_base64_key = "invalid base64 key";
constexpr const char* key_size = "key must be 32 bytes";
constexpr const char* invalid_endpoint = "invalid endpoint";
constexpr const char* invalid_number = "invalid awg number";
constexpr const char* invalid_range = "invalid awg header range";
constexpr const char* invalid_ipacket = "invalid awg ipacket";
constexpr const char* invalid_hex_bytes = "invalid hex bytes";
}  // namespace err

// Wraps the text so it can be returned from any function whose Expected has std::string errors.
lk::Unexpected<std::string> error(const char* text) {
    return lk::unexpected(std::string(text));
}

// Exactly out.size() bytes from hexadecimal digits in pairs, nothing else in the text.
bool decode_hex(std::string_view hex, std::span<uint8_t> out) {
    size_t decoded = 0;
    // The check on decoded rejects text with fewer pairs than OUT holds, such as 62 digits for a
    // 32-byte key.
    return sodium_hex2bin(out.data(), out.size(), hex.data(), hex.size(), nullptr, &decoded, nullptr) == 0 &&
           decoded == out.size();
}

// Decimal digits with an optional leading "+", no trimming, at most MAX.
std::optional<uint64_t> parse_decimal(std::string_view s, uint64_t max) {
    // Leading spaces are not skipped, so " 5" fails here; callers that accept them trim first.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto d = static_cast<uint64_t>(c - '0');
        // This rejects any digit that would push v past MAX. With MAX 65535, v 6553 and d 6,
        // (65535 - 6) / 10 = 6552 < 6553, so 65536 is refused, while d 5 gives 6553 and 65535 is
        // accepted.
        if (v > (max - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

// Zero, or any invalid text, gives nullopt, which apply_key stores as "no keepalive" without
// reporting an error.
std::optional<uint16_t> parse_keepalive(std::string_view value) {
    const auto v = parse_decimal(value, 65535);
    if (!v || *v == 0) return std::nullopt;
    return static_cast<uint16_t>(*v);
}

// "host:port" with the port after the last colon; an IPv6 literal may stand in brackets.
lk::Expected<Endpoint, std::string> parse_endpoint(std::string_view value) {
    // The last colon is used, so "[fe80::1]:51820" splits into host "[fe80::1]" and port 51820,
    // and an unbracketed "::1:51820" also works.
    const size_t colon = value.rfind(':');
    if (colon == std::string_view::npos) return error(err::invalid_endpoint);
    std::string_view host = value.substr(0, colon);
    const auto port = parse_decimal(value.substr(colon + 1), 65535);
    // parse_decimal allows a leading '+', but a port may not have one. A parsed port means at
    // least one character follows the colon, so the index is in range.
    if (!port || value[colon + 1] == '+') return error(err::invalid_endpoint);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    // An embedded NUL would silently cut the name passed through c_str, so such hosts are refused.
    if (host.empty() || host.find('\0') != std::string_view::npos) return error(err::invalid_endpoint);

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    // No service is given, so the port is filled in below. Only the first address returned is
    // used, and a name may take a blocking DNS lookup.
    if (getaddrinfo(std::string(host).c_str(), nullptr, &hints, &found) != 0 || found == nullptr) {
        return error(err::invalid_endpoint);
    }
    Endpoint ep;
    bool ok = false;
    // The length is checked along with the family so the memcpy reads exactly one sockaddr of that
    // kind.
    if (found->ai_family == AF_INET && found->ai_addrlen == sizeof(sockaddr_in)) {
        sockaddr_in sin;
        std::memcpy(&sin, found->ai_addr, sizeof sin);
        sin.sin_port = htons(static_cast<uint16_t>(*port));
        std::memcpy(&ep.addr, &sin, sizeof sin);
        ep.len = sizeof sin;
        ok = true;
    } else if (found->ai_family == AF_INET6 && found->ai_addrlen == sizeof(sockaddr_in6)) {
        sockaddr_in6 sin6;
        std::memcpy(&sin6, found->ai_addr, sizeof sin6);
        sin6.sin6_port = htons(static_cast<uint16_t>(*port));
        std::memcpy(&ep.addr, &sin6, sizeof sin6);
        ep.len = sizeof sin6;
        ok = true;
    }
    // The list is freed on both the success and failure paths before returning.
    freeaddrinfo(found);
    if (!ok) return error(err::invalid_endpoint);
    return ep;
}

// INSIDE is the text between '<' and '>'. The first word is the tag, the second is its argument,
// and any further words are ignored. "d" and "ds" are accepted but add nothing to the datagram.
lk::Expected<SpecialPacketItem, std::string> parse_item(std::string_view inside) {
    const auto words = split_space(inside);
    if (words.empty()) return error(err::invalid_ipacket);
    const std::string_view tag = words[0];
    const std::string_view arg = words.size() > 1 ? words[1] : std::string_view{};
    SpecialPacketItem item;
    if (tag == "b") {
        std::string_view hex = trim_space(arg);
        // The size check guards substr. "<b 0x0102>" yields the two bytes 01 02, and an odd digit
        // count is refused.
        if (hex.size() > 1 && hex.substr(0, 2) == "0x") hex.remove_prefix(2);
        if (hex.empty() || hex.size() % 2 != 0) return error(err::invalid_hex_bytes);
        item.tag = ItemTag::bytes;
        item.bytes.resize(hex.size() / 2);
        if (!decode_hex(hex, item.bytes)) return error(err::invalid_hex_bytes);
    } else if (tag == "t") {
        item.tag = ItemTag::time;
    } else if (tag == "r" || tag == "rc" || tag == "rd" || tag == "rz") {
        // A missing argument is empty text and fails here as invalid_number, not invalid_ipacket.
        auto n = parse_awg_usize(arg);
        if (!n) return lk::unexpected(std::move(n).error());
        item.tag = tag == "r"    ? ItemTag::random
                   : tag == "rc" ? ItemTag::random_letters
                   : tag == "rd" ? ItemTag::random_digits
                                 : ItemTag::zeros;
        item.count = *n;
    } else if (tag == "d" || tag == "ds") {
        item.tag = ItemTag::empty;
    } else {
        return error(err::invalid_ipacket);
    }
    return item;
}

// Reads one known key's value into CFG; false when KEY is not a known key.
lk::Expected<bool, std::string> apply_key(std::string_view key, std::string_view value, TunnelConfig& cfg,
                                          bool& have_private, bool& have_public, bool& have_endpoint) {
    // Each reader turns a failed parse into this function's error and returns true on success, so
    // every known key returns the same way.
    auto read_key = [&](Key& out) -> lk::Expected<bool, std::string> {
        auto k = parse_key(value);
        if (!k) return lk::unexpected(std::move(k).error());
        out = *k;
        return true;
    };
    auto read_usize = [&](uint64_t& out) -> lk::Expected<bool, std::string> {
        auto n = parse_awg_usize(value);
        if (!n) return lk::unexpected(std::move(n).error());
        out = *n;
        return true;
    };
    auto read_range = [&](HeaderRange& out) -> lk::Expected<bool, std::string> {
        auto r = parse_header_range(value);
        if (!r) return lk::unexpected(std::move(r).error());
        out = *r;
        return true;
    };
    auto read_packet = [&](std::optional<SpecialPacket>& out) -> lk::Expected<bool, std::string> {
        auto p = parse_special_packet(value);
        if (!p) return lk::unexpected(std::move(p).error());
        out = std::move(*p);
        return true;
    };
    AwgParams& a = cfg.awg;
    if (key == "private_key") {
        // The flag is set before parsing, but a bad value aborts parse_config anyway, so it never
        // counts as present.
        have_private = true;
        return read_key(cfg.private_key);
    }
    if (key == "public_key") {
        have_public = true;
        return read_key(cfg.peer_public_key);
    }
    if (key == "preshared_key") {
        Key psk{};
        auto r = read_key(psk);
        // The preshared key is stored only once it parses, so a failure leaves cfg unchanged.
        if (r) cfg.preshared_key = psk;
        return r;
    }
    if (key == "endpoint") {
        // The endpoint value is not trimmed: "endpoint = host:1" hands " host" to the resolver.
        auto ep = parse_endpoint(value);
        if (!ep) return lk::unexpected(std::move(ep).error());
        cfg.endpoint = *ep;
        have_endpoint = true;
        return true;
    }
    if (key == "persistent_keepalive_interval") {
        cfg.persistent_keepalive = parse_keepalive(value);
        return true;
    }
    if (key == "jc") return read_usize(a.jc);
    if (key == "jmin") return read_usize(a.jmin);
    if (key == "jmax") return read_usize(a.jmax);
    if (key == "s1") return read_usize(a.s1);
    if (key == "s2") return read_usize(a.s2);
    if (key == "s3") return read_usize(a.s3);
    if (key == "s4") return read_usize(a.s4);
    if (key == "h1") return read_range(a.h1);
    if (key == "h2") return read_range(a.h2);
    if (key == "h3") return read_range(a.h3);
    if (key == "h4") return read_range(a.h4);
    if (key == "i1") return read_packet(a.i1);
    if (key == "i2") return read_packet(a.i2);
    if (key == "i3") return read_packet(a.i3);
    if (key == "i4") return read_packet(a.i4);
    if (key == "i5") return read_packet(a.i5);
    // An unknown key returns false, which parse_config ignores like a line without '='.
    return false;
}

}  // namespace

// Exactly 64 characters after trimming are read as hex. Anything else is read as Base64, where a
// 32-byte key is 44 characters.
lk::Expected<Key, std::string> parse_key(std::string_view value) {
    const std::string_view text = trim_space(value);
    Key key{};
    if (text.size() == 64) {
        if (!decode_hex(text, key)) return error(err::invalid_hex_key);
        return key;
    }
    // Canonical standard Base64 with padding; libsodium refuses stray trailing bits and bad padding.
    std::vector<uint8_t> decoded(text.size() / 4 * 3 + 3);
    size_t len = 0;
    const char* end = nullptr;
    if (sodium_base642bin(decoded.data(), decoded.size(), text.data(), text.size(), nullptr, &len, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size()) {
        return error(err::invalid_base64_key);
    }
    // Base64 that is valid but of another length, for example 16 bytes, fails with key_size.
    if (len != key.size()) return error(err::key_size);
    std::memcpy(key.data(), decoded.data(), key.size());
    // The temporary copy of the key is wiped once it has been moved into KEY.
    sodium_memzero(decoded.data(), decoded.size());
    return key;
}

lk::Expected<uint64_t, std::string> parse_awg_usize(std::string_view value) {
    const auto v = parse_decimal(trim_space(value), std::numeric_limits<uint64_t>::max());
    if (!v) return error(err::invalid_number);
    return *v;
}

lk::Expected<uint32_t, std::string> parse_awg_u32(std::string_view value) {
    const auto v = parse_decimal(trim_space(value), std::numeric_limits<uint32_t>::max());
    if (!v) return error(err::invalid_number);
    // parse_decimal has already capped the value at UINT32_MAX, so the cast cannot truncate.
    return static_cast<uint32_t>(*v);
}

// "a-b" gives a..b, and a single number "7" gives {7, 7}. The first '-' splits the text, so "-5"
// has an empty low part and fails as invalid_number, and "5-3" fails as invalid_range.
lk::Expected<HeaderRange, std::string> parse_header_range(std::string_view value) {
    const std::string_view text = trim_space(value);
    const size_t dash = text.find('-');
    const std::string_view lo = dash == std::string_view::npos ? text : text.substr(0, dash);
    const std::string_view hi = dash == std::string_view::npos ? text : text.substr(dash + 1);
    auto min = parse_awg_u32(lo);
    if (!min) return lk::unexpected(std::move(min).error());
    auto max = parse_awg_u32(hi);
    if (!max) return lk::unexpected(std::move(max).error());
    if (*max < *min) return error(err::invalid_range);
    return HeaderRange{*min, *max};
}

lk::Expected<std::optional<SpecialPacket>, std::string> parse_special_packet(std::string_view value) {
    SpecialPacket items;
    size_t pos = 0;
    while (true) {
        const size_t open = value.find('<', pos);
        if (open == std::string_view::npos) break;
        const size_t close = value.find('>', open + 1);
        if (close == std::string_view::npos) return error(err::invalid_ipacket);
        auto item = parse_item(value.substr(open + 1, close - open - 1));
        if (!item) return lk::unexpected(std::move(item).error());
        items.push_back(std::move(*item));
        pos = close + 1;
    }
    // Text outside '<' and '>' is ignored, and text with no items gives an empty optional (the
    // i-list is unset), not an error.
    if (items.empty()) return std::optional<SpecialPacket>{};
    return std::optional<SpecialPacket>{std::move(items)};
}

uint64_t special_packet_length(const SpecialPacket& packet) {
    uint64_t total = 0;
    for (const auto& item : packet) {
        uint64_t n = 0;
        switch (item.tag) {
            case ItemTag::bytes:
                n = item.bytes.size();
                break;
            case ItemTag::time:
                n = 4;
                break;
            case ItemTag::random:
            case ItemTag::random_letters:
            case ItemTag::random_digits:
            case ItemTag::zeros:
                n = item.count;
                break;
            case ItemTag::empty:
                n = 0;
                break;
        }
        // Counts can be as large as UINT64_MAX, so the sum saturates instead of wrapping. This
        // keeps the caller's "longer than max_datagram" test true for huge lists.
        total = n > std::numeric_limits<uint64_t>::max() - total ? std::numeric_limits<uint64_t>::max()
                                                                 : total + n;
    }
    return total;
}

std::optional<AllowedIp> parse_allowed_ip(std::string_view text) {
    const size_t slash = text.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    std::string_view digits = text.substr(slash + 1);
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    unsigned prefix = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), prefix);
    // The prefix is only bounded to 255 so it fits uint8_t, and is not checked against the
    // family's address width. A '+' sign is skipped as in parse_decimal.
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || prefix > 255)
        return std::nullopt;
    AllowedIp ip;
    ip.prefix = static_cast<uint8_t>(prefix);
    const std::string address(text.substr(0, slash));
    if (inet_pton(AF_INET, address.c_str(), ip.address.data()) == 1) {
        ip.family = AF_INET;
    } else if (inet_pton(AF_INET6, address.c_str(), ip.address.data()) == 1) {
        ip.family = AF_INET6;
    } else {
        return std::nullopt;
    }
    return ip;
}

lk::Expected<TunnelConfig, std::string> parse_config(std::string_view text) {
    TunnelConfig cfg;
    bool have_private = false, have_public = false, have_endpoint = false;
    while (!text.empty()) {
        const size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (nl == std::string_view::npos) {
            text = {};
        } else {
            text.remove_prefix(nl + 1);
            // A trailing '\r' is dropped only from lines ended by '\n', so CRLF text is read the
            // same as LF text.
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        }
        const size_t eq = line.find('=');
        // The key is matched as written, spaces included, so "private_key = x" has the key
        // "private_key " and is ignored as unknown.
        if (eq == std::string_view::npos) continue;
        auto applied =
            apply_key(line.substr(0, eq), line.substr(eq + 1), cfg, have_private, have_public, have_endpoint);
        if (!applied) return lk::unexpected(std::move(applied).error());
    }
    // Required keys are checked in this order, so the first one missing is the one reported.
    if (!have_private) return error(err::missing_private_key);
    if (!have_public) return error(err::missing_public_key);
    if (!have_endpoint) return error(err::missing_endpoint);
    return cfg;
}

}  // namespace lkwg
