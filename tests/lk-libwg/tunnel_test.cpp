// The tunnel's start, worker, counters and stop over the fake adapter library, a fake engine and a
// loopback UDP "server"; no root needed.
#include "lkwg/tunnel.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sodium.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "lk-libwg/fake_engine.h"
#include "lkwg/awg.h"
#include "platform/lktun_fake.h"
#include "src/lib/worker.h"

namespace lkwg {
namespace {

using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

constexpr int event_timeout_ms = 5000;  // an upper bound for an event that must come

// Resolves the fake adapter library's control calls by name. The tests use them to reset, seed,
// fault, feed and inspect the fake that start_tunnel is given by the same path. The members are
// set in declaration order, so the handle is opened before any lookup below uses it.
struct FakeControl {
    void* handle = dlopen(LKTUN_FAKE_PATH, RTLD_NOW | RTLD_LOCAL);
    template <class Fn>
    Fn* fn(const char* name) {
        // Casts whatever dlsym finds under NAME to the control's function type; the result is null
        // when the library has no such symbol.
        return reinterpret_cast<Fn*>(dlsym(handle, name));
    }
    LkTunFakeResetFn* reset = fn<LkTunFakeResetFn>("LkTunFakeReset");
    LkTunFakeAddAdapterFn* add_adapter = fn<LkTunFakeAddAdapterFn>("LkTunFakeAddAdapter");
    LkTunFakeTunnelTypeFn* tunnel_type = fn<LkTunFakeTunnelTypeFn>("LkTunFakeTunnelType");
    // Bound once, when the fixture is built, to the fault plan the library returns. Calls such as
    // faults.fail(op, errno) change the fake's behaviour for the calls that follow.
    LkTunFakeFaultPlan& faults = *fn<LkTunFakeFaultsFn>("LkTunFakeFaults")();
    LkTunFakeCountFn* count = fn<LkTunFakeCountFn>("LkTunFakeCount");
    LkTunFakeInjectFn* inject = fn<LkTunFakeInjectFn>("LkTunFakeInject");
    LkTunFakeSetSendSlotsFn* set_send_slots = fn<LkTunFakeSetSendSlotsFn>("LkTunFakeSetSendSlots");
    LkTunFakeSentEventFn* sent_event = fn<LkTunFakeSentEventFn>("LkTunFakeSentEvent");
    LkTunFakeTakeSentFn* take_sent = fn<LkTunFakeTakeSentFn>("LkTunFakeTakeSent");
    // Closes the library when the fixture goes; any tunnel a test starts is a local and is gone
    // before this runs.
    ~FakeControl() { dlclose(handle); }
};

// Counts every entry, "." and ".." included, or returns 0 if the directory cannot be opened. The
// tests run it on /proc/self/task and /proc/self/fd and only compare the results, so the two fixed
// entries and the descriptor this call opens cancel out.
size_t entries(const char* dir) {
    size_t n = 0;
    if (DIR* d = opendir(dir)) {
        while (readdir(d) != nullptr) ++n;
        closedir(d);
    }
    return n;
}

// True only when poll reports the one descriptor as ready within the timeout. A timeout or an
// error gives false, which makes the callers return an empty buffer instead of blocking.
bool readable(int fd, int timeout_ms = event_timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, timeout_ms) == 1;
}

// The first byte 0x45 makes the buffer start like an IPv4 header with a five-word header length;
// every other byte is FILL. LEN must be at least 1.
Bytes ip_packet(size_t len, uint8_t fill) {
    Bytes p(len, fill);
    p[0] = 0x45;
    return p;
}

// Connects each tunnel to a loopback UDP socket standing in for the server, the fake adapter
// library and a fake engine supplied through the seams.
struct TunnelFixture : ::testing::Test {
    FakeControl fake;
    // SetUp binds this with port 0, so the kernel picks a free port. getsockname then writes that
    // port into server_addr, which is where config_text takes the endpoint from.
    lk::UniqueFd server{socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
    sockaddr_in server_addr{};
    sockaddr_in client_addr{};
    // recvfrom overwrites client_addr and this length. server_send replies to whatever was last
    // received, so a test must receive the client's initiation before it sends anything.
    socklen_t client_len = sizeof client_addr;

    void SetUp() override {
        ASSERT_NE(fake.handle, nullptr) << dlerror();
        // Clears the fake's counters, adapters and faults, so one test's state never leaks into
        // the next.
        fake.reset();
        server_addr.sin_family = AF_INET;
        server_addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(server.get(), reinterpret_cast<sockaddr*>(&server_addr), sizeof server_addr), 0);
        socklen_t len = sizeof server_addr;
        getsockname(server.get(), reinterpret_cast<sockaddr*>(&server_addr), &len);
    }

