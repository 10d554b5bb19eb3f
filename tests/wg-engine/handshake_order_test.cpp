// Handshakes in the orders their messages can meet on a real network: both sides initiating at
// once, a response lost, a retry crossing an answer, a session confirmed by the peer's data. In
// every order the timers hold afterwards: no initiation stays pending past the attempt time, the
// initiator of the session in use rekeys it after the rekey time without a packet lost, and data
// that gets no answer brings a new initiation.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <map>

#include "src/protocol_limits.h"
#include "wg-engine/engine_pair.h"

namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;
using wg::ResultKind;
using wgtest::Bytes;
using wgtest::ipv4_packet;
using wgtest::Side;
namespace limits = wg::limits;

// The longest an initiation may wait for its answer: the attempt ends at the first retry due after
// the attempt time.
constexpr nanoseconds longest_pending =
    limits::rekey_attempt_time + limits::rekey_timeout + limits::rekey_jitter_max;

class HandshakeOrder : public wgtest::EnginePair {
public:
    // What the orderings below play with.
    using EnginePair::a;
    using EnginePair::advance;
    using EnginePair::b;
    using EnginePair::deliver;
    using EnginePair::pump;
    using EnginePair::send;
    using EnginePair::tick;

protected:
    static constexpr nanoseconds step = 10ms;

    struct SideLog {
        std::map<uint32_t, nanoseconds> pending_since;  // by the initiation's local index
        nanoseconds longest_pending{};
        uint32_t last_current = 0;
        std::vector<std::pair<nanoseconds, bool>> handshakes;  // when a new session became current; ours?
        uint64_t packets_sent = 0;
    };
    SideLog log_a, log_b;
    uint8_t serial = 0;

    SideLog& log(Side& s) { return &s == &a ? log_a : log_b; }

public:
    std::deque<std::pair<Side*, Bytes>> take_in_flight() {
        auto taken = std::move(in_flight);
        in_flight.clear();
        return taken;
    }
    // The one datagram on its way, taken off the link to be delivered later (or never).
    Bytes hold() {
        auto taken = take_in_flight();
        EXPECT_EQ(taken.size(), 1u);
        return taken.empty() ? Bytes{} : taken.front().second;
    }
    // Delivers the one datagram on its way, and nothing that it brings.
    void pass() {
        auto taken = take_in_flight();
        ASSERT_EQ(taken.size(), 1u);
        deliver(*taken.front().first, taken.front().second);
    }

protected:
    void observe(Side& s) {
        SideLog& l = log(s);
        const auto now = clock.since_boot();
        if (const auto& p = s.state().pending) {
            const auto [at, fresh] = l.pending_since.try_emplace(p->local_index, now);
            l.longest_pending = std::max(l.longest_pending, now - at->second);
        }
        if (s.state().current && s.state().current->local_index != l.last_current) {
            l.last_current = s.state().current->local_index;
            l.handshakes.emplace_back(now, s.state().current->initiator);
        }
    }

    // Runs S's timers as a worker does: again at once while they have something to send.
    void timers(Side& s) {
        for (int guard = 0; guard < 100 && tick(s).kind != ResultKind::done; ++guard) pump();
        pump();
        observe(s);
    }

public:
    // Sends one data packet from S (counted, so that losses show).
    void data(Side& s) {
        ++log(s).packets_sent;
        send(s, ipv4_packet(100, ++serial));
        pump();
        observe(s);
        observe(other(s));
    }

    // Lets D pass in small steps; with TRAFFIC both sides send a packet every second.
    void drive(nanoseconds d, bool traffic) {
        for (nanoseconds passed{}; passed < d; passed += step) {
            advance(step);
            timers(a);
            timers(b);
            if (traffic && passed % 1s == nanoseconds::zero()) {
                data(a);
                data(b);
            }
        }
    }

protected:
    // Drives until both sides have delivered a packet to the other, at most LIMIT.
    bool settle(nanoseconds limit) {
        for (nanoseconds passed{}; passed < limit; passed += 1s) {
            const size_t at_a = a.tunnel.size(), at_b = b.tunnel.size();
            drive(1s, true);
            if (a.tunnel.size() > at_a && b.tunnel.size() > at_b) return true;
        }
        return false;
    }

    static bool attempt_under_way(Side& s) {
        return s.state().pending.has_value() || s.state().timers.retransmit_handshake.has_value();
    }
};

struct Ordering {
    const char* name;
    std::function<void(HandshakeOrder&)> play;
};

// Waits for A's retry of its initiation and returns it, undelivered.
Bytes next_retry(HandshakeOrder& t) {
    for (int i = 0; i < 1000; ++i) {
        t.advance(10ms);
        if (t.tick(t.a).kind == ResultKind::write_to_network) return t.hold();
    }
    ADD_FAILURE() << "no retry";
    return {};
}

