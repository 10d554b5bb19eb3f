/*
 * Checks the layer between the WireGuard engine and the UDP socket. send_to_network turns one
 * outgoing message into datagrams for a sink: special and junk datagrams before an initiation, a
 * per-type prefix, a type word drawn from a range, and MAC1 recomputed. receive_from_network
 * undoes this in the caller's buffer and returns a view of the plain message, or nothing when the
 * datagram is to be dropped. Settings come from parse_config, so the tests use the same keys a
 * config file carries. In round trips the sender's peer_key is passed as the receiver's own key,
 * as it would be at the peer.
 */
#include "lkwg/awg.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "lkwg/config.h"

namespace lkwg {
namespace {

using Bytes = std::vector<uint8_t>;

// Bytes count up from FIRST and wrap at 256, so counting_key(32) holds 32..63.
Key counting_key(uint8_t first) {
    Key k{};
    for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(first + i);
    return k;
}
// Outgoing handshake messages get MAC1 under peer_key, and receive checks MAC1 under own_key, so a
// message meant to pass a local receive is built under own_key.
const Key peer_key = counting_key(32);
const Key own_key = counting_key(100);

// Copies each datagram it is handed, so a test can count and compare everything one send produced.
struct RecordingSink : DatagramSink {
    std::vector<Bytes> sent;
    void send(std::span<const uint8_t> d) override { sent.emplace_back(d.begin(), d.end()); }
};

// Little-endian 32-bit read: bytes 2c 01 00 00 give 300, which is how type words are laid out.
uint32_t word_at(const Bytes& b, size_t at) {
    return uint32_t{b[at]} | uint32_t{b[at + 1]} << 8 | uint32_t{b[at + 2]} << 16 | uint32_t{b[at + 3]} << 24;
}

// A message of the given type and length with a fixed body pattern; MAC1 valid under KEY when given.
Bytes message(uint32_t type, size_t len, const Key* key = nullptr) {
    Bytes m(len);
    // Body bytes follow i*7+3 mod 256, so any shift or stray overwrite shows up when messages are
    // compared.
    for (size_t i = 0; i < len; ++i) m[i] = static_cast<uint8_t>(i * 7 + 3);
    // The first four bytes then become TYPE, little-endian; shorter messages get only as many
    // bytes as fit.
    for (size_t i = 0; i < 4 && i < len; ++i) m[i] = static_cast<uint8_t>(type >> (8 * i));
    // With a key, MAC1 is filled in so the message passes a MAC1 check under that key.
    if (key != nullptr) recompute_mac1(m, *key);
    return m;
}

// Takes M by value and recomputes MAC1 on the copy: if nothing changes, the MAC1 it carried was
// right.
bool mac1_valid(Bytes m, const Key& key) {
    const Bytes before = m;
    recompute_mac1(m, key);
    return m == before;
}

// Adds the three required keys to LINES and returns only the awg part; a parse failure fails the
// test and yields default parameters.
AwgParams parse_params(const std::string& lines) {
    auto cfg = parse_config(
        "private_key=AAUIAtANDqtOTPzRFC1OWrPPAwXKESOQNOeeKrhjHt1=\n"
        "public_key=ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj8=\nendpoint=1.2.3.4:5\n" +
        lines);
    EXPECT_TRUE(cfg) << cfg.error();
    return cfg ? cfg->awg : AwgParams{};
}

// Scratch holds max_datagram bytes, the room send_to_network is given to build each datagram.
struct AwgFixture : ::testing::Test {
    Bytes scratch = Bytes(max_datagram);
    RecordingSink sink;
    void send(const Bytes& d, const AwgParams& p) { send_to_network(sink, d, scratch, p, peer_key); }
};

// Pins MAC1 for an initiation (148 bytes, MAC1 at 116..131) and a response (92 bytes, MAC1 at
// 60..75) and checks that no byte outside MAC1 moves.
TEST(Mac1, matches_known_values) {
    const Bytes want148 = {0x08, 0xc3, 0xb1, 0x6f, 0x4c, 0x61, 0x33, 0xbb,
                           0x31, 0x9e, 0x5f, 0xb8, 0x7a, 0x44, 0x3d, 0x82};
    const Bytes want92 = {0xa1, 0xa7, 0x4b, 0x28, 0x05, 0x3e, 0x6f, 0x4d,
                          0x4c, 0x33, 0x1a, 0x29, 0xed, 0x7a, 0x5a, 0xc1};
    Bytes init = message(1, 148), resp = message(2, 92);
    const Bytes init_before = init;
    recompute_mac1(init, peer_key);
    recompute_mac1(resp, peer_key);
    EXPECT_EQ(Bytes(init.begin() + 116, init.begin() + 132), want148);
    EXPECT_EQ(Bytes(resp.begin() + 60, resp.begin() + 76), want92);
    EXPECT_EQ(Bytes(init.begin(), init.begin() + 116), Bytes(init_before.begin(), init_before.begin() + 116));
    EXPECT_EQ(Bytes(init.begin() + 132, init.end()), Bytes(init_before.begin() + 132, init_before.end()));
    // Type 4 is not a handshake form, so recompute_mac1 leaves it as it is.
    Bytes other = message(4, 100);
    const Bytes other_before = other;
    recompute_mac1(other, peer_key);
    EXPECT_EQ(other, other_before);
}

// Default parameters leave awg off, and both directions pass every datagram through, including
// two-byte and empty ones.
TEST_F(AwgFixture, defaults_pass_every_datagram_unchanged_both_ways) {
    const AwgParams defaults;
    EXPECT_FALSE(awg_enabled(defaults));
    const Bytes cases[] = {message(1, 148),  message(2, 92), message(3, 64), message(4, 32),
                           message(4, 1452), message(9, 40), Bytes{1, 0},    Bytes{}};
    for (const auto& d : cases) {
        sink.sent.clear();
        send(d, defaults);
        ASSERT_EQ(sink.sent.size(), 1u);
        EXPECT_EQ(sink.sent[0], d);
        Bytes rx = d;
        auto out = receive_from_network(rx, defaults, own_key);
        ASSERT_TRUE(out);
        // Receive hands back a view into rx itself, not a copy, as the pointer check shows.
        EXPECT_EQ(out->data(), rx.data());
        EXPECT_EQ(Bytes(out->begin(), out->end()), d);
    }
}

// jc=3 alone turns awg on, yet with jmax=0 no junk is sent.
TEST_F(AwgFixture, junk_count_without_jmax_sends_no_junk_yet_is_enabled) {
    const AwgParams p = parse_params("jc=3\njmax=0\n");
    EXPECT_TRUE(awg_enabled(p));
    const Bytes init = message(1, 148, &peer_key);
    send(init, p);
    ASSERT_EQ(sink.sent.size(), 1u);
    EXPECT_EQ(sink.sent[0], init);  // S = 0, type word 1, MAC1 recomputed to the same value
    // Receive still matches the four forms: plain messages come through.
    for (Bytes d : {message(1, 148, &own_key), message(2, 92, &own_key), message(3, 64), message(4, 80)}) {
        const Bytes want = d;
        auto out = receive_from_network(d, p, own_key);
        ASSERT_TRUE(out);
        EXPECT_EQ(Bytes(out->begin(), out->end()), want);
    }
    Bytes unknown = message(7, 80);
    // A type word of 7 fits none of the four forms, so the datagram is dropped.
    EXPECT_FALSE(receive_from_network(unknown, p, own_key));
}

// Junk lengths are drawn from jmin up to but not including jmax: jmin=10 with jmax=11 gives only
// 10. Equal bounds give that length exactly. Every initiation, retries included, is preceded by jc
// junk datagrams.
TEST_F(AwgFixture, junk_lengths_before_each_initiation) {
    struct Case {
        std::string lines;
        size_t count, length;
    } cases[] = {{"jc=2\njmin=10\njmax=11\n", 2, 10}, {"jc=2\njmin=50\njmax=50\n", 2, 50}};
    for (const auto& c : cases) {
        const AwgParams p = parse_params(c.lines);
        for (int retry = 0; retry < 2; ++retry) {
            sink.sent.clear();
            send(message(1, 148, &peer_key), p);
            ASSERT_EQ(sink.sent.size(), c.count + 1) << c.lines;
            for (size_t i = 0; i < c.count; ++i) EXPECT_EQ(sink.sent[i].size(), c.length) << c.lines;
            EXPECT_EQ(sink.sent.back().size(), 148u);
        }
    }
    // Forty draws between 10 and 20 make an off-by-one upper bound likely to show.
    const AwgParams wide = parse_params("jc=40\njmin=10\njmax=20\n");
    sink.sent.clear();
    send(message(1, 148, &peer_key), wide);
    ASSERT_EQ(sink.sent.size(), 41u);
    for (size_t i = 0; i < 40; ++i) {
        EXPECT_GE(sink.sent[i].size(), 10u);
        EXPECT_LT(sink.sent[i].size(), 20u);
    }
}

// i1 and then i3 go out first (there is no i2), then jc junk datagrams, then the initiation. <b
// 0xdeadbeef><rz 2> gives those four bytes plus two zeros; <rc 6><rd 5> gives six letters then
// five digits.
TEST_F(AwgFixture, special_datagrams_then_junk_before_initiations_only) {
    const AwgParams p = parse_params("i1=<b 0xdeadbeef><rz 2>\ni3=<rc 6><rd 5>\njc=1\njmin=30\njmax=30\n");
    send(message(1, 148, &peer_key), p);
    ASSERT_EQ(sink.sent.size(), 4u);
    EXPECT_EQ(sink.sent[0], (Bytes{0xde, 0xad, 0xbe, 0xef, 0, 0}));
    ASSERT_EQ(sink.sent[1].size(), 11u);
    for (size_t i = 0; i < 6; ++i) EXPECT_TRUE(std::isalpha(sink.sent[1][i])) << i;
    for (size_t i = 6; i < 11; ++i) EXPECT_TRUE(std::isdigit(sink.sent[1][i])) << i;
    EXPECT_EQ(sink.sent[2].size(), 30u);
    EXPECT_EQ(sink.sent[3].size(), 148u);
    // Responses, cookie replies and data messages go out alone, with no special or junk datagrams
    // before them.
    for (const Bytes& d : {message(2, 92, &peer_key), message(3, 64), message(4, 100)}) {
        sink.sent.clear();
        send(d, p);
        ASSERT_EQ(sink.sent.size(), 1u);
        EXPECT_EQ(sink.sent[0], d);
    }
}

TEST_F(AwgFixture, special_datagrams_need_junk_settings_and_skip_oversized_lists) {
    const AwgParams no_junk = parse_params("i1=<b 01>\n");
    send(message(1, 148, &peer_key), no_junk);
    EXPECT_EQ(sink.sent.size(), 1u);  // jc = 0: nothing before the initiation

    // i1 asks for 65536 random bytes and is not sent, while i2's 65535 zeros is; with one junk
    // datagram and the initiation, that makes three.
    const AwgParams big = parse_params("i1=<r 65536>\ni2=<rz 65535>\njc=1\njmin=5\njmax=5\n");
    sink.sent.clear();
    send(message(1, 148, &peer_key), big);
    ASSERT_EQ(sink.sent.size(), 3u);
    EXPECT_EQ(sink.sent[0], Bytes(65535, 0));
    EXPECT_EQ(sink.sent[1].size(), 5u);
}

TEST_F(AwgFixture, time_item_carries_unix_seconds_big_endian) {
    // <t> yields four bytes of Unix seconds, most significant first.
    const AwgParams p = parse_params("i1=<t>\njc=1\njmax=1\n");
    const auto before =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    send(message(1, 148, &peer_key), p);
    const auto after =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    ASSERT_GE(sink.sent.size(), 1u);
    const Bytes& t = sink.sent[0];
    ASSERT_EQ(t.size(), 4u);
    const int64_t got = int64_t{t[0]} << 24 | int64_t{t[1]} << 16 | int64_t{t[2]} << 8 | int64_t{t[3]};
    // The clock is cast to 32 bits on both bounds, matching the four-byte field.
    EXPECT_GE(got, static_cast<int64_t>(static_cast<uint32_t>(before)));
    EXPECT_LE(got, static_cast<int64_t>(static_cast<uint32_t>(after)));
}

TEST_F(AwgFixture, initiation_prefix_and_type_word_round_trip) {
    // s1=20 puts 20 bytes before the initiation, giving 168 in all, and the type word at offset 20
    // is drawn from 100..200.
    const AwgParams p = parse_params("s1=20\nh1=100-200\n");
    const Bytes init = message(1, 148, &peer_key);
    send(init, p);
    ASSERT_EQ(sink.sent.size(), 1u);
    const Bytes& out = sink.sent[0];
    ASSERT_EQ(out.size(), 168u);
    const uint32_t word = word_at(out, 20);
    EXPECT_GE(word, 100u);
    EXPECT_LE(word, 200u);
    // MAC1 is recomputed over the unprefixed part, so it holds for the bytes from offset 20 on.
    EXPECT_TRUE(mac1_valid(Bytes(out.begin() + 20, out.end()), peer_key));
    // Original bytes 4..115, the body up to MAC1, land unchanged at 24..135.
    EXPECT_EQ(Bytes(out.begin() + 24, out.begin() + 136), Bytes(init.begin() + 4, init.begin() + 116));

    // The peer's side of the same form (its own key is our peer key): back to a plain
    // initiation, MAC1 under its own key.
    Bytes rx = out;
    auto plain = receive_from_network(rx, p, peer_key);
    ASSERT_TRUE(plain);
    ASSERT_EQ(plain->size(), 148u);
    const Bytes got(plain->begin(), plain->end());
    // The receiver strips the prefix and puts back type word 1.
    EXPECT_EQ(word_at(got, 0), 1u);
    EXPECT_TRUE(mac1_valid(got, peer_key));
    EXPECT_EQ(Bytes(got.begin() + 4, got.begin() + 116), Bytes(init.begin() + 4, init.begin() + 116));
}

TEST_F(AwgFixture, every_type_round_trips_with_prefixes_and_ranges) {
    // Each type has its own prefix and range, and h3=3000 is a single value. Data messages of 32
    // and 1452 bytes both take s4 and h4.
    const AwgParams p =
        parse_params("s1=3\ns2=5\ns3=7\ns4=9\nh1=1000-1999\nh2=2000-2999\nh3=3000\nh4=4000-4999\n");
    struct Case {
        Bytes message;
        size_t prefix;
        uint32_t lo, hi;
    } cases[] = {{message(1, 148, &peer_key), 3, 1000, 1999},
                 {message(2, 92, &peer_key), 5, 2000, 2999},
                 {message(3, 64), 7, 3000, 3000},
                 {message(4, 32), 9, 4000, 4999},
                 {message(4, 1452), 9, 4000, 4999}};
    for (const auto& c : cases) {
        sink.sent.clear();
        send(c.message, p);
        ASSERT_EQ(sink.sent.size(), 1u);
        Bytes wire = sink.sent[0];
        ASSERT_EQ(wire.size(), c.message.size() + c.prefix);
        EXPECT_GE(word_at(wire, c.prefix), c.lo);
        EXPECT_LE(word_at(wire, c.prefix), c.hi);
        // Receiving with peer_key, as the peer would, must give back the exact original, MAC1
        // included, since that was made under peer_key.
        auto back = receive_from_network(wire, p, peer_key);  // at the peer
        ASSERT_TRUE(back) << c.message.size();
        EXPECT_EQ(Bytes(back->begin(), back->end()), c.message) << c.message.size();
    }
}

TEST_F(AwgFixture, received_forms_that_fit_nothing_are_dropped) {
    // Only responses get a prefix here (s2=10), so the type word sits at offset 10.
    const AwgParams p = parse_params("s2=10\nh2=50-60\nh4=70-80\nh1=90\nh3=95\n");
    Bytes resp = message(2, 92 + 10);
    // The whole type word is zeroed so that byte 10 alone sets its value.
    for (size_t i = 10; i < 14; ++i) resp[i] = 0;
    resp[10] = 61;  // outside h2
    recompute_mac1(std::span(resp).subspan(10), own_key);
    EXPECT_FALSE(receive_from_network(resp, p, own_key));
    resp[10] = 55;
    recompute_mac1(std::span(resp).subspan(10), own_key);
    // Receive works in place, so a copy is passed and resp is kept for the next case.
    Bytes copy = resp;
    EXPECT_TRUE(receive_from_network(copy, p, own_key));
    resp[20] ^= 1;  // MAC1 no longer holds
    EXPECT_FALSE(receive_from_network(resp, p, own_key));
    // A three-byte datagram has no room for a type word and is passed on unchanged.
    Bytes tiny{4, 0, 0};
    auto t = receive_from_network(tiny, p, own_key);
    ASSERT_TRUE(t);  // shorter than a type word: passes
    EXPECT_EQ(t->size(), 3u);
}

// Random datagrams of the handshake forms reach the engine no more than they would in plain
// WireGuard, whose MAC1 check drops them: the received MAC1 is checked, never just made anew.
TEST_F(AwgFixture, handshake_forms_whose_mac1_fails_are_dropped) {
    const AwgParams p = parse_params("s1=20\ns2=10\nh1=100-200\nh2=300-400\nh3=500\nh4=600-700\n");
    // A fixed xorshift seed makes the 2000 random datagrams the same on every run.
    uint64_t state = 0x9E3779B97F4A7C15u;
    auto random_byte = [&] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return static_cast<uint8_t>(state);
    };
    int reached = 0;
    for (int i = 0; i < 2000; ++i) {
        const bool initiation = i % 2 == 0;
        const size_t prefix = initiation ? 20 : 10;
        Bytes d((initiation ? 148 : 92) + prefix);
        for (auto& b : d) b = random_byte();
        // Each datagram has a valid type word and the right prefix and length, so only the random
        // MAC1 can stop it.
        d[prefix] = static_cast<uint8_t>(initiation ? 150 : 44);  // 150 in h1, 300 (0x12C) in h2
        d[prefix + 1] = initiation ? 0 : 1;
        d[prefix + 2] = d[prefix + 3] = 0;
        if (receive_from_network(d, p, own_key)) ++reached;
    }
    EXPECT_EQ(reached, 0);
}

TEST_F(AwgFixture, messages_that_would_outgrow_a_datagram_go_unchanged) {
    // A 100-byte prefix on a message of max_datagram - 50 bytes would exceed max_datagram, so the
    // message goes out unchanged.
    const AwgParams p = parse_params("s4=100\nh4=5-6\n");
    const Bytes big = message(4, max_datagram - 50);
    send(big, p);
    ASSERT_EQ(sink.sent.size(), 1u);
    EXPECT_EQ(sink.sent[0], big);
    // s4 set to the largest uint64 must not wrap when added to the message size, and the 40-byte
    // message still goes out without a prefix.
    const AwgParams huge = parse_params("s4=18446744073709551615\n");
    sink.sent.clear();
    send(message(4, 40), huge);
    ASSERT_EQ(sink.sent.size(), 1u);
    EXPECT_EQ(sink.sent[0].size(), 40u);
}

TEST_F(AwgFixture, full_width_header_range_draws_any_value) {
    // A range spanning all 32-bit values must not overflow its width when drawing, and the
    // receiver still maps the drawn word back to type 4.
    const AwgParams p = parse_params("h4=0-4294967295\n");
    send(message(4, 40), p);
    ASSERT_EQ(sink.sent.size(), 1u);
    Bytes rx = sink.sent[0];
    auto back = receive_from_network(rx, p, own_key);
    ASSERT_TRUE(back);
    EXPECT_EQ(word_at(Bytes(back->begin(), back->end()), 0), 4u);
}

}  // namespace
}  // namespace lkwg