    std::string config_text(const std::string& extra = "") {
        return "private_key=AAUIAtANDqtOTPzRFC1OWrPPAwXKESOQNOeeKrhjHt1=\n"
               "public_key=ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj8=\n"
               "endpoint=127.0.0.1:" +
               std::to_string(ntohs(server_addr.sin_port)) + "\n" + extra;
    }

    // The engine comes from the fake, sharing this fixture's pass counter and timer setting. Each
    // address call is recorded, and address_failure is returned: nullopt lets the start go on, a
    // string fails it with that text.
    TunnelSeams seams() {
        TunnelSeams s;
        s.make_engine =
            [this](const EngineKeys&) -> lk::Expected<std::unique_ptr<TunnelEngine>, std::string> {
            return std::unique_ptr<TunnelEngine>(std::make_unique<testing::FakeEngine>(passes, engine_due));
        };
        s.set_address = [this](uint64_t luid, std::string_view ipv4) -> std::optional<std::string> {
            address_calls.emplace_back(luid, std::string(ipv4));
            return address_failure;
        };
        return s;
    }
    // Shared with every engine the seams make, so sync_with_worker can see the worker's passes.
    std::shared_ptr<testing::PassCounter> passes = std::make_shared<testing::PassCounter>();
    // Read by the engine when start runs, so a test must set it before calling start; no_timer_due
    // leaves the worker with no timer.
    std::optional<std::chrono::nanoseconds> engine_due;
    std::vector<std::pair<uint64_t, std::string>> address_calls;
    std::optional<std::string> address_failure;

    lk::Expected<TunnelHandle, std::string> start(const std::string& extra = "",
                                                  const std::string& library = LKTUN_FAKE_PATH) {
        // The config is moved into start_tunnel; the seams are built fresh on every call.
        auto cfg = parse_config(config_text(extra));
        EXPECT_TRUE(cfg) << cfg.error();
        return start_tunnel(library, "Larkspire", "10.66.0.2", std::move(*cfg), seams());
    }

    // The next datagram at the server; records the client's address.
    Bytes server_receive() {
        if (!readable(server.get())) return {};
        Bytes buf(65535);
        const ssize_t n = recvfrom(server.get(), buf.data(), buf.size(), 0,
                                   reinterpret_cast<sockaddr*>(&client_addr), &client_len);
        // A failed recvfrom returns -1, which becomes an empty buffer rather than a huge resize.
        buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return buf;
    }
    void server_send(const Bytes& d) {
        sendto(server.get(), d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&client_addr), client_len);
    }
    // The next packet the worker wrote to the adapter.
    Bytes adapter_written() {
        // sent_event is a descriptor that becomes readable once the fake holds a packet the worker
        // wrote. take_sent copies that packet into the buffer and returns its length.
        if (!readable(fake.sent_event())) return {};
        Bytes buf(65535);
        buf.resize(fake.take_sent(buf.data(), static_cast<uint32_t>(buf.size())));
        return buf;
    }
    // The fake engine's data form: a 4 as the first byte, three zero bytes, then the inner packet
    // unchanged. The moves_packets test shows an injected 1200-byte packet reaching the server as
    // exactly this.
    Bytes data_message(const Bytes& inner) {
        Bytes d{4, 0, 0, 0};
        d.insert(d.end(), inner.begin(), inner.end());
        return d;
    }
    // Returns once everything that reached the worker before the call has been handled and counted:
    // three passes, each woken by a datagram the engine ignores, the last begun after the second ended.
    void sync_with_worker() {
        // passes->now() is read before the datagram goes, so a pass that begins between the send
        // and the wait is still seen. One pass may already be under way with older work, which is
        // why it takes three.
        for (int round = 0; round < 3; ++round) {
            const uint64_t seen = passes->now();
            server_send(Bytes{0, 0, 0});
            ASSERT_TRUE(passes->wait_beyond(seen)) << "the worker made no pass";
        }
    }
    struct Values {
        uint64_t rx_bytes, tx_bytes, last_handshake_sec;
    };
    Values counters(TunnelHandle& h) {
        // Holding the mutex makes all three fields come from the same moment.
        std::lock_guard lock(h.counters->mutex);
        return {h.counters->rx_bytes, h.counters->tx_bytes, h.counters->last_handshake_sec};
    }
    // The client's first datagram is its handshake initiation; it also tells us its address.
    void expect_initiation() {
        const Bytes init = server_receive();
        // 148 bytes with type 1 in the first byte is the size and type of a WireGuard handshake
        // initiation.
        ASSERT_EQ(init.size(), 148u);
        EXPECT_EQ(init[0], 1);
    }
};

