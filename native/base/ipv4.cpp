#include "base/ipv4.h"

#include <arpa/inet.h>

namespace platform {

std::optional<Ipv4> parse_ipv4(std::string_view text) {
    // inet_pton reads up to a NUL: a text with one inside is not an address.
    if (text.size() > 15 || text.find('\0') != std::string_view::npos) return std::nullopt;
    const std::string s(text);
    in_addr a{};
    // glibc's inet_pton takes exactly four dotted parts and refuses leading zeros.
    if (inet_pton(AF_INET, s.c_str(), &a) != 1) return std::nullopt;
    return Ipv4{ntohl(a.s_addr)};
}

std::string ipv4_text(Ipv4 address) {
    in_addr a{htonl(address.value)};
    char buf[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &a, buf, sizeof buf);
    return buf;
}

}  // namespace platform
