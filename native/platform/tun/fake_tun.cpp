// The fake adapter library: the adapter calls over in-memory state, with call counts, planned
// failures and packet injection for tests.
#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/luid.h"
#include "platform/lktun.h"
#include "platform/lktun_fake.h"

// The handle given to callers copies the adapter's name and ifindex and is allocated per open, so
// two opens of one adapter give two distinct handles.
struct LkTunAdapter {
    std::string name;
    uint32_t ifindex = 0;
};

// A session holds only its adapter handle. The packet queues live in the shared State, so every
// session sees the same inbound and sent packets.
struct LkTunSession {
    LkTunAdapter* adapter = nullptr;
};

namespace {

using Packet = std::vector<uint8_t>;

// tunnel_type is nullopt for adapters added through LkTunFakeAddAdapter and set for adapters made
// by LkTunCreateAdapter.
struct FakeAdapter {
    uint32_t ifindex = 0;
    std::optional<std::string> tunnel_type;
};

// Readable exactly while its condition holds.
struct LevelEvent {
    // A non-blocking eventfd. Raising it writes 1, which makes it readable, and lowering it reads,
    // which resets the counter to zero. raised keeps the writes to one, so a single read always
    // clears it.
    int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    bool raised = false;
    void set(bool on) {
        if (on == raised) return;
        uint64_t v = 1;
        if (on) {
            (void)!write(fd, &v, sizeof v);
        } else {
            (void)!read(fd, &v, sizeof v);
        }
        raised = on;
    }
};

// All fake state lives in one process-wide object behind mutex. Every exported call locks it
// except LkTunFakeFaults and LkTunFakeSentEvent.
struct State {
    std::mutex mutex;
    std::map<std::string, FakeAdapter> adapters;
    // Each created or added adapter takes the next ifindex from 1000 upward; LkTunFakeReset does
    // not rewind it.
    uint32_t next_ifindex = 1000;
    // Indexed by the call ids and by counter ids such as LKTUN_FAKE_OPEN_ADAPTERS, whose counts
    // fall as well as rise.
    std::array<uint64_t, 16> counts{};
    LkTunFakeFaultPlan faults;
    // live() checks handles against this list, so an ended or unknown session pointer is counted
    // as stray and never dereferenced.
    std::vector<LkTunSession*> live_sessions;
    std::deque<Packet> inbound;
    // Lists, so a data() pointer already handed out stays valid while other packets are added or
    // removed.
    std::list<Packet> held;       // received, not yet released
    std::list<Packet> allocated;  // allocated, not yet sent
    std::deque<Packet> sent;
    // Caps how many allocated packets may wait unsent; past it, allocation fails with ENOBUFS.
    uint32_t send_slots = 64;
    LevelEvent read_wait;
    LevelEvent sent_event;
};

State& state() {
    static State s;
    return s;
}

// Counts the call; true when a planned failure hits it (errno set).
bool planned_failure(State& s, int call) {
    // Counted before the fault check, so a call that is made to fail still appears in its count.
    ++s.counts[call];
    if (auto code = s.faults.next(static_cast<LkTunFakeCall>(call))) {
        errno = static_cast<int>(code);
        return true;
    }
    return false;
}

bool live(State& s, LkTunSession* session) {
    for (auto* l : s.live_sessions) {
        if (l == session) return true;
    }
    // Any session not in the list, null included, is counted as a stray call.
    ++s.counts[LKTUN_FAKE_STRAY_CALLS];
    return false;
}

LkTunAdapter* new_adapter(State& s, const std::string& name) {
    ++s.counts[LKTUN_FAKE_OPEN_ADAPTERS];
    // operator[] here reads an entry the caller has just checked or inserted.
    return new LkTunAdapter{name, s.adapters[name].ifindex};
}

}  // namespace

#define LKTUN_EXPORT __attribute__((visibility("default")))

extern "C" {

LKTUN_EXPORT LkTunAdapter* LkTunOpenAdapter(const char* name) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    if (planned_failure(s, LKTUN_FAKE_OPEN)) return nullptr;
    // Only names already in the registry open; a null or unknown name fails with ENOENT.
    if (name == nullptr || s.adapters.count(name) == 0) {
        errno = ENOENT;
        return nullptr;
    }
    return new_adapter(s, name);
}