TEST_F(TunnelFixture, moves_packets_both_ways_and_counts_them) {
    auto h = start();
    ASSERT_TRUE(h) << h.error();
    expect_initiation();
    // The address is set once per start, on the adapter the handle names, with the address
    // start_tunnel was given.
    EXPECT_EQ(address_calls.size(), 1u);
    EXPECT_EQ(address_calls[0].first, h->luid);
    EXPECT_EQ(address_calls[0].second, "10.66.0.2");

    const Bytes out = ip_packet(1200, 0x31);
    fake.inject(out.data(), static_cast<uint32_t>(out.size()));
    EXPECT_EQ(server_receive(), data_message(out));

    const Bytes in = ip_packet(800, 0x32);
    server_send(data_message(in));
    EXPECT_EQ(adapter_written(), in);
    sync_with_worker();
    const Values c = counters(*h);
    // The inner packet's size is what gets counted: 1200, not the 1204 bytes of the datagram.
    EXPECT_EQ(c.tx_bytes, 1200u);
    EXPECT_EQ(c.rx_bytes, 800u);
}

TEST_F(TunnelFixture, many_packets_in_a_burst_all_cross) {
    auto h = start();
    ASSERT_TRUE(h) << h.error();
    expect_initiation();
    constexpr int burst = 150;  // more than one receive batch, well inside the socket buffer
    for (int i = 0; i < burst; ++i) {
        const Bytes in = ip_packet(100, static_cast<uint8_t>(i));
        server_send(data_message(in));
    }
    for (int i = 0; i < burst; ++i)
        ASSERT_EQ(adapter_written(), ip_packet(100, static_cast<uint8_t>(i))) << i;
    sync_with_worker();
    // 150 packets of 100 inner bytes each: 15000.
    EXPECT_EQ(counters(*h).rx_bytes, burst * 100u);
}

// On loopback a message sent with UDP_SEGMENT reaches a socket that takes UDP GRO as one message,
// as a train of the server's datagrams does from a network card: each datagram must come out alone.
TEST_F(TunnelFixture, a_train_of_datagrams_joined_into_one_message_comes_out_one_by_one) {
    auto h = start();
    ASSERT_TRUE(h) << h.error();
    expect_initiation();
    constexpr int count = 12;
    // Each segment is a 4-byte header plus a 200-byte packet. The kernel cuts the train every 204
    // bytes, so the twelfth piece is 4 + 120 = 124 bytes.
    constexpr uint16_t size = 4 + 200;
    std::vector<Bytes> sent;
    Bytes train;
    for (int i = 0; i < count; ++i) {
        sent.push_back(
            ip_packet(i + 1 < count ? 200 : 120, static_cast<uint8_t>(0x40 + i)));  // a shorter last
        const Bytes d = data_message(sent.back());
        train.insert(train.end(), d.begin(), d.end());
    }
    iovec iov{train.data(), train.size()};
    // Room for exactly one control message carrying the 16-bit segment size, aligned as cmsghdr
    // needs.
    alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(uint16_t))] = {};
    msghdr m{};
    m.msg_name = &client_addr;
    m.msg_namelen = client_len;
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&m);
    c->cmsg_level = SOL_UDP;
    c->cmsg_type = UDP_SEGMENT;
    c->cmsg_len = CMSG_LEN(sizeof size);
    std::memcpy(CMSG_DATA(c), &size, sizeof size);
    // One sendmsg carries the whole train: 11 × 204 + 124 = 2368 bytes.
    ASSERT_EQ(sendmsg(server.get(), &m, 0), static_cast<ssize_t>(train.size())) << std::strerror(errno);
    for (int i = 0; i < count; ++i) ASSERT_EQ(adapter_written(), sent[i]) << i;
    sync_with_worker();
    // Eleven 200-byte packets and one of 120: 2320 inner bytes.
    EXPECT_EQ(counters(*h).rx_bytes, (count - 1) * 200u + 120u);
}

