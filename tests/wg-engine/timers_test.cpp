// Rekey, expiry, retries and keepalives, stepped with the manual clock.
#include <gtest/gtest.h>

#include "src/protocol_limits.h"
#include "wg-engine/engine_pair.h"

namespace {

using namespace std::chrono_literals;
using wg::ResultKind;
using wgtest::Bytes;
using wgtest::ipv4_packet;
namespace limits = wg::limits;

using TimersTest = wgtest::EnginePair;

uint32_t sender_index(const Bytes& initiation) {
    return uint32_t(initiation[4]) | uint32_t(initiation[5]) << 8 | uint32_t(initiation[6]) << 16 |
           uint32_t(initiation[7]) << 24;
}

TEST_F(TimersTest, unanswered_initiation_is_retried_with_jitter_then_given_up) {
    link_up = false;
    ASSERT_EQ(send(a, ipv4_packet(60, 1)).kind, ResultKind::write_to_network);
    const auto began = clock.since_boot();
    advance(limits::rekey_timeout - 1ms);
    EXPECT_EQ(tick(a).kind, ResultKind::done);  // not before the timeout

    std::vector<Bytes> initiations{a.sent[0]};
    wg::Result r;
    for (int i = 0; i < 100; ++i) {
        advance(limits::rekey_timeout + limits::rekey_jitter_max);
        r = tick(a);
        if (r.kind != ResultKind::write_to_network) break;
        initiations.push_back(a.sent.back());
    }
    EXPECT_EQ(r.kind, ResultKind::error);
    EXPECT_EQ(r.error, wg::Error::connection_expired);
    EXPECT_GE(clock.since_boot() - began, limits::rekey_attempt_time);
    EXPECT_GE(initiations.size(), 15u);
    for (size_t i = 1; i < initiations.size(); ++i) {
        EXPECT_EQ(initiations[i].size(), wg::initiation_size);
        EXPECT_NE(Bytes(initiations[i].begin() + 8, initiations[i].begin() + 40),
                  Bytes(initiations[i - 1].begin() + 8, initiations[i - 1].begin() + 40))
            << "each retry has a new ephemeral key";
        EXPECT_NE(sender_index(initiations[i]), sender_index(initiations[i - 1]));
    }
    EXPECT_EQ(a.stats().queue_overflow, 1u);  // the queued packet was dropped
    advance(1h);
    EXPECT_EQ(tick(a).kind, ResultKind::done);  // nothing more until there is traffic again

    link_up = true;
    ASSERT_EQ(send(a, ipv4_packet(60, 2)).kind, ResultKind::write_to_network);
    pump();
    ASSERT_EQ(b.tunnel.size(), 1u);
    EXPECT_EQ(b.tunnel[0], ipv4_packet(60, 2));
}

TEST_F(TimersTest, retry_delay_stays_within_the_jitter) {
    for (int i = 0; i < 200; ++i) {
        const auto d = wg::retransmit_delay();
        EXPECT_GE(d, limits::rekey_timeout);
        EXPECT_LT(d, limits::rekey_timeout + limits::rekey_jitter_max);
    }
}

TEST_F(TimersTest, initiator_rekeys_when_sending_on_an_old_session) {
    connect();
    const uint32_t old_index = a.state().current->local_index;
    run(limits::rekey_after_time - 1s);
    send(a, ipv4_packet(60, 2));
    pump();
    EXPECT_EQ(tick(a).kind, ResultKind::done);
    EXPECT_EQ(a.state().current->local_index, old_index);
    advance(2s);
    EXPECT_EQ(send(a, ipv4_packet(60, 3)).kind, ResultKind::write_to_network);  // still sent on the old one
    pump();
    EXPECT_EQ(b.tunnel.size(), 3u);
    ASSERT_EQ(tick(a).kind, ResultKind::write_to_network);
    EXPECT_EQ(a.sent.back().size(), wg::initiation_size);
    pump();
    EXPECT_NE(a.state().current->local_index, old_index);
    ASSERT_TRUE(a.state().previous);
    EXPECT_EQ(a.state().previous->local_index, old_index);
    EXPECT_EQ(b.engine->time_since_last_handshake(), std::chrono::nanoseconds(0));
}

TEST_F(TimersTest, responder_does_not_rekey_on_time_alone) {
    connect();
    advance(limits::rekey_after_time + 1s);
    send(b, ipv4_packet(60, 2));
    pump();
    EXPECT_EQ(tick(b).kind, ResultKind::done);
    EXPECT_FALSE(b.state().pending);
}

TEST_F(TimersTest, previous_session_still_decrypts_after_rekey) {
    connect();
    advance(limits::rekey_after_time + 1s);
    const auto r = a.engine->encapsulate(ipv4_packet(60, 9), a.buf);
    const Bytes old_message(r.packet.begin(), r.packet.end());
    tick(a);
    pump();
    ASSERT_TRUE(b.state().previous);
    deliver(b, old_message);
    ASSERT_EQ(b.tunnel.size(), 2u);
    EXPECT_EQ(b.tunnel.back(), ipv4_packet(60, 9));
}

TEST_F(TimersTest, initiator_rekeys_when_receiving_near_the_reject_time) {
    connect();
    advance(limits::rekey_on_receive_age + 1s);
    send(b, ipv4_packet(60, 2));
    pump();
    ASSERT_EQ(a.tunnel.size(), 1u);
    ASSERT_EQ(tick(a).kind, ResultKind::write_to_network);
    EXPECT_EQ(a.sent.back().size(), wg::initiation_size);
}

TEST_F(TimersTest, session_is_not_used_after_the_reject_time) {
    connect();
    const auto r = a.engine->encapsulate(ipv4_packet(60, 5), a.buf);
    const Bytes late(r.packet.begin(), r.packet.end());
    link_up = false;
    advance(limits::reject_after_time);
    deliver(b, late);
    EXPECT_EQ(b.stats().expired_session, 1u);
    const auto sent = send(a, ipv4_packet(60, 6));
    ASSERT_EQ(sent.kind, ResultKind::write_to_network);
    EXPECT_EQ(sent.packet.size(), wg::initiation_size);
}

TEST_F(TimersTest, message_count_limits) {
    connect();
    auto& current = *a.state().current;
    current.send_counter = limits::rekey_after_messages;
    EXPECT_EQ(send(a, ipv4_packet(60, 1)).packet.size(), wg::transport_overhead + 64);
    EXPECT_TRUE(a.state().want_initiation);

    a.state().want_initiation = false;
    a.state().timers.last_initiation_sent.reset();
    current.send_counter = limits::reject_after_messages;
    const auto r = send(a, ipv4_packet(60, 2));
    EXPECT_EQ(r.packet.size(), wg::initiation_size);
}

TEST_F(TimersTest, receiver_refuses_counters_at_the_reject_limit) {
    connect();
    a.state().current->send_counter = limits::reject_after_messages - 1;
    send(a, ipv4_packet(60, 1));
    pump();
    EXPECT_EQ(b.tunnel.size(), 2u);
    // Forge the counter field up to the limit: refused before any decryption.
    Bytes forged = a.sent.back();
    forged[8] = static_cast<uint8_t>(forged[8] + 1);
    deliver(b, forged);
    EXPECT_EQ(b.stats().expired_session, 1u);
}

TEST_F(TimersTest, passive_keepalive_after_receiving_without_sending) {
    connect();  // B received data and has sent nothing since
    advance(limits::keepalive_timeout - 1ms);
    EXPECT_EQ(tick(b).kind, ResultKind::done);
    advance(1ms);
    const auto r = tick(b);
    ASSERT_EQ(r.kind, ResultKind::write_to_network);
    EXPECT_EQ(r.packet.size(), wg::transport_overhead);
    pump();
    EXPECT_TRUE(a.tunnel.empty());
    advance(limits::keepalive_timeout * 2);
    EXPECT_EQ(tick(b).kind, ResultKind::done);  // only one per received data
    EXPECT_EQ(tick(a).kind, ResultKind::done);  // a received keepalive asks for nothing
}

TEST_F(TimersTest, no_passive_keepalive_when_replies_flow) {
    connect();
    advance(5s);
    send(b, ipv4_packet(60, 2));
    pump();
    advance(limits::keepalive_timeout - 1s);
    EXPECT_EQ(tick(b).kind, ResultKind::done);
}

TEST_F(TimersTest, new_handshake_when_sent_data_gets_no_answer) {
    connect();
    run(limits::keepalive_timeout + 1s);  // B's keepalive answers the first packet
    link_up = false;
    send(a, ipv4_packet(60, 2));
    advance(limits::keepalive_timeout + limits::rekey_timeout - 1ms);
    EXPECT_EQ(tick(a).kind, ResultKind::done);
    advance(1ms);
    const auto r = tick(a);
    ASSERT_EQ(r.kind, ResultKind::write_to_network);
    EXPECT_EQ(r.packet.size(), wg::initiation_size);
}

// A peer that stops answering for a while (a paused server) answers the last retry only as the
// next is almost due. The handshake that completes then meets every wish for one made meanwhile: a
// further initiation right behind it would make the peer drop the session it has just answered
// before our first packet on it reached its data path.
TEST_F(TimersTest, a_handshake_answered_late_is_not_followed_by_another_initiation) {
    connect();
    run(limits::keepalive_timeout + 1s);
    link_up = false;
    Bytes last_initiation;
    std::chrono::nanoseconds sent_at{};
    // Until the data's own no-answer timer has asked for a handshake while a retry is under way.
    for (int second = 0; second < 120 && !(a.state().want_initiation && a.state().pending); ++second) {
        send(a, ipv4_packet(60, static_cast<uint8_t>(second)));
        while (tick(a).kind == ResultKind::write_to_network) {
        }
        if (a.sent.back().size() == wg::initiation_size && a.sent.back() != last_initiation) {
            last_initiation = a.sent.back();
            sent_at = clock.since_boot();
        }
        advance(1s);
    }
    ASSERT_TRUE(a.state().want_initiation);
    ASSERT_FALSE(last_initiation.empty());
    if (clock.since_boot() < sent_at + limits::rekey_timeout)
        advance(sent_at + limits::rekey_timeout - clock.since_boot());

    link_up = true;
    deliver(b, last_initiation);
    pump();
    ASSERT_FALSE(a.state().pending.has_value()) << "the answer completed the handshake";
    const size_t sent_before = a.sent.size();
    while (tick(a).kind == ResultKind::write_to_network) {
    }
    for (size_t i = sent_before; i < a.sent.size(); ++i)
        EXPECT_NE(a.sent[i].size(), wg::initiation_size) << "a second initiation right behind the first";
    pump();
    send(a, ipv4_packet(60, 0x77));
    pump();
    ASSERT_FALSE(b.tunnel.empty());
    EXPECT_EQ(b.tunnel.back(), ipv4_packet(60, 0x77));
}

TEST_F(TimersTest, persistent_keepalive_starts_the_session_and_keeps_it_alive) {
    make({.keepalive = 25}, {});
    ASSERT_EQ(tick(a).kind, ResultKind::write_to_network);
    pump();
    ASSERT_TRUE(a.state().current);
    EXPECT_EQ(a.sent.back().size(), wg::transport_overhead);  // the confirmation

    advance(24s);
    EXPECT_EQ(tick(a).kind, ResultKind::done);
    advance(1s);
    auto r = tick(a);
    ASSERT_EQ(r.kind, ResultKind::write_to_network);
    EXPECT_EQ(r.packet.size(), wg::transport_overhead);
    pump();

    // Traffic pushes the next one back: B's passive keepalive answers the packet 10 s later,
    // and A's next keepalive comes 25 s after that.
    run(20s);
    const size_t sent_before = a.sent.size();
    send(a, ipv4_packet(60, 1));
    pump();
    run(limits::keepalive_timeout + 25s - 1s);
    EXPECT_EQ(a.sent.size(), sent_before + 1);
    run(2s);
    ASSERT_EQ(a.sent.size(), sent_before + 2);
    EXPECT_EQ(a.sent.back().size(), wg::transport_overhead);
}

TEST_F(TimersTest, no_keepalive_configured_means_silence) {
    advance(1h);
    EXPECT_EQ(tick(a).kind, ResultKind::done);
    EXPECT_TRUE(a.sent.empty());
}

TEST_F(TimersTest, keys_are_wiped_after_long_silence) {
    connect();
    run(limits::zero_keys_after - 1s, 1s);
    EXPECT_TRUE(a.state().current);
    run(2s, 1s);
    EXPECT_FALSE(a.state().current);
    EXPECT_FALSE(a.state().previous);
    EXPECT_FALSE(b.state().current);
    const auto r = send(a, ipv4_packet(60, 2));
    EXPECT_EQ(r.packet.size(), wg::initiation_size);
    pump();
    EXPECT_EQ(b.tunnel.size(), 2u);
}

// A machine that sleeps with a session up: the engine's clock counts the sleep, so on resume the
// session is as old as it is. Past its reject time it is never used again, past the wipe its keys
// are gone, and either way the first packet after the resume starts a handshake: whether it comes
// before or after the worker's first run of the timers, and whether or not a handshake was under way
// when the machine went to sleep.
TEST_F(TimersTest, resume_from_sleep_starts_a_handshake_with_the_first_packet) {
    struct Case {
        const char* name;
        std::chrono::seconds asleep;
        bool timers_first;
        bool attempt_under_way;
    };
    const Case cases[] = {
        {"600 s, the packet first", 600s, false, false},
        {"600 s, the timers first", 600s, true, false},
        {"600 s, a handshake under way, the packet first", 600s, false, true},
        {"600 s, a handshake under way, the timers first", 600s, true, true},
        {"200 s, the packet first", 200s, false, false},
        {"200 s, the timers first", 200s, true, false},
        {"200 s, a handshake under way, the packet first", 200s, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        make({}, {});
        link_up = true;
        connect();
        run(limits::keepalive_timeout + 1s);  // quiet: the passive keepalive has answered
        const uint32_t old_remote = a.state().current->remote_index;
        if (c.attempt_under_way) {
            link_up = false;
            send(a, ipv4_packet(60, 1));
            run(limits::keepalive_timeout + limits::rekey_timeout + 1s);  // no answer: a handshake starts
            ASSERT_TRUE(a.state().timers.retransmit_handshake.has_value());
            link_up = true;
        }
        const auto handshake_age = *a.engine->time_since_last_handshake();

        advance(c.asleep);  // nothing runs while the machine sleeps

        EXPECT_EQ(*a.engine->time_since_last_handshake(), handshake_age + c.asleep);
        const size_t sent_before = a.sent.size();
        if (c.timers_first) {
            for (int guard = 0; guard < 10 && tick(a).kind != ResultKind::done; ++guard) {
            }
        }
        const Bytes packet = ipv4_packet(60, 0x5a);
        send(a, packet);
        ASSERT_GT(a.sent.size(), sent_before) << "nothing left with the first packet";
        EXPECT_EQ(a.sent[sent_before].size(), wg::initiation_size);
        pump();
        ASSERT_FALSE(b.tunnel.empty());
        EXPECT_EQ(b.tunnel.back(), packet);
        for (size_t i = sent_before; i < a.sent.size(); ++i) {
            if (a.sent[i].size() < wg::transport_overhead || a.sent[i][0] != 4) continue;
            // A transport message's receiver index stands where an initiation's sender does.
            EXPECT_NE(sender_index(a.sent[i]), old_remote) << "sent on the session from before the sleep";
        }
        EXPECT_EQ(a.engine->time_since_last_handshake(), std::chrono::nanoseconds(0));
    }
}

// A worker that sleeps until next_timer_due() sees each retry when it leaves, and nothing after
// the handshake is given up.
TEST_F(TimersTest, next_timer_due_is_when_each_retry_leaves) {
    link_up = false;
    send(a, ipv4_packet(60, 1));
    wg::Result r;
    for (int i = 0; i < 100; ++i) {
        const auto due = a.engine->next_timer_due();
        ASSERT_TRUE(due);
        EXPECT_GE(*due, limits::rekey_timeout);
        EXPECT_LT(*due, limits::rekey_timeout + limits::rekey_jitter_max);
        advance(*due - 1ms);
        EXPECT_EQ(tick(a).kind, ResultKind::done);
        advance(1ms);
        r = tick(a);
        if (r.kind != ResultKind::write_to_network) break;
        EXPECT_EQ(r.packet.size(), wg::initiation_size);
    }
    EXPECT_EQ(r.error, wg::Error::connection_expired);
    EXPECT_FALSE(a.engine->next_timer_due());
}

TEST_F(TimersTest, next_timer_due_table) {
    struct Case {
        const char* name;
        std::optional<uint16_t> keepalive;
        bool connected;
        std::optional<std::chrono::nanoseconds> a_due, b_due;
    };
    const Case cases[] = {
        {"fresh, no keepalive", std::nullopt, false, std::nullopt, std::nullopt},
        {"fresh, keepalive due at once", 25, false, 0ns, std::nullopt},
        // A sent data (a new handshake if unanswered), B received it (a passive keepalive).
        {"after the first packet", std::nullopt, true, limits::keepalive_timeout + limits::rekey_timeout,
         limits::keepalive_timeout},
        {"after the first packet, keepalive", 25, true, limits::keepalive_timeout + limits::rekey_timeout,
         limits::keepalive_timeout},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        make({.keepalive = c.keepalive}, {});
        if (c.connected) {
            send(a, ipv4_packet(60, 1));
            pump();
        }
        EXPECT_EQ(a.engine->next_timer_due(), c.a_due);
        EXPECT_EQ(b.engine->next_timer_due(), c.b_due);
    }
}

// The state a responder is in while its peer's handshake waits to be confirmed: a keepalive wants a
// handshake but may not start one yet; the wait ends when that hold does.
TEST_F(TimersTest, next_timer_due_waits_out_the_hold_on_a_wanted_handshake) {
    make({}, {.keepalive = 25});
    b.state().timers.persistent_keepalive.reset();
    send(a, ipv4_packet(60, 1));
    ASSERT_EQ(in_flight.size(), 1u);
    const Bytes initiation = in_flight.front().second;
    in_flight.clear();
    link_up = false;  // B's response is lost: B keeps an unconfirmed session
    deliver(b, initiation);
    ASSERT_TRUE(b.state().next);
    advance(1s);
    b.state().timers.persistent_keepalive = clock.since_boot();
    EXPECT_EQ(tick(b).kind, ResultKind::done);
    ASSERT_TRUE(b.state().want_initiation);
    const auto due = b.engine->next_timer_due();
    ASSERT_TRUE(due);
    EXPECT_EQ(*due, limits::rekey_timeout - 1s);
    advance(*due - 1ms);
    EXPECT_EQ(tick(b).kind, ResultKind::done);
    advance(1ms);
    const auto r = tick(b);
    ASSERT_EQ(r.kind, ResultKind::write_to_network);
    EXPECT_EQ(r.packet.size(), wg::initiation_size);
}

// An idle tunnel with a persistent keepalive, driven only by next_timer_due(): the keepalives leave
// on time, the session survives, and the worker wakes for nothing else.
TEST_F(TimersTest, sleeping_until_due_keeps_a_keepalive_tunnel_alive) {
    make({.keepalive = 25}, {});
    EXPECT_EQ(sleep_run(1s), 1);  // the first keepalive brings the session up
    ASSERT_TRUE(a.state().current);
    const size_t sent = a.sent.size();
    const int wakeups = sleep_run(100s);
    EXPECT_EQ(a.sent.size() - sent, 4u);
    EXPECT_EQ(wakeups, 4);
    send(b, ipv4_packet(60, 7));
    pump();
    ASSERT_EQ(a.tunnel.size(), 1u);
    EXPECT_EQ(a.tunnel[0], ipv4_packet(60, 7));
}

// Without a keepalive an idle tunnel has one last thing to do, wipe its keys; then nothing is due.
TEST_F(TimersTest, sleeping_until_due_wipes_keys_then_nothing_is_due) {
    connect();
    const int wakeups = sleep_run(limits::zero_keys_after + 1s);
    EXPECT_LE(wakeups, 4);
    EXPECT_FALSE(a.state().current);
    EXPECT_FALSE(b.state().current);
    EXPECT_FALSE(a.engine->next_timer_due());
    EXPECT_FALSE(b.engine->next_timer_due());
}

}  // namespace