LKTUN_EXPORT LkTunAdapter* LkTunCreateAdapter(const char* name, const char* tunnel_type, const uint8_t*) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    if (planned_failure(s, LKTUN_FAKE_CREATE)) return nullptr;
    if (name == nullptr || name[0] == '\0') {
        errno = EINVAL;
        return nullptr;
    }
    if (s.adapters.count(name) != 0) {
        errno = EEXIST;
        return nullptr;
    }
    // A null tunnel type is stored as an empty string, so LkTunFakeTunnelType then gives that
    // string rather than null.
    s.adapters[name] = FakeAdapter{s.next_ifindex++, std::string(tunnel_type != nullptr ? tunnel_type : "")};
    return new_adapter(s, name);
}

LKTUN_EXPORT void LkTunCloseAdapter(LkTunAdapter* adapter) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    ++s.counts[LKTUN_FAKE_CLOSE];
    // The close is counted even for null, and only a real handle lowers the open count. The
    // registry entry stays, so the adapter can be opened again.
    if (adapter == nullptr) return;
    --s.counts[LKTUN_FAKE_OPEN_ADAPTERS];
    delete adapter;
}

LKTUN_EXPORT void LkTunGetAdapterLuid(LkTunAdapter* adapter, uint64_t* luid) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    ++s.counts[LKTUN_FAKE_LUID];
    if (adapter != nullptr && luid != nullptr) {
        *luid = platform::luid_from_ifindex(adapter->ifindex, platform::if_type_tunnel);
    }
}

LKTUN_EXPORT LkTunSession* LkTunStartSession(LkTunAdapter* adapter, uint32_t capacity) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    if (planned_failure(s, LKTUN_FAKE_START)) return nullptr;
    // The capacity must be a power of two within the ring limits; for example 0x30000 fails
    // because 0x30000 & 0x2FFFF is nonzero.
    if (adapter == nullptr || capacity < LKTUN_MIN_RING_CAPACITY || capacity > LKTUN_MAX_RING_CAPACITY ||
        (capacity & (capacity - 1)) != 0) {
        errno = EINVAL;
        return nullptr;
    }
    auto* session = new LkTunSession{adapter};
    s.live_sessions.push_back(session);
    ++s.counts[LKTUN_FAKE_OPEN_SESSIONS];
    return session;
}

LKTUN_EXPORT void LkTunEndSession(LkTunSession* session) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    ++s.counts[LKTUN_FAKE_END];
    if (!live(s, session)) return;
    std::erase(s.live_sessions, session);
    --s.counts[LKTUN_FAKE_OPEN_SESSIONS];
    // Held and allocated packets are shared, so ending any session drops all of them; inbound and
    // sent packets stay.
    s.held.clear();
    s.allocated.clear();
    delete session;
}

LKTUN_EXPORT int LkTunGetReadWaitEvent(LkTunSession* session) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    ++s.counts[LKTUN_FAKE_WAIT_EVENT];
    // Every live session gets the same descriptor, which is readable while inbound is non-empty.
    return live(s, session) ? s.read_wait.fd : -1;
}

LKTUN_EXPORT uint8_t* LkTunReceivePacket(LkTunSession* session, uint32_t* packet_size) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    if (planned_failure(s, LKTUN_FAKE_RECEIVE)) return nullptr;
    if (!live(s, session) || packet_size == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    if (s.inbound.empty()) {
        errno = EAGAIN;
        return nullptr;
    }
    // The packet moves to held so its buffer outlives the call; the pointer stays valid until it
    // is released or a session ends.
    s.held.push_back(std::move(s.inbound.front()));
    s.inbound.pop_front();
    // Lowered only once the queue is empty, which keeps the event level-triggered.
    s.read_wait.set(!s.inbound.empty());
    ++s.counts[LKTUN_FAKE_PACKETS_RECEIVED];
    *packet_size = static_cast<uint32_t>(s.held.back().size());
    return s.held.back().data();
}