// A TCP segment with data; with flags ACK alone its sender has more of the same write behind it.
constexpr uint8_t tcp_ack = 0x10, tcp_psh_ack = 0x18;
// 140 bytes in all: a 20-byte IPv4 header with protocol 6 at byte 9, a 20-byte TCP header with
// data offset 5, and 100 bytes of FILL. The sequence number is written big-endian at TCP offset 4
// and the flags at offset 13. Every byte not set here is FILL.
Bytes tcp_segment(uint32_t seq, uint8_t fill, uint8_t flags) {
    Bytes p(20 + 20 + 100, fill);
    p[0] = 0x45;
    p[9] = 6;
    p[20 + 4] = static_cast<uint8_t>(seq >> 24);
    p[20 + 5] = static_cast<uint8_t>(seq >> 16);
    p[20 + 6] = static_cast<uint8_t>(seq >> 8);
    p[20 + 7] = static_cast<uint8_t>(seq);
    p[20 + 12] = 5 << 4;
    p[20 + 13] = flags;
    return p;
}

// The worker holds decrypted packets while the newest is a segment whose sender has more behind it;
// the hold must end on its own when nothing follows, and keep the order with what comes during it.
// A run that begins during a hold waits for a write of its own, which must end on its own too.
struct HeldRunFixture : TunnelFixture {
    // Advances 100 per segment, the length of each segment's data.
    uint32_t seq = 0;
    std::vector<Bytes> sent;
    // Data segments of one flow in one call, the last one's flags LAST.
    void send_run(int count, uint8_t last) {
        std::vector<Bytes> d;
        for (int i = 0; i < count; ++i) {
            sent.push_back(
                tcp_segment(seq, static_cast<uint8_t>(sent.size()), i + 1 < count ? tcp_ack : last));
            // The next segment's sequence number follows straight on from this one's 100 data
            // bytes.
            seq += 100;
            d.push_back(data_message(sent.back()));
        }
        std::vector<iovec> iov(count);
        std::vector<mmsghdr> msgs(count);
        for (int i = 0; i < count; ++i) {
            iov[i] = {d[i].data(), d[i].size()};
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
            msgs[i].msg_hdr.msg_name = &client_addr;
            msgs[i].msg_hdr.msg_namelen = client_len;
        }
        ASSERT_EQ(sendmmsg(server.get(), msgs.data(), count, 0), count);
    }
    void expect_all_written() {
        // written remembers how many of sent were already checked, so each call checks only the
        // packets added since the last one.
        for (; written < sent.size(); ++written) ASSERT_EQ(adapter_written(), sent[written]) << written;
    }
    size_t written = 0;
};

TEST_F(HeldRunFixture, a_held_run_arrives_in_order_when_nothing_follows) {
    // With no timer and nothing following the second run, only the worker itself can end that
    // hold.
    engine_due = no_timer_due;  // no timer wakes the worker either
    auto h = start();
    ASSERT_TRUE(h) << h.error();
    expect_initiation();
    send_run(20, tcp_ack);  // a ping comes right behind it: the hold ends there
    sent.push_back(ip_packet(60, 0x77));
    server_send(data_message(sent.back()));
    expect_all_written();
    send_run(20, tcp_ack);  // and nothing after this one
    expect_all_written();
    // A later packet still comes through, so the worker kept running after the hold ended by
    // itself.
    server_send(data_message(ip_packet(60, 0x78)));
    EXPECT_EQ(adapter_written(), ip_packet(60, 0x78));
}

TEST_F(HeldRunFixture, a_run_begun_during_a_hold_arrives_in_order_when_nothing_follows) {
    engine_due = no_timer_due;
    auto h = start();
    ASSERT_TRUE(h) << h.error();
    expect_initiation();
    for (int round = 0; round < 3; ++round) {
        send_run(20, tcp_ack);
        send_run(1, tcp_psh_ack);  // that write's end, and a new one behind it
        send_run(10, tcp_ack);
        expect_all_written();
    }
    sync_with_worker();
    // Three rounds of 20 + 1 + 10 segments make 93 of 140 bytes each: 13020.
    EXPECT_EQ(counters(*h).rx_bytes, sent.size() * 140u);
}

