// The service's checks of a PeerConfig and the address rules they use.
#include <sodium.h>

#include <optional>
#include <string>
#include <vector>

#include "base/ip_address.h"
#include "errors/error_texts.h"
#include "ipc/peer_config.h"

using errors::Known;

namespace ipc {

namespace {

bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// Decimal digits (leading zeros allowed) whose value is at most `max`.
bool digits_up_to(std::string_view s, unsigned long max, unsigned long& value) {
    // Checking after every digit stops before the value can overflow: "65536" fails at its fifth
    // digit, while "0080" gives 80.
    if (!all_digits(s)) return false;
    value = 0;
    for (char c : s) {
        value = value * 10 + static_cast<unsigned long>(c - '0');
        if (value > max) return false;
    }
    return true;
}

bool is_dns_label(std::string_view label) {
    // A label is 1 to 63 letters, digits or hyphens, and does not start or end with a hyphen.
    if (label.empty() || label.size() > 63) return false;
    if (label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
        const bool ok =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
        if (!ok) return false;
    }
    return true;
}

bool is_host_name(std::string_view host) {
    if (host.empty() || host.size() > 253) return false;
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = host.find('.', start);
        if (!is_dns_label(host.substr(start, dot == std::string_view::npos ? dot : dot - start)))
            return false;
        if (dot == std::string_view::npos) return true;
        start = dot + 1;
    }
}

// The host form's port: 1..65535.
bool is_host_port(std::string_view port) {
    const auto value = endpoint_port(port);
    // Unlike the literal form, the host form refuses port 0 and accepts a leading '+'.
    return value && *value != 0;
}

enum class KeyCheck { ok, not_base64, wrong_length };

KeyCheck check_public_key(const std::string& text) {
    // One byte more than the text is enough room, since base64 decodes to fewer bytes than it has
    // characters.
    std::vector<unsigned char> bytes(text.size() + 1);
    std::size_t length = 0;
    // The original alphabet with padding; no characters ignored; the whole text must decode.
    if (sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), nullptr, &length, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0) {
        return KeyCheck::not_base64;
    }
    // A 32-byte key takes 44 characters ending in one '='.
    return length == 32 ? KeyCheck::ok : KeyCheck::wrong_length;
}

}  // namespace

bool is_ipv4_address(std::string_view text) {
    return platform::parse_ipv4(text).has_value();
}

bool is_ipv6_address(std::string_view text) {
    return platform::parse_ipv6(text).has_value();
}

std::optional<uint16_t> endpoint_port(std::string_view text) {
    // "+80" and "080" both give 80. An empty text or a lone "+" fails in all_digits.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    unsigned long value = 0;
    if (!digits_up_to(text, 65535, value)) return std::nullopt;
    return static_cast<uint16_t>(value);
}

bool is_socket_address_literal(std::string_view text) {
    // Split at the last colon, so "[::1]:80" gives host "[::1]" and port "80". The port here takes
    // no sign.
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return false;
    std::string_view host = text.substr(0, colon);
    unsigned long port = 0;
    if (!digits_up_to(text.substr(colon + 1), 65535, port)) return false;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        return is_ipv6_address(host.substr(1, host.size() - 2));
    }
    return is_ipv4_address(host);
}

bool check_cidr(std::string_view text) {
    const std::size_t slash = text.find('/');
    // True means invalid, so a text with no slash fails.
    if (slash == std::string_view::npos) return true;
    const std::string_view address = text.substr(0, slash);
    std::string_view prefix = text.substr(slash + 1);
    const bool v4 = is_ipv4_address(address);
    if (!v4 && !is_ipv6_address(address)) return true;
    if (!prefix.empty() && prefix.front() == '+') prefix.remove_prefix(1);
    unsigned long bits = 0;
    if (!digits_up_to(prefix, 255, bits)) return true;
    return bits > (v4 ? 32u : 128u);
}

Result<void> validate_peer_config(const PeerConfig& c) {
    // The checks run in a fixed order and the first failure decides the error, so a config with
    // several faults reports the earliest.
    if (check_cidr(c.tunnel_ip)) return fail(errors::known(Known::invalid_tunnel_ip));

    // An empty list fails, and each server must be a bare address with no prefix or port.
    bool dns_ok = !c.dns.empty();
    for (const auto& server : c.dns) dns_ok = dns_ok && (is_ipv4_address(server) || is_ipv6_address(server));
    if (!dns_ok) return fail(errors::known(Known::invalid_dns_list));

    if (!is_socket_address_literal(c.endpoint)) {
        // Not a literal, so it must be host:port. With no colon at all, the error says the port is
        // missing. "h.x:0" or a bad host name gives the bad-port error. An unbracketed IPv6 such
        // as "::1:80" lands here and fails as a host name.
        const std::size_t colon = c.endpoint.rfind(':');
        if (colon == std::string::npos) {
            return fail(errors::known(Known::invalid_endpoint_no_port));
        }
        const std::string_view endpoint = c.endpoint;
        if (!is_host_port(endpoint.substr(colon + 1)) || !is_host_name(endpoint.substr(0, colon))) {
            return fail(errors::known(Known::invalid_endpoint_bad_port));
        }
    }

    switch (check_public_key(c.server_public_key)) {
        case KeyCheck::not_base64:
            return fail(errors::known(Known::invalid_public_key_text));
        case KeyCheck::wrong_length:
            return fail(errors::known(Known::invalid_public_key_length));
        case KeyCheck::ok:
            break;
    }

    bool full_tunnel = false;
    for (const auto& entry : c.allowed_ips) full_tunnel = full_tunnel || entry == "0.0.0.0/0";
    if (!full_tunnel) {
        return fail(errors::known(Known::missing_full_tunnel_ipv4));
    }
    for (const auto& entry : c.allowed_ips) {
        if (check_cidr(entry)) return fail(errors::known(Known::invalid_allowed_ips));
    }

    // Both bounds are inclusive, so 576 and 1500 pass.
    if (c.mtu < 576 || c.mtu > 1500) return fail(errors::known(Known::invalid_mtu));
    return Ok{};
}

}  // namespace ipc
