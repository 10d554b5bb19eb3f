#include "base/ip_address.h"

#include <arpa/inet.h>

namespace platform {

std::optional<Ipv6Bytes> parse_ipv6(std::string_view text) {
    // inet_pton reads up to a NUL; the longest text form is 45 characters.
    if (text.empty() || text.size() > 45 || text.find('\0') != std::string_view::npos) return std::nullopt;
    const std::string s(text);
    Ipv6Bytes out{};
    if (inet_pton(AF_INET6, s.c_str(), out.data()) != 1) return std::nullopt;
    return out;
}

std::string ipv6_text(const Ipv6Bytes& address) {
    char buf[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, address.data(), buf, sizeof buf);
    return buf;
}

}  // namespace platform
