#include "worker.h"

#include <errno.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <pthread.h>
#include <sodium.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <limits>
#include <optional>
#include <system_error>
#include <vector>

#include "batch_sender.h"
#include "lkwg/awg.h"

#ifndef UDP_GRO
#define UDP_GRO 104  // linux/udp.h; older libc headers lack it
#endif

namespace lkwg {
namespace {

constexpr size_t batch_datagrams = 64;
// Room the engine needs beyond an IP packet (header, padding, tag), and at least for any handshake
// message it may return instead.
constexpr size_t encapsulate_headroom = 64;
constexpr size_t wg_message_room = 256;
// Room in the send batch for a packet written in place: the largest the adapter hands out, the
// engine's header before it and its padding and tag after it.
constexpr size_t in_place_room = LKTUN_MAX_IP_PACKET_SIZE + encapsulate_headroom;
// Packets taken from either side in one pass before the other side and the timers get a turn.
constexpr size_t pass_budget = 512;
// Decrypted packets wait here until their batch goes to the adapter in one call: what the receives
// of a pass (or of a hold, below) brought, up to these limits (the more, the more segments merge).
constexpr size_t tunnel_arena_bytes = 256 * 1024;
constexpr size_t tunnel_batch = 4 * batch_datagrams;
// Packets never wait for this: the wait ends as soon as either side has one. It bounds how late the
// engine's timers run when the engine cannot say when they are due (its contract allows up to 1 s).
constexpr auto idle_timer_interval = std::chrono::milliseconds(1000);
// A TCP segment that carries data without PSH is not the end of what its sender wrote: the rest
// follows right behind it (the sender cut one large packet into segments). Decrypted packets are
// held while the newest is such a segment, and the socket is left to fill meanwhile, so that the
// whole run goes to the adapter as one merged packet: the kernel's receive (run inline in the
// write) and its acknowledgement are then paid once per run, not once per few segments. A hold
// lasts at most hold_interval; anything else (a PSH, a ping, a handshake) is written at once,
// together with what waited before it. At 1 Gbit/s the 64 KiB of one merged packet take about
// 520 us to arrive, and each hold costs the worker one sleep and wake-up, so a hold spans about one
// run. When a hold ends, a run that began after it did (the sender's next one) stays for a hold of
// its own instead of going out as a small packet with the end of the last; none waits for a third.
constexpr auto hold_interval = std::chrono::microseconds(500);
// A run merges into at most this many segments.
constexpr size_t worth_writing = 64;

// A TCP segment with data whose flags are ACK alone: its sender has more of the same write behind it
// (IPv4, or IPv6 without extension headers).
struct OpenSegment {
    std::span<const uint8_t> addresses;
    std::span<const uint8_t> ports;
    size_t header = 0;  // IP + TCP
    size_t payload = 0;
    uint32_t seq = 0;
};

std::optional<OpenSegment> open_segment(std::span<const uint8_t> p) {
    constexpr uint8_t tcp = 6, ack_only = 0x10;
    OpenSegment s;
    size_t ip = 0;
    if (p.size() < 20) return std::nullopt;
    if (p[0] >> 4 == 4) {
        ip = size_t{p[0] & 0x0Fu} * 4;
        if (p[9] != tcp || ip < 20) return std::nullopt;
        s.addresses = p.subspan(12, 8);
    } else if (p[0] >> 4 == 6) {
        ip = 40;
        if (p.size() < ip || p[6] != tcp) return std::nullopt;
        s.addresses = p.subspan(8, 32);
    } else {
        return std::nullopt;
    }
    if (p.size() < ip + 20) return std::nullopt;
    s.header = ip + (size_t{p[ip + 12]} >> 4) * 4;
    if (p.size() <= s.header || p[ip + 13] != ack_only) return std::nullopt;
    s.ports = p.subspan(ip, 4);
    s.payload = p.size() - s.header;
    s.seq = uint32_t{p[ip + 4]} << 24 | uint32_t{p[ip + 5]} << 16 | uint32_t{p[ip + 6]} << 8 | p[ip + 7];
    return s;
}

bool more_follows(const LkTunPacket& p) {
    return open_segment({p.data, p.size}).has_value();
}

// True when B follows A in one run: the same flow, header and segment size, in sequence.
bool continues(const OpenSegment& a, const OpenSegment& b) {
    return a.addresses.size() == b.addresses.size() && a.header == b.header && a.payload == b.payload &&
           static_cast<uint32_t>(a.seq + a.payload) == b.seq &&
           std::equal(a.addresses.begin(), a.addresses.end(), b.addresses.begin()) &&
           std::equal(a.ports.begin(), a.ports.end(), b.ports.begin());
}

// The size of each datagram of a message the kernel joined from a train of equal-size ones (UDP
// GRO; the last may be shorter); 0 for a message that is one datagram.
size_t joined_datagram_size(msghdr& h) {
    for (cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr; c = CMSG_NXTHDR(&h, c)) {
        if (c->cmsg_level != SOL_UDP || c->cmsg_type != UDP_GRO || c->cmsg_len < CMSG_LEN(sizeof(int)))
            continue;
        int size = 0;
        std::memcpy(&size, CMSG_DATA(c), sizeof size);
        return size > 0 ? static_cast<size_t>(size) : 0;
    }
    return 0;
}

}  // namespace

size_t unfinished_run_start(std::span<const LkTunPacket> pending, size_t held) {
    const size_t end = pending.size();
    if (held >= end) return end;
    std::optional<OpenSegment> next = open_segment({pending[end - 1].data, pending[end - 1].size});
    if (!next) return end;
    size_t start = end - 1;
    size_t bytes = next->header + next->payload;
    for (; start > 0; --start) {
        const auto s = open_segment({pending[start - 1].data, pending[start - 1].size});
        if (!s || !continues(*s, *next)) break;
        // The run began in a batch whose hold has ended: its packets have waited long enough.
        if (start == held) return end;
        bytes += s->payload;
        next = s;
    }
    if (bytes > LKTUN_MAX_IP_PACKET_SIZE || end - start > worth_writing) return end;
    return start;
}

namespace {

uint64_t saturating_add(uint64_t a, uint64_t b) {
    return b > std::numeric_limits<uint64_t>::max() - a ? std::numeric_limits<uint64_t>::max() : a + b;
}

void add_counter(TunnelCounters& c, uint64_t TunnelCounters::*field, uint64_t n) {
    std::lock_guard lock(c.mutex);
    c.*field = saturating_add(c.*field, n);
}

class Worker {
public:
    explicit Worker(WorkerShare& s)
        : s_(s),
          lib_(*s.adapter->library),
          session_(s.adapter->session),
          out_(max_datagram),
          scratch_(max_datagram),
          sender_(s.socket.get()) {
        crypto_scalarmult_curve25519_base(own_public_.data(), s.config.private_key.data());
        pending_.reserve(tunnel_batch);
        // A train of datagrams from the server may then come as one message: one entry in the
        // socket's queue and one wake-up instead of one each. Without it they come one by one.
        const int on = 1;
        (void)setsockopt(s.socket.get(), SOL_UDP, UDP_GRO, &on, sizeof on);
    }

