#pragma once
// Two engines in one process joined by an in-memory link, on one manual clock.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "src/engine_state.h"
#include "wg/engine.h"

namespace wg {
struct EngineTestAccess {
    static Engine::State& state(Engine& e) { return *e.s_; }
};
}  // namespace wg

namespace wgtest {

using Bytes = std::vector<uint8_t>;

inline Bytes ipv4_packet(size_t size, uint8_t fill) {
    Bytes p(size, fill);
    p[0] = 0x45;
    p[2] = static_cast<uint8_t>(size >> 8);
    p[3] = static_cast<uint8_t>(size);
    return p;
}

inline Bytes ipv6_packet(size_t payload, uint8_t fill) {
    Bytes p(40 + payload, fill);
    p[0] = 0x60;
    p[4] = static_cast<uint8_t>(payload >> 8);
    p[5] = static_cast<uint8_t>(payload);
    return p;
}

inline wg::Key random_key() {
    wg::Key k;
    wg::crypto::random_bytes(k);
    return k;
}

struct Side {
    std::unique_ptr<wg::Engine> engine;
    Bytes buf = Bytes(65535);
    std::vector<Bytes> tunnel;  // packets it wrote to its tunnel
    std::vector<Bytes> sent;    // datagrams it sent
    wg::Engine::State& state() { return wg::EngineTestAccess::state(*engine); }
    const wg::Stats& stats() const { return engine->stats(); }
};

// The peer may send from any address.
inline std::vector<wg::AllowedIp> anywhere() {
    return {{AF_INET, {}, 0}, {AF_INET6, {}, 0}};
}

struct SideConfig {
    std::optional<wg::Key> psk = std::nullopt;
    std::optional<uint16_t> keepalive = std::nullopt;
    wg::RateLimiter* limiter = nullptr;
    std::vector<wg::AllowedIp> allowed_ips = anywhere();
    uint32_t mtu = 0;
};

class EnginePair : public ::testing::Test {
protected:
    wg::ManualClock clock;
    wg::Key a_key = random_key(), b_key = random_key();
    Side a, b;
    bool link_up = true;
    std::vector<Bytes> lost;
    std::deque<std::pair<Side*, Bytes>> in_flight;

    void SetUp() override { make({}, {}); }

    void make(const SideConfig& ca, const SideConfig& cb) {
        a = Side{};
        b = Side{};
        a.engine = build(a_key, wg::public_key_of(b_key), ca);
        b.engine = build(b_key, wg::public_key_of(a_key), cb);
    }

    std::unique_ptr<wg::Engine> build(const wg::Key& own, const wg::Key& peer, const SideConfig& c) {
        wg::EngineConfig config;
        config.private_key = own;
        config.peer_public_key = peer;
        config.preshared_key = c.psk;
        config.persistent_keepalive = c.keepalive;
        config.rate_limiter = c.limiter;
        config.allowed_ips = c.allowed_ips;
        config.mtu = c.mtu;
        config.clock = &clock;
        auto e = wg::Engine::create(config);
        EXPECT_TRUE(e.has_value());
        return std::move(e).value();
    }

    Side& other(Side& s) { return &s == &a ? b : a; }

    // What the tunnel worker does with a result of S.
    void handle(Side& s, const wg::Result& r) {
        if (r.kind == wg::ResultKind::write_to_network) {
            Bytes d(r.packet.begin(), r.packet.end());
            s.sent.push_back(d);
            if (link_up)
                in_flight.emplace_back(&other(s), d);
            else
                lost.push_back(d);
        } else if (r.kind == wg::ResultKind::write_to_tunnel_v4 ||
                   r.kind == wg::ResultKind::write_to_tunnel_v6) {
            s.tunnel.emplace_back(r.packet.begin(), r.packet.end());
        }
    }

    // Delivers one datagram to TO and follows the flush rule of the engine's API.
    wg::Result deliver(Side& to, const Bytes& d) {
        const wg::Result first = to.engine->decapsulate(nullptr, 0, d, to.buf);
        handle(to, first);
        if (first.kind == wg::ResultKind::done || first.kind == wg::ResultKind::error) return first;
        for (int guard = 0; guard < 1000; ++guard) {
            const wg::Result r = to.engine->decapsulate(nullptr, 0, {}, to.buf);
            if (r.kind == wg::ResultKind::done) return first;
            EXPECT_NE(r.kind, wg::ResultKind::error);
            handle(to, r);
        }
        ADD_FAILURE() << "flush never ended";
        return first;
    }

    void pump() {
        while (!in_flight.empty()) {
            auto [to, d] = in_flight.front();
            in_flight.pop_front();
            deliver(*to, d);
        }
    }

    wg::Result send(Side& s, const Bytes& packet) {
        const wg::Result r = s.engine->encapsulate(packet, s.buf);
        handle(s, r);
        return r;
    }

    wg::Result tick(Side& s) {
        const wg::Result r = s.engine->update_timers(s.buf);
        handle(s, r);
        return r;
    }

    // A completes a handshake with B, carrying one packet.
    void connect() {
        send(a, ipv4_packet(60, 0x11));
        pump();
        ASSERT_TRUE(a.state().current);
        ASSERT_TRUE(b.state().current);
    }

    void advance(std::chrono::nanoseconds d) { clock.advance(d); }

    // Lets time pass as a polling worker would: both engines' timers run every STEP. Every tick
    // also checks that a worker sleeping until next_timer_due() would not have missed it.
    void run(std::chrono::nanoseconds d, std::chrono::nanoseconds step = std::chrono::milliseconds(100)) {
        for (std::chrono::nanoseconds passed{}; passed < d; passed += step) {
            const auto since = clock.since_boot();
            const auto due_a = a.engine->next_timer_due(), due_b = b.engine->next_timer_due();
            advance(step);
            checked_tick(a, since, due_a);
            checked_tick(b, since, due_b);
            pump();
        }
    }

    void checked_tick(Side& s, std::chrono::nanoseconds since, std::optional<std::chrono::nanoseconds> due) {
        if (tick(s).kind == wg::ResultKind::done) return;
        ASSERT_TRUE(due.has_value()) << "a timer acted while none was due";
        EXPECT_LE(since + *due, clock.since_boot()) << "a timer acted before it was due";
    }

    // Lets time pass as a sleeping worker would: it wakes only when the earlier engine's timer is
    // due, then runs both engines' timers until they return nothing. Returns the wake-ups.
    int sleep_run(std::chrono::nanoseconds d) {
        const auto end = clock.since_boot() + d;
        int wakeups = 0;
        for (;;) {
            std::optional<std::chrono::nanoseconds> due;
            for (Side* s : {&a, &b}) {
                const auto x = s->engine->next_timer_due();
                if (x && (!due || *x < *due)) due = x;
            }
            if (!due || clock.since_boot() + *due > end) break;
            advance(*due);
            ++wakeups;
            for (Side* s : {&a, &b}) {
                for (int guard = 0; guard < 100 && tick(*s).kind != wg::ResultKind::done; ++guard) {
                }
            }
            pump();
        }
        advance(end - clock.since_boot());
        return wakeups;
    }
};

}  // namespace wgtest