LKTUN_EXPORT void LkTunReleaseReceivePacket(LkTunSession* session, const uint8_t* packet) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    ++s.counts[LKTUN_FAKE_RELEASE];
    if (!live(s, session)) return;
    // Matched by buffer address; an unknown pointer changes nothing.
    s.held.remove_if([packet](const Packet& p) { return p.data() == packet; });
}

LKTUN_EXPORT uint8_t* LkTunAllocateSendPacket(LkTunSession* session, uint32_t packet_size) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    if (planned_failure(s, LKTUN_FAKE_ALLOCATE)) return nullptr;
    if (!live(s, session) || packet_size == 0 || packet_size > LKTUN_MAX_IP_PACKET_SIZE) {
        errno = EINVAL;
        return nullptr;
    }
    // Example: with send_slots at 2 and two buffers allocated but not sent, a third allocation
    // fails with ENOBUFS until one of them is sent.
    if (s.allocated.size() >= s.send_slots) {
        errno = ENOBUFS;
        return nullptr;
    }
    // A zero-filled buffer of the requested size.
    s.allocated.emplace_back(packet_size);
    return s.allocated.back().data();
}

LKTUN_EXPORT void LkTunSendPacket(LkTunSession* session, const uint8_t* packet) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    ++s.counts[LKTUN_FAKE_SEND];
    if (!live(s, session)) return;
    // Only a pointer from LkTunAllocateSendPacket is sent; any other pointer is ignored, and no
    // packet is counted for it.
    for (auto it = s.allocated.begin(); it != s.allocated.end(); ++it) {
        if (it->data() != packet) continue;
        s.sent.push_back(std::move(*it));
        s.allocated.erase(it);
        ++s.counts[LKTUN_FAKE_PACKETS_SENT];
        s.sent_event.set(true);
        return;
    }
}

// Clears what tests set or observe but keeps live sessions and next_ifindex, so sessions started
// before the reset still pass live().
LKTUN_EXPORT void LkTunFakeReset(void) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.adapters.clear();
    s.counts.fill(0);
    s.faults.clear();
    s.inbound.clear();
    s.held.clear();
    s.allocated.clear();
    s.sent.clear();
    s.send_slots = 64;
    s.read_wait.set(false);
    s.sent_event.set(false);
}

LKTUN_EXPORT void LkTunFakeAddAdapter(const char* name) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    // Replaces any entry of that name with a fresh ifindex and no tunnel type.
    s.adapters[name] = FakeAdapter{s.next_ifindex++, std::nullopt};
}

LKTUN_EXPORT const char* LkTunFakeTunnelType(const char* name) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    auto it = s.adapters.find(name);
    if (it == s.adapters.end() || !it->second.tunnel_type) return nullptr;
    return it->second.tunnel_type->c_str();
}

LKTUN_EXPORT LkTunFakeFaultPlan* LkTunFakeFaults(void) {
    return &state().faults;
}

LKTUN_EXPORT uint64_t LkTunFakeCount(int what) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    // An id outside the counter array gives 0.
    return what >= 0 && static_cast<size_t>(what) < s.counts.size() ? s.counts[what] : 0;
}

LKTUN_EXPORT void LkTunFakeInject(const uint8_t* packet, uint32_t size) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.inbound.emplace_back(packet, packet + size);
    // Raises the read event, which wakes anything polling a session's wait descriptor.
    s.read_wait.set(true);
}

LKTUN_EXPORT void LkTunFakeSetSendSlots(uint32_t slots) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.send_slots = slots;
}

LKTUN_EXPORT int LkTunFakeSentEvent(void) {
    return state().sent_event.fd;
}

// Takes the oldest sent packet. A packet longer than capacity is cut to capacity and the rest is
// dropped, and an empty queue returns 0.
LKTUN_EXPORT uint32_t LkTunFakeTakeSent(uint8_t* buf, uint32_t capacity) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    if (s.sent.empty()) return 0;
    Packet p = std::move(s.sent.front());
    s.sent.pop_front();
    s.sent_event.set(!s.sent.empty());
    const auto n = static_cast<uint32_t>(std::min<size_t>(p.size(), capacity));
    std::copy(p.begin(), p.begin() + n, buf);
    return n;
}

}  // extern "C"