    void run() {
        watch_sources(lib_.get_read_wait_event(session_));
        while (!s_.stop->stop.load(std::memory_order_acquire)) {
            if (adapter_readable_) adapter_to_network();
            network_to_adapter();
            send_result(s_.engine->update_timers(out_));
            sender_.flush();
            update_last_handshake();
            wait();
        }
        write_to_tunnel();  // what a hold still kept
        count_written();
    }

private:
    void send_result(EngineResult r) { send_result(r, out_); }
    void send_result(EngineResult r, std::span<uint8_t> from) {
        if (r.op != EngineOp::write_to_network || r.size == 0 || r.size > from.size()) return;
        send_to_network(sender_, from.first(r.size), scratch_, s_.config.awg, s_.config.peer_public_key);
    }

    void adapter_to_network() {
        uint64_t taken_bytes = 0;
        for (size_t i = 0; i < pass_budget; ++i) {
            const size_t size = in_place_ ? seal_in_place() : seal_from_slot();
            if (size == 0) break;
            taken_bytes += size;
        }
        if (taken_bytes > 0) add_counter(*s_.counters, &TunnelCounters::tx_bytes, taken_bytes);
        sender_.flush();
    }

    // Without obfuscation the datagram leaves as the engine wrote it, so the adapter writes the
    // packet straight to its place in the send batch (a segment of a large packet is cut there)
    // and the engine seals it where it lies: the only pass over its bytes besides the cipher's.
    // Returns the packet's size, 0 when none was waiting.
    size_t seal_in_place() {
        const auto room = sender_.reserve(in_place_room);
        if (room.size() < in_place_room) return 0;
        const uint32_t size = lib_.receive_packet_into(session_, room.data() + in_place_offset,
                                                       static_cast<uint32_t>(room.size() - in_place_offset));
        if (size == 0) return 0;
        const EngineResult r = s_.engine->encapsulate(room.subspan(in_place_offset, size), room);
        if (r.op == EngineOp::write_to_network && r.size <= room.size()) sender_.commit(r.size);
        return size;
    }

