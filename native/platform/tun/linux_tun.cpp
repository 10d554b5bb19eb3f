// The real adapter library: a Linux TUN device (IFF_TUN | IFF_NO_PI) behind the adapter calls.
// Where the kernel allows, the device also carries a virtio-net header (IFF_VNET_HDR) with TCP
// segmentation and checksum offloads: TCP leaves the host as large packets, which this library
// cuts back into link-size packets in its ring (see offload.h). The caller sees IP packets either way.
#include <errno.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <vector>

#include "base/luid.h"
#include "lk/unique_fd.h"
#include "offload.h"
#include "platform/lktun.h"
#include "slot_pool.h"

struct LkTunAdapter {
    lk::UniqueFd fd;
    std::string name;
    std::string tunnel_type;
    uint32_t ifindex = 0;
    bool vnet = false;  // packets carry a virtio-net header; TCP may come as large packets
};

struct LkTunSession {
    LkTunAdapter* adapter;
    platform::tun::Mapping memory;
    platform::tun::SlotPool receive;
    platform::tun::SlotPool send;
    // With offloads: a large TCP packet being cut up, held in a receive slot until its last
    // segment is out; `staged` is signalled meanwhile, and the read-wait event is an epoll set
    // of the device and `staged`, so it polls readable while either has a packet.
    platform::tun::TcpSegmenter segmenter;
    // The way in: batches of packets merged where they can be, and their spans.
    platform::tun::TcpCoalescer coalescer;
    std::vector<std::span<uint8_t>> batch;
    std::vector<iovec> write_parts;
    uint8_t* staged_slot = nullptr;
    lk::UniqueFd staged;
    lk::UniqueFd wait;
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

// TCP segmentation (IPv4, IPv6) and checksums left to us; UDP is never handed over in pieces.
constexpr unsigned offloads = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6;

// Attaches to the TUN device NAME, creating it when it does not exist yet.
LkTunAdapter* attach(const char* name, const char* tunnel_type) {
    lk::UniqueFd fd(open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return nullptr;
    ifreq ifr{};
    std::memcpy(ifr.ifr_name, name, std::min<size_t>(std::strlen(name), IFNAMSIZ - 1));
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_VNET_HDR;
    bool vnet = ioctl(fd.get(), TUNSETIFF, &ifr) == 0;
    if (!vnet) {
        ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
        if (ioctl(fd.get(), TUNSETIFF, &ifr) != 0) return nullptr;
    }
    const int header = sizeof(platform::tun::VnetHeader);
    if (vnet && ioctl(fd.get(), TUNSETVNETHDRSZ, &header) != 0) return nullptr;
    // Without the offloads the header stays (all zeros) and every packet comes whole.
    if (vnet && ioctl(fd.get(), TUNSETOFFLOAD, static_cast<unsigned long>(offloads)) != 0)
        (void)ioctl(fd.get(), TUNSETOFFLOAD, 0ul);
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
    a->vnet = vnet;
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

// The read-wait event of a session with offloads: the device and the staged-segments signal.
bool make_wait_set(LkTunSession& s) {
    s.staged.reset(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    s.wait.reset(epoll_create1(EPOLL_CLOEXEC));
    if (!s.staged || !s.wait) return false;
    epoll_event device{};
    device.events = EPOLLIN;
    device.data.fd = s.adapter->fd.get();
    epoll_event staged{};
    staged.events = EPOLLIN;
    staged.data.fd = s.staged.get();
    return epoll_ctl(s.wait.get(), EPOLL_CTL_ADD, s.adapter->fd.get(), &device) == 0 &&
           epoll_ctl(s.wait.get(), EPOLL_CTL_ADD, s.staged.get(), &staged) == 0;
}

void set_staged(LkTunSession& s, uint8_t* slot) {
    s.staged_slot = slot;
    if (slot != nullptr) {
        const uint64_t one = 1;
        (void)!write(s.staged.get(), &one, sizeof one);
    } else {
        uint64_t count;
        (void)!read(s.staged.get(), &count, sizeof count);
    }
}

// The next segment of the large packet being cut up, written to OUT; the packet's slot goes back
// with its last segment. One larger than a packet may be is dropped (0).
size_t next_segment(LkTunSession& s, std::span<uint8_t> out) {
    const size_t size = s.segmenter.next(out.first(std::min<size_t>(out.size(), LKTUN_MAX_IP_PACKET_SIZE)));
    if (!s.segmenter.pending()) {
        s.receive.give_back(s.staged_slot);
        set_staged(s, nullptr);
    }
    return size;
}

enum class Read { whole, staged, dropped, none };

// Reads one packet from a device whose packets carry a virtio-net header into the receive slot
// SLOT: a whole packet (its checksum finished if the kernel left it; its size in SIZE), or a large
// TCP packet now staged in SLOT to be cut up by the next calls, or one dropped (SLOT is free
// again), or none (errno says why).
Read read_with_header(LkTunSession& s, uint8_t* slot, size_t& size) {
    platform::tun::VnetHeader h{};
    iovec parts[2] = {{&h, sizeof h}, {slot, s.receive.slot_size()}};
    const ssize_t n = readv(s.adapter->fd.get(), parts, 2);
    if (n <= 0) {
        if (n == 0) errno = EAGAIN;
        return Read::none;
    }
    const size_t got = static_cast<size_t>(n) < sizeof h ? 0 : static_cast<size_t>(n) - sizeof h;
    const std::span<uint8_t> packet(slot, got);
    if (h.gso_type != platform::tun::vnet_gso_none) {
        // One that cannot be cut is dropped.
        if (!s.segmenter.start(h, packet) || s.segmenter.max_segment() > s.receive.slot_size())
            return Read::dropped;
        set_staged(s, slot);
        return Read::staged;
    }
    if ((h.flags & platform::tun::vnet_needs_checksum) != 0 && !platform::tun::finish_checksum(packet, h))
        return Read::dropped;
    size = got;
    return got == 0 || got > LKTUN_MAX_IP_PACKET_SIZE ? Read::dropped : Read::whole;
}

// One IP packet from a device whose packets carry a virtio-net header, in a receive slot.
uint8_t* receive_with_header(LkTunSession& s, uint32_t* packet_size) {
    for (;;) {
        uint8_t* slot = s.receive.take(0);
        if (slot == nullptr) {
            errno = ENOBUFS;
            return nullptr;
        }
        size_t size = 0;
        Read r = Read::dropped;
        if (s.staged_slot == nullptr) {
            r = read_with_header(s, slot, size);
        } else if (size = next_segment(s, {slot, s.receive.slot_size()}); size > 0) {
            r = Read::whole;
        }
        if (r == Read::staged) continue;  // the slot holds it until its last segment
        if (r != Read::whole) {
            const int err = errno;
            s.receive.give_back(slot);
            if (r == Read::none) {
                errno = err;
                return nullptr;
            }
            continue;
        }
        s.receive.set_size(slot, static_cast<uint32_t>(size));
        *packet_size = static_cast<uint32_t>(size);
        return slot;
    }
}

// The same packet written to the caller's OUT instead: a segment is cut straight into it, a
// whole packet is read through a slot and copied.
size_t receive_with_header_into(LkTunSession& s, std::span<uint8_t> out) {
    for (;;) {
        if (s.staged_slot != nullptr) {
            if (const size_t size = next_segment(s, out); size > 0) return size;
            continue;
        }
        uint8_t* slot = s.receive.take(0);
        if (slot == nullptr) {
            errno = ENOBUFS;
            return 0;
        }
        size_t size = 0;
        const Read r = read_with_header(s, slot, size);
        if (r == Read::staged) continue;
        if (r == Read::whole) std::memcpy(out.data(), slot, size);
        const int err = errno;
        s.receive.give_back(slot);
        if (r == Read::whole) return size;
        if (r == Read::none) {
            errno = err;
            return 0;
        }
    }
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
    std::unique_ptr<LkTunSession> s(new (std::nothrow) LkTunSession(adapter, capacity));
    if (s == nullptr || !s->memory.ok()) {
        errno = ENOMEM;
        return nullptr;
    }
    if (adapter->vnet && !make_wait_set(*s)) return nullptr;
    return s.release();
}

__attribute__((visibility("default"))) void LkTunEndSession(LkTunSession* session) {
    delete session;
}

__attribute__((visibility("default"))) int LkTunGetReadWaitEvent(LkTunSession* session) {
    // The device descriptor itself polls readable exactly while a packet waits; with offloads
    // the wait set adds the segments still to come of a large packet.
    if (session == nullptr) return -1;
    return session->wait ? session->wait.get() : session->adapter->fd.get();
}

__attribute__((visibility("default"))) uint8_t* LkTunReceivePacket(LkTunSession* session,
                                                                   uint32_t* packet_size) {
    if (session == nullptr || packet_size == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    if (session->adapter->vnet) return receive_with_header(*session, packet_size);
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

__attribute__((visibility("default"))) uint32_t LkTunReceivePacketInto(LkTunSession* session, uint8_t* out,
                                                                       uint32_t room) {
    if (session == nullptr || out == nullptr || room < LKTUN_MAX_IP_PACKET_SIZE) {
        errno = EINVAL;
        return 0;
    }
    if (session->adapter->vnet) return static_cast<uint32_t>(receive_with_header_into(*session, {out, room}));
    const ssize_t n = read(session->adapter->fd.get(), out, LKTUN_MAX_IP_PACKET_SIZE);
    if (n <= 0) {
        if (n == 0) errno = EAGAIN;
        return 0;
    }
    return static_cast<uint32_t>(n);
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
    if (session->adapter->vnet) {
        platform::tun::VnetHeader none{};  // a whole packet with its checksums done
        iovec parts[2] = {{&none, sizeof none},
                          {const_cast<uint8_t*>(packet), session->send.size_of(packet)}};
        (void)!writev(session->adapter->fd.get(), parts, 2);
    } else {
        (void)!write(session->adapter->fd.get(), packet, session->send.size_of(packet));
    }
    session->send.give_back(packet);
}

__attribute__((visibility("default"))) uint32_t LkTunSendPackets(LkTunSession* session, LkTunPacket* packets,
                                                                 uint32_t count) {
    if (session == nullptr || (packets == nullptr && count > 0)) {
        errno = EINVAL;
        return 0;
    }
    const int fd = session->adapter->fd.get();
    uint32_t written = 0;
    if (!session->adapter->vnet) {
        for (uint32_t i = 0; i < count; ++i) {
            if (packets[i].size > 0 && write(fd, packets[i].data, packets[i].size) > 0)
                ++written;
            else
                packets[i].size = 0;
        }
        return written;
    }
    auto& batch = session->batch;
    batch.clear();
    for (uint32_t i = 0; i < count; ++i) {
        if (packets[i].size <= LKTUN_MAX_IP_PACKET_SIZE)
            batch.emplace_back(packets[i].data, packets[i].size);
        else
            packets[i].size = 0;
    }
    auto& c = session->coalescer;
    c.plan(batch);
    auto& parts = session->write_parts;
    for (const auto& w : c.writes()) {
        parts.clear();
        parts.push_back(iovec{const_cast<platform::tun::VnetHeader*>(&w.header), sizeof w.header});
        const auto pieces = c.pieces().subspan(w.first_piece, w.pieces);
        parts.insert(parts.end(), pieces.begin(), pieces.end());
        if (writev(fd, parts.data(), static_cast<int>(parts.size())) > 0) {
            written += static_cast<uint32_t>(w.packets);
            continue;
        }
        // A write the device refuses loses its packets, as on a full ring: each piece lies in one.
        for (const iovec& piece : pieces) {
            const auto* at = static_cast<const uint8_t*>(piece.iov_base);
            for (uint32_t i = 0; i < count; ++i) {
                if (at >= packets[i].data && at < packets[i].data + packets[i].size) packets[i].size = 0;
            }
        }
    }
    return written;
}

}  // extern "C"
