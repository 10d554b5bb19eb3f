#pragma once
// An ICMPv6 message sent as neighbour discovery sends it, from the calling thread's network
// namespace: for tests of what the firewall lets out of which link.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "lk/unique_fd.h"

namespace test_support {

// Sends an ICMPv6 message of TYPE (with a target address, as solicitations carry one) out of link
// IFNAME to ADDRESS, with HOPS as its hop limit: 0 when the send went through, else its errno.
inline int send_icmpv6(uint8_t type, const std::string& ifname, const std::string& address, int hops) {
    lk::UniqueFd s(::socket(AF_INET6, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMPV6));
    if (!s) return errno;
    const unsigned index = if_nametoindex(ifname.c_str());
    (void)::setsockopt(s.get(), IPPROTO_IPV6, IPV6_UNICAST_HOPS, &hops, sizeof hops);
    (void)::setsockopt(s.get(), IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &hops, sizeof hops);
    (void)::setsockopt(s.get(), IPPROTO_IPV6, IPV6_MULTICAST_IF, &index, sizeof index);
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    to.sin6_scope_id = index;
    if (inet_pton(AF_INET6, address.c_str(), &to.sin6_addr) != 1) return EINVAL;
    uint8_t message[24] = {type};  // the kernel fills in the checksum
    std::memcpy(message + 8, &to.sin6_addr, sizeof to.sin6_addr);
    if (::sendto(s.get(), message, sizeof message, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0)
        return errno;
    return 0;
}

}  // namespace test_support
