// The real adapter library: a Linux TUN device (IFF_TUN | IFF_NO_PI) behind the adapter calls.
#include <errno.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "lk/unique_fd.h"
#include "platform/lktun.h"
#include "platform/luid.h"
#include "slot_pool.h"

struct LkTunAdapter {
    lk::UniqueFd fd;
    std::string name;
    std::string tunnel_type;
    uint32_t ifindex = 0;
};

struct LkTunSession {
    LkTunAdapter* adapter;
    platform::tun::Mapping memory;
    platform::tun::SlotPool receive;
    platform::tun::SlotPool send;
    LkTunSession(LkTunAdapter* a, uint32_t capacity)
        : adapter(a),
          memory(capacity),
          receive(memory.data(), platform::tun::slot_bytes, capacity / platform::tun::slot_bytes / 2),
          send(memory.data() + capacity / 2, platform::tun::slot_bytes,
               capacity / platform::tun::slot_bytes / 2) {}
};

namespace {

bool valid_name(const char* name) {
    return name != nullptr && name[0] != '\0' && std::strlen(name) < IFNAMSIZ;
}

// Attaches to the TUN device NAME, creating it when it does not exist yet.
LkTunAdapter* attach(const char* name, const char* tunnel_type) {
    lk::UniqueFd fd(open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return nullptr;
    ifreq ifr{};
    std::memcpy(ifr.ifr_name, name, std::min<size_t>(std::strlen(name), IFNAMSIZ - 1));
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    if (ioctl(fd.get(), TUNSETIFF, &ifr) != 0) return nullptr;
    const unsigned index = if_nametoindex(ifr.ifr_name);
    if (index == 0) return nullptr;
    auto* a = new (std::nothrow) LkTunAdapter;
    if (a == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    a->fd = std::move(fd);
    a->name = ifr.ifr_name;
    a->tunnel_type = tunnel_type != nullptr ? tunnel_type : "";
    a->ifindex = index;
    return a;
}

bool set_link_up(const std::string& name) {
    lk::UniqueFd s(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!s) return false;
    ifreq ifr{};
    std::memcpy(ifr.ifr_name, name.c_str(), std::min<size_t>(std::strlen(name.c_str()), IFNAMSIZ - 1));
    if (ioctl(s.get(), SIOCGIFFLAGS, &ifr) != 0) return false;
    if (ifr.ifr_flags & IFF_UP) return true;
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    return ioctl(s.get(), SIOCSIFFLAGS, &ifr) == 0;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) LkTunAdapter* LkTunOpenAdapter(const char* name) {
    if (!valid_name(name)) {
        errno = EINVAL;
        return nullptr;
    }
    // Only an existing device is opened; TUNSETIFF alone would create one.
    if (if_nametoindex(name) == 0) {
        errno = ENOENT;
        return nullptr;
    }
    return attach(name, nullptr);
}

__attribute__((visibility("default"))) LkTunAdapter* LkTunCreateAdapter(const char* name,
                                                                        const char* tunnel_type,
                                                                        const uint8_t* /*requested_guid*/) {
    if (!valid_name(name)) {
        errno = EINVAL;
        return nullptr;
    }
    if (if_nametoindex(name) != 0) {
        errno = EEXIST;
        return nullptr;
    }
    // Not made persistent: the device ends with its last descriptor, as a created adapter ends
    // when it is closed.
    return attach(name, tunnel_type);
}

__attribute__((visibility("default"))) void LkTunCloseAdapter(LkTunAdapter* adapter) {
    delete adapter;
}

__attribute__((visibility("default"))) void LkTunGetAdapterLuid(LkTunAdapter* adapter, uint64_t* luid) {
    if (adapter == nullptr || luid == nullptr) return;
    *luid = platform::luid_from_ifindex(adapter->ifindex, platform::if_type_tunnel);
}

__attribute__((visibility("default"))) LkTunSession* LkTunStartSession(LkTunAdapter* adapter,
                                                                       uint32_t capacity) {
    if (adapter == nullptr ||
        !platform::tun::valid_capacity(capacity, LKTUN_MIN_RING_CAPACITY, LKTUN_MAX_RING_CAPACITY)) {
        errno = EINVAL;
        return nullptr;
    }
    if (!set_link_up(adapter->name)) return nullptr;
    auto* s = new (std::nothrow) LkTunSession(adapter, capacity);
    if (s == nullptr || !s->memory.ok()) {
        delete s;
        errno = ENOMEM;
        return nullptr;
    }
    return s;
}

__attribute__((visibility("default"))) void LkTunEndSession(LkTunSession* session) {
    delete session;
}

__attribute__((visibility("default"))) int LkTunGetReadWaitEvent(LkTunSession* session) {
    // The device descriptor itself polls readable exactly while a packet waits.
    return session != nullptr ? session->adapter->fd.get() : -1;
}

__attribute__((visibility("default"))) uint8_t* LkTunReceivePacket(LkTunSession* session,
                                                                   uint32_t* packet_size) {
    if (session == nullptr || packet_size == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    uint8_t* slot = session->receive.take(0);
    if (slot == nullptr) {
        errno = ENOBUFS;
        return nullptr;
    }
    const ssize_t n = read(session->adapter->fd.get(), slot, LKTUN_MAX_IP_PACKET_SIZE);
    if (n <= 0) {
        const int err = n == 0 ? EAGAIN : errno;
        session->receive.give_back(slot);
        errno = err;
        return nullptr;
    }
    session->receive.set_size(slot, static_cast<uint32_t>(n));
    *packet_size = static_cast<uint32_t>(n);
    return slot;
}

__attribute__((visibility("default"))) void LkTunReleaseReceivePacket(LkTunSession* session,
                                                                      const uint8_t* packet) {
    if (session != nullptr) session->receive.give_back(packet);
}

__attribute__((visibility("default"))) uint8_t* LkTunAllocateSendPacket(LkTunSession* session,
                                                                        uint32_t packet_size) {
    if (session == nullptr || packet_size == 0 || packet_size > LKTUN_MAX_IP_PACKET_SIZE) {
        errno = EINVAL;
        return nullptr;
    }
    uint8_t* slot = session->send.take(packet_size);
    if (slot == nullptr) errno = ENOBUFS;
    return slot;
}

__attribute__((visibility("default"))) void LkTunSendPacket(LkTunSession* session, const uint8_t* packet) {
    if (session == nullptr || !session->send.holds(packet)) return;
    // A packet the device refuses is lost, as on a full ring.
    (void)!write(session->adapter->fd.get(), packet, session->send.size_of(packet));
    session->send.give_back(packet);
}

}  // extern "C"
