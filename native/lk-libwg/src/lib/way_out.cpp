#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "base/luid.h"
#include "lkwg/tunnel.h"

namespace lkwg {
namespace {

std::string failure(const char* what, int err) {
    return std::string(what) + ": " + std::strerror(err) + " (os error " + std::to_string(err) + ")";
}

// SO_BINDTODEVICE rather than IP_UNICAST_IF: it also holds for a connected socket's cached route,
// and the kernel then never picks a route through another interface, the tunnel's included.
std::optional<std::string> tie_to(int fd, uint64_t interface_luid) {
    char name[IF_NAMESIZE] = {};
    if (if_indextoname(platform::ifindex_from_luid(interface_luid), name) == nullptr)
        return failure("interface", errno);
    if (setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name, static_cast<socklen_t>(std::strlen(name) + 1)) != 0)
        return failure("bind to interface", errno);
    return std::nullopt;
}

}  // namespace

std::optional<std::string> bind_way_out(TunnelHandle& handle, uint64_t interface_luid) {
    if (!handle.socket) return std::string("the tunnel has no socket");
    return tie_to(handle.socket.get(), interface_luid);
}

std::optional<std::string> reconnect_way_out(TunnelHandle& handle, uint64_t interface_luid) {
    if (!handle.socket) return std::string("the tunnel has no socket");
    const int fd = handle.socket.get();
    sockaddr_in local{};
    socklen_t len = sizeof local;
    const bool had_port =
        getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 && local.sin_port != 0;
    // Dissolving the association forgets the source address (and the interface tie, and the port,
    // which was never pinned): the next connect chooses them again.
    sockaddr none{};
    none.sa_family = AF_UNSPEC;
    (void)connect(fd, &none, sizeof none);
    if (had_port) {
        // The same port, so that the peer and any NAT see one flow move; taken meanwhile: a new one.
        local.sin_addr.s_addr = htonl(INADDR_ANY);
        (void)bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local);
    }
    if (auto tied = tie_to(fd, interface_luid)) return tied;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&handle.endpoint.addr), handle.endpoint.len) != 0)
        return failure("connect", errno);
    return std::nullopt;
}

std::optional<uint32_t> tunnel_source_address(const TunnelHandle& handle) {
    if (!handle.socket) return std::nullopt;
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    if (getpeername(handle.socket.get(), reinterpret_cast<sockaddr*>(&peer), &len) != 0) return std::nullopt;
    sockaddr_in local{};
    len = sizeof local;
    if (getsockname(handle.socket.get(), reinterpret_cast<sockaddr*>(&local), &len) != 0 ||
        local.sin_family != AF_INET)
        return std::nullopt;
    return ntohl(local.sin_addr.s_addr);
}

}  // namespace lkwg
