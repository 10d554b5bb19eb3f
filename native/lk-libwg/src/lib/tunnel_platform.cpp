#include "tunnel_platform.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sodium.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <algorithm>
#include <cstring>

#include "lk/unique_fd.h"
#include "platform/luid.h"

namespace lkwg {

void sodium_memzero_key(Key& key) { sodium_memzero(key.data(), key.size()); }

// The address as a /32 without gateway, in the caller's network namespace.
std::optional<std::string> assign_tunnel_address(uint64_t luid, std::string_view ipv4) {
    auto failed = [](const char* what, int err) {
        return std::optional<std::string>(std::string("Failed to set the adapter address: ") + what + ": " +
                                          std::strerror(err));
    };
    in_addr addr{};
    if (inet_pton(AF_INET, std::string(ipv4).c_str(), &addr) != 1) return failed("invalid address", EINVAL);
    char name[IF_NAMESIZE] = {};
    if (if_indextoname(platform::ifindex_from_luid(luid), name) == nullptr) return failed("no such adapter", errno);
    lk::UniqueFd s(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!s) return failed("socket", errno);
    ifreq ifr{};
    std::memcpy(ifr.ifr_name, name, std::min<size_t>(std::strlen(name), IFNAMSIZ - 1));
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr = addr;
    std::memcpy(&ifr.ifr_addr, &sin, sizeof sin);
    if (ioctl(s.get(), SIOCSIFADDR, &ifr) != 0) return failed("address", errno);
    sin.sin_addr.s_addr = INADDR_NONE;  // 255.255.255.255
    std::memcpy(&ifr.ifr_netmask, &sin, sizeof sin);
    if (ioctl(s.get(), SIOCSIFNETMASK, &ifr) != 0) return failed("netmask", errno);
    return std::nullopt;
}

TunnelSeams default_seams() {
    TunnelSeams seams;
    seams.set_address = assign_tunnel_address;
    seams.make_engine = make_wg_engine;
    return seams;
}

}  // namespace lkwg