    // The packet as the adapter holds it, in its own memory, into the send batch (or, with
    // obfuscation, through the layer's scratch buffer). Returns its size, 0 when none was waiting.
    size_t seal_from_slot() {
        uint32_t size = 0;
        uint8_t* packet = lib_.receive_packet(session_, &size);
        if (packet == nullptr) return 0;
        const std::span<const uint8_t> p(packet, size);
        if (plain_) {
            auto room = sender_.reserve(std::max<size_t>(size + encapsulate_headroom, wg_message_room));
            const EngineResult r = s_.engine->encapsulate(p, room);
            if (r.op == EngineOp::write_to_network && r.size <= room.size()) sender_.commit(r.size);
        } else {
            send_result(s_.engine->encapsulate(p, out_));
        }
        lib_.release_receive_packet(session_, packet);
        return size;
    }

    // The receive side's buffers, made when the first datagram waits: an idle tunnel holds none,
    // and only the pages datagrams were written to are ever backed.
    void make_receive_buffers() {
        if (rx_) return;
        rx_ = std::make_unique_for_overwrite<uint8_t[]>(batch_datagrams * max_datagram);
        arena_ = std::make_unique_for_overwrite<uint8_t[]>(tunnel_arena_bytes);
        for (size_t i = 0; i < batch_datagrams; ++i) {
            rx_iov_[i] = iovec{rx_.get() + i * max_datagram, max_datagram};
            rx_msgs_[i].msg_hdr.msg_iov = &rx_iov_[i];
            rx_msgs_[i].msg_hdr.msg_iovlen = 1;
            rx_msgs_[i].msg_hdr.msg_control = rx_control_[i].data();
        }
    }

    // Each batch of datagrams is read in one call and decrypted straight into the arena; what a pass
    // read goes to the adapter in one call (or more, when the arena fills), unless a hold keeps it.
    void network_to_adapter() {
        if (socket_readable_) read_from_network();
        const bool unfinished = !pending_.empty() && more_follows(pending_.back());
        if (!unfinished) {
            write_to_tunnel();
        } else if (!hold_until_) {
            start_hold();
        } else if (std::chrono::steady_clock::now() >= *hold_until_) {
            write_finished();
        }
        count_written();
        sender_.flush();
    }

    void count_written() {
        if (written_bytes_ > 0) add_counter(*s_.counters, &TunnelCounters::rx_bytes, written_bytes_);
        written_bytes_ = 0;
    }