TEST_F(TunnelFixture, handshake_time_is_zero_until_the_first_handshake) {
    auto h = start();
    ASSERT_TRUE(h) << h.error();
    expect_initiation();
    sync_with_worker();
    EXPECT_EQ(counters(*h).last_handshake_sec, 0u);

    const auto before =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    // A 92-byte message with type 2 in the first byte has the size and type of a handshake
    // response.
    Bytes response(92, 0x22);
    response[0] = 2;
    server_send(response);
    sync_with_worker();
    const auto after =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    const auto got = static_cast<int64_t>(counters(*h).last_handshake_sec);
    // The stored value is the handshake's time floored to whole seconds, which HandshakeTime shows
    // can land one second below `before`.
    EXPECT_GE(got, before - 1);
    EXPECT_LE(got, after);
}

// The service's handshake wait sleeps on this: the worker's report of a handshake ends it.
TEST_F(TunnelFixture, a_handshake_wakes_whoever_waits_for_one) {
    auto h = start();
    ASSERT_TRUE(h) << h.error();
    expect_initiation();
    sync_with_worker();
    // At this point the value is still 0, the one the wait is given, so it runs out after 1 ms and
    // returns false.
    EXPECT_FALSE(wait_for_handshake_change(*h->counters, 0, 1ms));  // nothing yet: the wait runs out

    std::atomic<bool> woke{false};
    // Waits for the value to differ from 0, with a timeout long enough that only the worker's
    // report can end it within the test.
    std::thread waiter([&] { woke = wait_for_handshake_change(*h->counters, 0, std::chrono::hours(1)); });
    Bytes response(92, 0x22);
    response[0] = 2;
    server_send(response);
    waiter.join();  // would hang for an hour if the report did not wake it
    EXPECT_TRUE(woke);
    EXPECT_NE(counters(*h).last_handshake_sec, 0u);
}