const Ordering orderings[] = {
    {"we_initiate", [](HandshakeOrder& t) { t.data(t.a); }},
    {"the_peer_initiates", [](HandshakeOrder& t) { t.data(t.b); }},
    {"both_initiate_at_once",
     [](HandshakeOrder& t) {
         t.send(t.a, ipv4_packet(60, 1));
         t.send(t.b, ipv4_packet(60, 2));
         // Each initiation reaches the other side before either answer does.
         for (auto& [to, d] : t.take_in_flight()) t.deliver(*to, d);
         t.pump();
     }},
    {"the_answer_to_our_initiation_is_lost",
     [](HandshakeOrder& t) {
         t.send(t.a, ipv4_packet(60, 1));
         t.pass();
         t.hold();
     }},
    {"a_retry_crosses_the_answer_to_the_first_try",
     [](HandshakeOrder& t) {
         t.send(t.a, ipv4_packet(60, 1));
         t.pass();
         const Bytes answer = t.hold();  // late: after the retry has left
         const Bytes retry = next_retry(t);
         t.deliver(t.a, answer);
         t.pump();
         t.deliver(t.b, retry);
         t.pump();
     }},
    {"ours_is_lost_and_the_peers_is_confirmed_by_its_data",
     [](HandshakeOrder& t) {
         t.send(t.a, ipv4_packet(60, 1));
         t.hold();
         t.send(t.b, ipv4_packet(60, 2));
         t.pump();
     }},
    {"ours_arrives_after_the_peers_session_carries_data",
     [](HandshakeOrder& t) {
         t.send(t.a, ipv4_packet(60, 1));
         const Bytes late = t.hold();
         t.send(t.b, ipv4_packet(60, 2));
         t.pump();
         t.advance(50ms);
         t.deliver(t.b, late);
         t.pump();
     }},
    {"the_peers_confirmation_is_lost_and_its_data_confirms",
     [](HandshakeOrder& t) {
         t.send(t.b, ipv4_packet(60, 2));
         t.pass();  // the initiation
         t.pass();  // the response
         t.hold();  // its first packet on the new session
         t.advance(1s);
         t.data(t.b);
     }},
    {"after_a_long_sleep_ours_is_lost_and_the_peers_answered",
     [](HandshakeOrder& t) {
         t.data(t.a);
         t.drive(limits::keepalive_timeout + 1s, false);
         t.advance(600s);  // asleep: nothing runs
         t.send(t.a, ipv4_packet(60, 1));
         t.hold();
         t.send(t.b, ipv4_packet(60, 2));
         t.pump();
     }},
};

void PrintTo(const Ordering& ordering, std::ostream* os) {
    *os << ordering.name;
}

class EveryOrdering : public HandshakeOrder, public ::testing::WithParamInterface<Ordering> {};

TEST_P(EveryOrdering, keeps_the_timers) {
    GetParam().play(*this);
    ASSERT_TRUE(settle(limits::rekey_attempt_time)) << "no traffic both ways after the handshakes";
    drive(limits::keepalive_timeout + limits::rekey_timeout, true);
    EXPECT_FALSE(attempt_under_way(a)) << "our initiation outlived the session that made it moot";
    EXPECT_FALSE(attempt_under_way(b)) << "the peer's initiation outlived the session that made it moot";

    // Both sides use one session, and one of them initiated it: that side's turn to rekey.
    ASSERT_TRUE(a.state().current && b.state().current);
    ASSERT_EQ(a.state().current->remote_index, b.state().current->local_index) << "not the same session";
    ASSERT_NE(a.state().current->initiator, b.state().current->initiator) << "one side initiated it";
    Side& initiator = a.state().current->initiator ? a : b;
    const size_t handshakes_before = log(initiator).handshakes.size();
    const auto created = initiator.state().current->created;
    const uint64_t sent_a = log_a.packets_sent, sent_b = log_b.packets_sent;
    const size_t got_a = a.tunnel.size(), got_b = b.tunnel.size();
    drive(std::max(limits::rekey_after_time - (clock.since_boot() - created), nanoseconds::zero()) + 5s,
          true);
    ASSERT_GT(log(initiator).handshakes.size(), handshakes_before) << "no rekey";
    const auto [rekeyed_at, ours] = log(initiator).handshakes[handshakes_before];
    EXPECT_TRUE(ours) << "the rekey was made by the side whose turn it was";
    EXPECT_GE(rekeyed_at - created, limits::rekey_after_time);
    EXPECT_LE(rekeyed_at - created, limits::rekey_after_time + 2s);
    EXPECT_EQ(b.tunnel.size() - got_b, log_a.packets_sent - sent_a) << "packets lost around the rekey";
    EXPECT_EQ(a.tunnel.size() - got_a, log_b.packets_sent - sent_b) << "packets lost around the rekey";

    // The peer goes away: our data gets no answer, and a new initiation follows.
    link_up = false;
    const size_t sent_before = a.sent.size();
    const auto cut_at = clock.since_boot();
    nanoseconds initiated_after{};
    for (nanoseconds passed{}; passed < 30s && initiated_after == nanoseconds::zero(); passed += 1s) {
        data(a);
        drive(1s, false);
        for (size_t i = sent_before; i < a.sent.size(); ++i) {
            if (a.sent[i].size() == wg::initiation_size) initiated_after = clock.since_boot() - cut_at;
        }
    }
    EXPECT_GT(initiated_after, nanoseconds::zero()) << "no initiation for unanswered data";
    EXPECT_LE(initiated_after, limits::keepalive_timeout + limits::rekey_timeout + 1s);

    EXPECT_LE(log_a.longest_pending, longest_pending);
    EXPECT_LE(log_b.longest_pending, longest_pending);
}

INSTANTIATE_TEST_SUITE_P(Handshakes, EveryOrdering, ::testing::ValuesIn(orderings),
                         [](const ::testing::TestParamInfo<Ordering>& ordering) {
                             return std::string(ordering.param.name);
                         });

}  // namespace