    // Reads and decrypts until the socket is drained; what is complete goes out on the way.
    void read_from_network() {
        make_receive_buffers();
        size_t taken = 0;
        while (taken < pass_budget) {
            for (size_t i = 0; i < batch_datagrams; ++i) {
                rx_msgs_[i].msg_len = 0;
                rx_msgs_[i].msg_hdr.msg_controllen = sizeof rx_control_[i];
            }
            const int n = recvmmsg(s_.socket.get(), rx_msgs_.data(), batch_datagrams, MSG_DONTWAIT, nullptr);
            if (n <= 0) break;
            for (size_t i = 0; i < static_cast<size_t>(n); ++i) {
                const std::span<uint8_t> message(rx_.get() + i * max_datagram, rx_msgs_[i].msg_len);
                taken += std::max<size_t>(1, handle_message(message, rx_msgs_[i].msg_hdr));
            }
            if (pending_.size() >= worth_writing) write_finished();
            if (static_cast<size_t>(n) < batch_datagrams) break;  // drained; epoll tells of more
        }
    }

    // One received message: a datagram, or a train of them the kernel joined, taken apart again.
    // Of a joined message cut short by the buffer the whole datagrams are kept; a datagram cut
    // short is dropped. Returns the datagrams handled.
    size_t handle_message(std::span<uint8_t> message, msghdr& h) {
        const bool cut = (h.msg_flags & MSG_TRUNC) != 0;
        const size_t size = joined_datagram_size(h);
        if (size == 0) {
            if (cut) return 0;
            handle_datagram(message);
            return 1;
        }
        size_t count = 0;
        for (size_t at = 0; at < message.size(); at += size, ++count) {
            const size_t n = std::min(size, message.size() - at);
            if (cut && n < size) break;
            handle_datagram(message.subspan(at, n));
        }
        return count;
    }

    void handle_datagram(std::span<uint8_t> datagram) {
        auto message = receive_from_network(datagram, s_.config.awg, own_public_);
        if (!message) return;
        // A transport message decrypts to fewer bytes than it has; anything else fits the room of
        // a handshake message.
        const std::span<uint8_t> room = tunnel_room(std::max(message->size(), wg_message_room));
        EngineResult r = s_.engine->decapsulate(*message, room);
        if (is_tunnel(r)) {
            if (r.size <= room.size()) queue_for_tunnel(r.size);
        } else {
            send_result(r, room);
        }
        // The engine may hold more (queued packets after a handshake): ask again with no input.
        for (size_t i = 0; i < pass_budget && r.op != EngineOp::done && r.op != EngineOp::error; ++i) {
            r = s_.engine->decapsulate({}, out_);
            if (r.op == EngineOp::write_to_network) send_result(r);
            if (is_tunnel(r) && r.size <= out_.size()) {
                std::copy_n(out_.data(), r.size, tunnel_room(r.size).data());
                queue_for_tunnel(r.size);
            }
        }
    }

    static bool is_tunnel(EngineResult r) {
        return r.op == EngineOp::write_to_tunnel_v4 || r.op == EngineOp::write_to_tunnel_v6;
    }

    // Room for the next decrypted packet of at most MAX bytes; sends the batch first when full.
    std::span<uint8_t> tunnel_room(size_t max) {
        if (arena_used_ + max > tunnel_arena_bytes || pending_.size() == pending_.capacity())
            write_finished();
        return {arena_.get() + arena_used_, std::min(max, tunnel_arena_bytes - arena_used_)};
    }

    // Queues the packet just written to the room; one too large for the adapter is dropped.
    void queue_for_tunnel(size_t size) {
        if (size == 0 || size > LKTUN_MAX_IP_PACKET_SIZE) return;
        pending_.push_back(LkTunPacket{arena_.get() + arena_used_, static_cast<uint32_t>(size)});
        arena_used_ += size;
    }