// Publishing the value already held wakes no one. The wait returns true only when the stored value
// differs from the one it is given, and it leaves that value in place.
TEST(HandshakeReport, only_a_change_wakes_and_the_value_is_kept) {
    TunnelCounters c;
    publish_last_handshake(c, 0);
    EXPECT_FALSE(wait_for_handshake_change(c, 0, 1ms));
    publish_last_handshake(c, 1'700'000'000);
    EXPECT_TRUE(wait_for_handshake_change(c, 0, 1ms));
    EXPECT_FALSE(wait_for_handshake_change(c, 1'700'000'000, 1ms));
    EXPECT_EQ(c.last_handshake_sec, 1'700'000'000u);
}

// Here the server starts the handshake: the client must answer the 148-byte initiation with a
// 92-byte type 2 response.
TEST_F(TunnelFixture, answers_a_handshake_the_server_starts) {
    auto h = start();
    ASSERT_TRUE(h) << h.error();
    expect_initiation();
    Bytes init(148, 0x33);
    init[0] = 1;
    server_send(init);
    const Bytes response = server_receive();
    ASSERT_EQ(response.size(), 92u);
    EXPECT_EQ(response[0], 2);
    sync_with_worker();
    EXPECT_GT(counters(*h).last_handshake_sec, 0u);
}

TEST_F(TunnelFixture, answers_with_obfuscation_when_it_is_on) {
    // s1=8 puts 8 bytes before the initiation and h1=7000 goes in its type field. s2=16 does the
    // same for the response, with a type in 500–600. s4=4 and h4=9 apply to data messages.
    auto h = start("s2=16\nh2=500-600\ns1=8\nh1=7000\ns4=4\nh4=9\n");
    ASSERT_TRUE(h) << h.error();
    const Bytes init_out = server_receive();  // the client's own initiation, prefixed
    ASSERT_EQ(init_out.size(), 148u + 8u);
    // The type field follows the 8 prefix bytes; its two low bytes, read little-endian, give 7000.
    EXPECT_EQ(init_out[8] | init_out[9] << 8, 7000);

    Bytes init(8 + 148, 0x33);
    init[8] = 0x58;  // 7000 little-endian, as the peer would send it
    init[9] = 0x1B;
    init[10] = init[11] = 0;
    // MAC1 as the peer makes it, over the changed message, under the client's public key.
    Key own_private{}, own_public{};
    for (size_t i = 0; i < own_private.size(); ++i) own_private[i] = static_cast<uint8_t>(i);
    // Derives the public key from the 32 private bytes 0–31 by X25519 base-point multiplication,
    // using libsodium.
    ASSERT_EQ(crypto_scalarmult_base(own_public.data(), own_private.data()), 0);
    // MAC1 is computed over the message without its 8 prefix bytes, the part that follows the
    // prefix.
    recompute_mac1(std::span(init).subspan(8), own_public);
    server_send(init);
    const Bytes response = server_receive();
    ASSERT_EQ(response.size(), 16u + 92u);
    // The type word starts after the 16 prefix bytes and is read little-endian; h2=500-600 allows
    // any value in that range.
    const uint32_t word =
        response[16] | response[17] << 8 | response[18] << 16 | uint32_t{response[19]} << 24;
    EXPECT_GE(word, 500u);
    EXPECT_LE(word, 600u);

    // Four prefix bytes (s4=4), then 9 in place of the data type (h4=9), then the inner packet.
    Bytes data{0, 0, 0, 0, 9, 0, 0, 0};
    const Bytes inner = ip_packet(60, 0x44);
    data.insert(data.end(), inner.begin(), inner.end());
    server_send(data);
    EXPECT_EQ(adapter_written(), inner);
    Bytes junk{1, 2, 3, 4, 5, 6, 7, 8, 77, 0, 0, 0};  // fits no form: dropped
    server_send(junk);
    const Bytes out = ip_packet(40, 0x45);
    fake.inject(out.data(), static_cast<uint32_t>(out.size()));
    const Bytes wire = server_receive();
    // The client's own data leaves as 4 prefix bytes, the 4-byte header and the 40-byte packet,
    // with 9 as the type just after the prefix.
    ASSERT_EQ(wire.size(), 4u + 4u + 40u);
    EXPECT_EQ(wire[4], 9);
}

TEST_F(TunnelFixture, a_packet_that_finds_the_ring_full_is_dropped_uncounted) {
    auto h = start();
    ASSERT_TRUE(h) << h.error();
    expect_initiation();
    // With no free send slots, the fake adapter cannot take the next decrypted packet.
    fake.set_send_slots(0);
    server_send(data_message(ip_packet(500, 1)));
    sync_with_worker();
    EXPECT_EQ(counters(*h).rx_bytes, 0u);
    // The packet was neither written to the adapter nor counted.
    EXPECT_EQ(fake.count(LKTUN_FAKE_PACKETS_SENT), 0u);
    // Once slots are back, the next packet goes through, and only its 300 bytes are counted.
    fake.set_send_slots(64);
    server_send(data_message(ip_packet(300, 2)));
    EXPECT_EQ(adapter_written(), ip_packet(300, 2));
    sync_with_worker();
    EXPECT_EQ(counters(*h).rx_bytes, 300u);
}

TEST_F(TunnelFixture, a_failed_take_ends_only_that_step) {
    auto h = start();
    ASSERT_TRUE(h) << h.error();
    expect_initiation();
    // The fake's next receive from the adapter fails with EIO. The injected packet still reaching
    // the server shows the worker kept going.
    fake.faults.fail(LKTUN_FAKE_RECEIVE, EIO);
    const Bytes p = ip_packet(64, 7);
    fake.inject(p.data(), static_cast<uint32_t>(p.size()));
    EXPECT_EQ(server_receive(), data_message(p));  // taken on a later pass
}

TEST_F(TunnelFixture, after_stop_nothing_moves_and_the_socket_is_closed) {
    auto h = start();
    ASSERT_TRUE(h) << h.error();
    expect_initiation();
    const Bytes p = ip_packet(100, 9);
    fake.inject(p.data(), static_cast<uint32_t>(p.size()));
    ASSERT_EQ(server_receive(), data_message(p));
    sync_with_worker();

    stop_tunnel(*h);
    // stop_tunnel leaves the handle with no worker, and the fake with no open session or adapter.
    EXPECT_FALSE(h->worker);
    EXPECT_EQ(fake.count(LKTUN_FAKE_OPEN_SESSIONS), 0u);
    EXPECT_EQ(fake.count(LKTUN_FAKE_OPEN_ADAPTERS), 0u);
    // Call counts taken just after the stop; any later adapter call by the tunnel would raise
    // them.
    const uint64_t receives = fake.count(LKTUN_FAKE_RECEIVE);
    const uint64_t sends = fake.count(LKTUN_FAKE_SEND) + fake.count(LKTUN_FAKE_ALLOCATE);
    fake.inject(p.data(), static_cast<uint32_t>(p.size()));

    // The client's port is closed: the loopback answers with port unreachable.
    ASSERT_EQ(connect(server.get(), reinterpret_cast<sockaddr*>(&client_addr), client_len), 0);
    const Bytes d = data_message(p);
    send(server.get(), d.data(), d.size(), 0);
    ASSERT_TRUE(readable(server.get()));
    uint8_t buf[64];
    EXPECT_LT(recv(server.get(), buf, sizeof buf, MSG_DONTWAIT), 0);
    EXPECT_EQ(errno, ECONNREFUSED);
    EXPECT_EQ(fake.count(LKTUN_FAKE_RECEIVE), receives);
    EXPECT_EQ(fake.count(LKTUN_FAKE_SEND) + fake.count(LKTUN_FAKE_ALLOCATE), sends);
    // The fake counted no calls it classes as stray.
    EXPECT_EQ(fake.count(LKTUN_FAKE_STRAY_CALLS), 0u);

    // The counters stay readable after the stop and keep the 100 bytes sent before it.
    const Values kept = counters(*h);
    EXPECT_EQ(kept.tx_bytes, 100u);
    stop_tunnel(*h);  // a second stop returns at once
    EXPECT_EQ(counters(*h).tx_bytes, kept.tx_bytes);
}

// The worker's wait then has no timeout: a packet on either side or the stop must still end it.
TEST_F(TunnelFixture, with_no_timer_armed_traffic_and_stop_still_wake_the_worker) {
    engine_due = no_timer_due;
    auto h = start();
    ASSERT_TRUE(h) << h.error();
    expect_initiation();
    const Bytes out = ip_packet(300, 0x41);
    fake.inject(out.data(), static_cast<uint32_t>(out.size()));
    EXPECT_EQ(server_receive(), data_message(out));
    const Bytes in = ip_packet(400, 0x42);
    server_send(data_message(in));
    EXPECT_EQ(adapter_written(), in);
    sync_with_worker();
    stop_tunnel(*h);
    EXPECT_FALSE(h->worker);
    EXPECT_EQ(fake.count(LKTUN_FAKE_OPEN_SESSIONS), 0u);
}

TEST_F(TunnelFixture, dropping_the_handle_stops_the_worker) {
    // Each thread of the process is one entry in /proc/self/task, so the worker shows up as
    // exactly one more.
    const size_t threads = entries("/proc/self/task");
    {
        auto h = start();
        ASSERT_TRUE(h) << h.error();
        EXPECT_EQ(entries("/proc/self/task"), threads + 1);
    }
    EXPECT_EQ(entries("/proc/self/task"), threads);
    EXPECT_EQ(fake.count(LKTUN_FAKE_OPEN_SESSIONS), 0u);
    EXPECT_EQ(fake.count(LKTUN_FAKE_OPEN_ADAPTERS), 0u);
}

TEST_F(TunnelFixture, reuses_an_existing_adapter_or_creates_one_with_the_tunnel_type) {
    {
        auto h = start();
        ASSERT_TRUE(h) << h.error();
        // No adapter of that name exists after the reset, so one is created, with "Larkspire" as
        // its tunnel type.
        EXPECT_EQ(fake.count(LKTUN_FAKE_CREATE), 1u);
        ASSERT_NE(fake.tunnel_type("Larkspire"), nullptr);
        EXPECT_STREQ(fake.tunnel_type("Larkspire"), "Larkspire");
    }
    fake.reset();
    // With an adapter of that name already present, the start opens it and creates none.
    fake.add_adapter("Larkspire");
    auto h = start();
    ASSERT_TRUE(h) << h.error();
    EXPECT_EQ(fake.count(LKTUN_FAKE_OPEN), 1u);
    EXPECT_EQ(fake.count(LKTUN_FAKE_CREATE), 0u);
}

TEST_F(TunnelFixture, failed_starts_leave_nothing_behind) {
    // Each case sets up one failure, then checks the start's error prefix and that no thread,
    // descriptor, session or adapter is left behind.
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string extra;
        std::string library;
        std::string want_prefix;
    } cases[] = {
        {"missing library", [] {}, "", "/nonexistent/liblktun.so", "Failed to load library: "},
        {"relative library path", [] {}, "", "liblktun.so", "Failed to load library: "},
        {"library without the calls", [] {}, "", LKTUN_MISSING_SYMBOL_PATH, "Failed to load library: "},
        {"adapter", [this] { fake.faults.fail(LKTUN_FAKE_CREATE, EPERM); }, "", LKTUN_FAKE_PATH,
         "Failed to create adapter"},
        {"address", [this] { address_failure = "Failed to set the adapter address: test"; }, "",
         LKTUN_FAKE_PATH, "Failed to set the adapter address: test"},
        {"session", [this] { fake.faults.fail(LKTUN_FAKE_START, ENOMEM); }, "", LKTUN_FAKE_PATH,
         "WintunStartSession failed"},
    };
    for (const auto& c : cases) {
        // Both the fake and address_failure are cleared, so each case fails only in its own way.
        fake.reset();
        address_failure.reset();
        c.arrange();
        // Counted after the arrangement and just before the start, so only what the start leaves
        // open is compared.
        const size_t threads = entries("/proc/self/task"), fds = entries("/proc/self/fd");
        auto h = start(c.extra, c.library);
        ASSERT_FALSE(h) << c.name;
        EXPECT_EQ(h.error().substr(0, c.want_prefix.size()), c.want_prefix) << c.name << ": " << h.error();
        EXPECT_EQ(entries("/proc/self/task"), threads) << c.name;
        EXPECT_EQ(entries("/proc/self/fd"), fds) << c.name;
        EXPECT_EQ(fake.count(LKTUN_FAKE_OPEN_SESSIONS), 0u) << c.name;
        EXPECT_EQ(fake.count(LKTUN_FAKE_OPEN_ADAPTERS), 0u) << c.name;
    }
}

// An IPv6 loopback endpoint makes the start fail with an error containing "os error", and leaves
// no descriptor, session or adapter open.
TEST_F(TunnelFixture, an_ipv6_endpoint_fails_at_connect) {
    auto cfg = parse_config(
        "private_key=AAUIAtANDqtOTPzRFC1OWrPPAwXKESOQNOeeKrhjHt1=\n"
        "public_key=ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj8=\nendpoint=[::1]:51820\n");
    ASSERT_TRUE(cfg);
    const size_t fds = entries("/proc/self/fd");
    auto h = start_tunnel(LKTUN_FAKE_PATH, "Larkspire", "10.66.0.2", std::move(*cfg), seams());
    ASSERT_FALSE(h);
    EXPECT_NE(h.error().find("os error"), std::string::npos) << h.error();
    EXPECT_EQ(entries("/proc/self/fd"), fds);
    EXPECT_EQ(fake.count(LKTUN_FAKE_OPEN_SESSIONS), 0u);
    EXPECT_EQ(fake.count(LKTUN_FAKE_OPEN_ADAPTERS), 0u);
}

TEST_F(TunnelFixture, an_engine_that_cannot_be_made_fails_the_start) {
    TunnelSeams s = seams();
    s.make_engine = [](const EngineKeys&) -> lk::Expected<std::unique_ptr<TunnelEngine>, std::string> {
        // The engine's error text comes back from start_tunnel unchanged.
        return lk::unexpected(std::string("invalid private key"));
    };
    auto cfg = parse_config(config_text());
    ASSERT_TRUE(cfg);
    auto h = start_tunnel(LKTUN_FAKE_PATH, "Larkspire", "10.66.0.2", std::move(*cfg), s);
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error(), "invalid private key");
    EXPECT_EQ(fake.count(LKTUN_FAKE_OPEN_SESSIONS), 0u);
    EXPECT_EQ(fake.count(LKTUN_FAKE_OPEN_ADAPTERS), 0u);
}

TEST(HandshakeTime, unix_seconds_rules) {
    using std::chrono::system_clock;
    // The clock stands 700 ms past a whole second. Each case's `since` is subtracted from it and
    // the result is floored to whole seconds.
    const auto now = system_clock::time_point(std::chrono::seconds(1'700'000'000) + 700ms);
    struct Case {
        std::optional<std::chrono::nanoseconds> since;
        uint64_t want;
    } cases[] = {
        {std::nullopt, 0},
        {0ns, 1'700'000'000},
        {500ms, 1'700'000'000},
        {800ms, 1'699'999'999},
        {std::chrono::seconds(1'700'000'000), 0},
        {std::chrono::seconds(1'800'000'000), 0},
    };
    for (const auto& c : cases) EXPECT_EQ(handshake_unix_sec(c.since, now), c.want);
    // A clock 5 s before the epoch minus 1 s is also negative: 0.
    EXPECT_EQ(handshake_unix_sec(1s, system_clock::time_point(-std::chrono::seconds(5))), 0u);
}

}  // namespace
}  // namespace lkwg