    void start_hold() {
        hold_until_ = std::chrono::steady_clock::now() + hold_interval;
        held_ = pending_.size();
    }

    // What waits, but for a run that its sender is still sending and that began after the hold did:
    // that run stays for the next write, so that it goes out merged with its rest instead of as a
    // small packet now, and its own hold begins.
    void write_finished() { write_to_tunnel(unfinished_run_start(pending_, held_)); }

    // The first END waiting packets into the adapter: in one call where the library takes batches,
    // else one packet at a time through the ring. A packet the adapter could not take is dropped and
    // not counted. The packets after END move to the arena's start.
    void write_to_tunnel() { write_to_tunnel(pending_.size()); }
    void write_to_tunnel(size_t end) {
        if (pending_.empty()) return;
        send_to_adapter({pending_.data(), end});
        if (end == pending_.size()) {
            pending_.clear();
            arena_used_ = 0;
            hold_until_.reset();
            held_ = 0;
            return;
        }
        uint8_t* const base = arena_.get();
        const uint8_t* const first = pending_[end].data;
        const size_t bytes = static_cast<size_t>(base + arena_used_ - first);
        std::memmove(base, first, bytes);
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(end));
        for (LkTunPacket& p : pending_) p.data = base + (p.data - first);
        arena_used_ = bytes;
        start_hold();
    }

    void send_to_adapter(std::span<LkTunPacket> packets) {
        if (packets.empty()) return;
        if (lib_.send_packets != nullptr) {
            (void)lib_.send_packets(session_, packets.data(), static_cast<uint32_t>(packets.size()));
            for (const LkTunPacket& p : packets) written_bytes_ += p.size;  // lost ones are 0
            return;
        }
        for (const LkTunPacket& p : packets) {
            uint8_t* slot = lib_.allocate_send_packet(session_, p.size);
            if (slot == nullptr) continue;  // ring full
            std::copy_n(p.data, p.size, slot);
            lib_.send_packet(session_, slot);
            written_bytes_ += p.size;
        }
    }

    void update_last_handshake() {
        const uint64_t sec =
            handshake_unix_sec(s_.engine->time_since_last_handshake(), std::chrono::system_clock::now());
        publish_last_handshake(*s_.counters, sec);
    }

    // One epoll set for the whole run: the adapter's read-wait event, the socket and the stop event,
    // registered once, so a wait sets nothing up per call. An adapter whose wait event cannot be
    // watched is read on every pass instead.
    // A second set without the socket serves a hold: the socket fills until the hold ends.
    void watch_sources(int adapter_fd) {
        watch_.reset(epoll_create1(EPOLL_CLOEXEC));
        hold_watch_.reset(epoll_create1(EPOLL_CLOEXEC));
        const auto add = [&](const lk::UniqueFd& set, int fd, uint32_t tag) {
            epoll_event e{};
            e.events = EPOLLIN;
            e.data.u32 = tag;
            return fd >= 0 && epoll_ctl(set.get(), EPOLL_CTL_ADD, fd, &e) == 0;
        };
        if (!watch_ || !hold_watch_ || !add(watch_, s_.socket.get(), source_socket) ||
            !add(watch_, s_.stop->wake.get(), source_stop) ||
            !add(hold_watch_, s_.stop->wake.get(), source_stop))
            throw std::system_error(errno, std::generic_category(), "epoll");
        adapter_watched_ = add(watch_, adapter_fd, source_adapter);
        if (adapter_watched_ && !add(hold_watch_, adapter_fd, source_adapter))
            throw std::system_error(errno, std::generic_category(), "epoll");
    }

    // Until a packet waits on either side, the stop flag is set, the engine's next timer is due or
    // a hold ends (the socket is not watched during one). Only a side that has a packet waiting (or
    // failed: the read clears its error) is read next.
    void wait() {
        std::chrono::nanoseconds timeout = idle_timer_interval;
        if (auto due = s_.engine->next_timer_due()) timeout = std::max(*due, std::chrono::nanoseconds(0));
        if (hold_until_) {
            const auto left = *hold_until_ - std::chrono::steady_clock::now();
            timeout = std::clamp(std::chrono::duration_cast<std::chrono::nanoseconds>(left),
                                 std::chrono::nanoseconds(0), timeout);
        }
        timespec ts{};
        timespec* timeout_ts = nullptr;  // nothing armed: only traffic or the stop wakes the worker
        if (timeout != no_timer_due) {
            ts.tv_sec = static_cast<time_t>(timeout.count() / 1'000'000'000);
            ts.tv_nsec = static_cast<long>(timeout.count() % 1'000'000'000);
            timeout_ts = &ts;
        }
        std::array<epoll_event, 3> events{};
        const int n = epoll_pwait2(hold_until_ ? hold_watch_.get() : watch_.get(), events.data(),
                                   static_cast<int>(events.size()), timeout_ts, nullptr);
        bool adapter = n <= 0, socket = n <= 0;  // timed out or interrupted: look at both
        for (int i = 0; i < n; ++i) {
            adapter = adapter || events[static_cast<size_t>(i)].data.u32 == source_adapter;
            socket = socket || events[static_cast<size_t>(i)].data.u32 == source_socket;
        }
        adapter_readable_ = adapter || !adapter_watched_;
        socket_readable_ = socket;
    }

    WorkerShare& s_;
    AdapterLibrary& lib_;
    LkTunSession* session_;
    Key own_public_{};
    std::vector<uint8_t> out_;
    std::vector<uint8_t> scratch_;
    std::unique_ptr<uint8_t[]> rx_;
    std::unique_ptr<uint8_t[]> arena_;
    size_t arena_used_ = 0;
    std::vector<LkTunPacket> pending_;
    static constexpr uint32_t source_adapter = 0, source_socket = 1, source_stop = 2;
    lk::UniqueFd watch_;
    lk::UniqueFd hold_watch_;
    std::optional<std::chrono::steady_clock::time_point> hold_until_;
    size_t held_ = 0;  // packets that were waiting when the hold began
    bool adapter_watched_ = false;
    bool adapter_readable_ = true;
    bool socket_readable_ = true;
    std::array<mmsghdr, batch_datagrams> rx_msgs_{};
    std::array<iovec, batch_datagrams> rx_iov_{};
    // Room for a message's UDP GRO size.
    std::array<std::array<uint64_t, (CMSG_SPACE(sizeof(int)) + 7) / 8>, batch_datagrams> rx_control_{};
    BatchSender sender_;
    const bool plain_ = !awg_enabled(s_.config.awg);
    const bool in_place_ = plain_ && lib_.receive_packet_into != nullptr;
    uint64_t written_bytes_ = 0;
};

}  // namespace

uint64_t handshake_unix_sec(std::optional<std::chrono::nanoseconds> since,
                            std::chrono::system_clock::time_point now) {
    if (!since) return 0;
    const auto now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch());
    if (now_ns.count() < 0 || *since > now_ns || since->count() < 0) return 0;
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now_ns - *since).count());
}

void tunnel_worker(WorkerShare& share) {
    pthread_setname_np(pthread_self(), "lk-tunnel");  // found by name in benchmarks and debuggers
    // Nothing that fails in here reaches the caller: the tunnel ends and stop_tunnel joins it.
    try {
        Worker(share).run();
    } catch (...) {
    }
    // The session ends and the adapter closes before the socket; the engine and the keys go with them.
    share.adapter.reset();
    share.engine.reset();
    share.socket.reset();
    sodium_memzero(share.config.private_key.data(), share.config.private_key.size());
}

std::thread spawn_worker(std::unique_ptr<WorkerShare> share) {
    return std::thread([s = std::move(share)]() mutable { tunnel_worker(*s); });
}

}  // namespace lkwg
