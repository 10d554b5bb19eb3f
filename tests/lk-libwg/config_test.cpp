/*
 * Checks parse_config on key=value text, and the value parsers it relies on: keys in base64 or
 * hex, endpoints, AWG numbers, header ranges and special-packet item lists. Each result tests true
 * on success and otherwise carries an error() string that the tests compare exactly. Lines without
 * '=' and unknown keys are skipped, a later valid occurrence of a key overrides an earlier one,
 * and an invalid value ends the parse with its error. A bad keepalive value is the exception: it
 * only turns keepalive off. Missing required keys are reported in the order private_key,
 * public_key, endpoint.
 */
#include "lkwg/config.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstring>
#include <string>

namespace lkwg {
namespace {

const std::string key_b64 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";  // bytes 0..31
// The same bytes as key_b64, in lowercase hex.
const std::string key_hex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
const std::string peer_b64 = "ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj8=";  // bytes 32..63

Key counting_key(uint8_t first) {
    Key k{};
    for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(first + i);
    return k;
}

// The four lines a service writes; EOL lets the same text be built with CRLF.
std::string service_text(const std::string& eol = "\n") {
    return "private_key=" + key_b64 + eol + "public_key=" + peer_b64 + eol + "endpoint=10.200.2.2:51820" +
           eol + "persistent_keepalive_interval=25" + eol;
}

std::string with_required(const std::string& extra) {
    return service_text() + extra;
}

// Yields "(parsed)" on success, so one EXPECT_EQ covers both outcomes.
std::string error_of(const std::string& text) {
    auto r = parse_config(text);
    return r ? std::string("(parsed)") : r.error();
}

// Only the required keys plus a keepalive: no preshared key, default AwgParams, and an IPv4
// endpoint whose len is sizeof(sockaddr_in).
TEST(ConfigText, service_lines_parse_with_default_obfuscation) {
    auto cfg = parse_config(service_text());
    ASSERT_TRUE(cfg) << cfg.error();
    EXPECT_EQ(cfg->private_key, counting_key(0));
    EXPECT_EQ(cfg->peer_public_key, counting_key(32));
    EXPECT_FALSE(cfg->preshared_key);
    EXPECT_EQ(cfg->persistent_keepalive, std::optional<uint16_t>(25));
    EXPECT_EQ(cfg->awg, AwgParams{});
    ASSERT_EQ(cfg->endpoint.family(), AF_INET);
    sockaddr_in sin;
    // Copied out of endpoint.addr before the port and address are read.
    std::memcpy(&sin, &cfg->endpoint.addr, sizeof sin);
    EXPECT_EQ(ntohs(sin.sin_port), 51820);
    char ip[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &sin.sin_addr, ip, sizeof ip);
    EXPECT_STREQ(ip, "10.200.2.2");
    EXPECT_EQ(cfg->endpoint.len, sizeof(sockaddr_in));
}

// A trailing CR is stripped, so CRLF text gives the same keys, keepalive and endpoint.
TEST(ConfigText, crlf_line_ends_parse_the_same) {
    auto lf = parse_config(service_text("\n"));
    auto crlf = parse_config(service_text("\r\n"));
    ASSERT_TRUE(lf);
    ASSERT_TRUE(crlf) << crlf.error();
    EXPECT_EQ(lf->private_key, crlf->private_key);
    EXPECT_EQ(lf->peer_public_key, crlf->peer_public_key);
    EXPECT_EQ(lf->persistent_keepalive, crlf->persistent_keepalive);
    EXPECT_EQ(0, std::memcmp(&lf->endpoint.addr, &crlf->endpoint.addr, lf->endpoint.len));
}

TEST(ConfigText, last_line_without_newline_counts) {
    auto cfg = parse_config("private_key=" + key_b64 + "\npublic_key=" + peer_b64 + "\nendpoint=1.2.3.4:5");
    ASSERT_TRUE(cfg) << cfg.error();
    EXPECT_FALSE(cfg->persistent_keepalive);
}

// Keepalive takes an optional '+' and a decimal from 1 to 65535, with no spaces. Zero, overflow or
// junk leave it unset without failing the parse, unlike AWG numbers, which are trimmed.
TEST(ConfigText, keepalive_values) {
    struct Case {
        std::string value;
        std::optional<uint16_t> want;
    } cases[] = {
        {"25", 25},
        {"+25", 25},
        {"1", 1},
        {"65535", 65535},
        {"0", std::nullopt},
        {" 25", std::nullopt},
        {"25 ", std::nullopt},
        {"-25", std::nullopt},
        {"70000", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"2x", std::nullopt},
        {"65536", std::nullopt},
    };
    for (const auto& c : cases) {
        auto cfg = parse_config(with_required("persistent_keepalive_interval=" + c.value + "\n"));
        ASSERT_TRUE(cfg) << c.value << ": " << cfg.error();
        EXPECT_EQ(cfg->persistent_keepalive, c.want) << "value '" << c.value << "'";
    }
}

TEST(ConfigText, required_keys_are_checked_in_order) {
    struct Case {
        std::string text;
        std::string want;
    } cases[] = {
        {"", "missing private_key"},
        {"endpoint=1.2.3.4:1\n", "missing private_key"},
        {"public_key=" + peer_b64 + "\nendpoint=1.2.3.4:1\n", "missing private_key"},
        {"private_key=" + key_b64 + "\nendpoint=1.2.3.4:1\n", "missing public_key"},
        {"private_key=" + key_b64 + "\npublic_key=" + peer_b64 + "\n", "missing endpoint"},
        // A key with spaces around it is an unknown key.
        {" private_key = " + key_b64 + "\npublic_key=" + peer_b64 + "\nendpoint=1.2.3.4:1\n",
         "missing private_key"},
        {"PRIVATE_KEY=" + key_b64 + "\npublic_key=" + peer_b64 + "\nendpoint=1.2.3.4:1\n",
         "missing private_key"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(c.text), c.want) << c.text;
}

// '#' and '[Interface]' lines have no '='; keys are case-sensitive, so Jc=zzz is an unknown key
// and not an invalid number.
TEST(ConfigText, lines_without_equals_and_unknown_keys_are_skipped) {
    auto cfg = parse_config("# a comment\n[Interface]\nunknown=value\n" + service_text() + "Jc=zzz\n");
    ASSERT_TRUE(cfg) << cfg.error();
    EXPECT_EQ(cfg->awg, AwgParams{});
}

TEST(ConfigText, an_early_invalid_value_ends_the_parse) {
    // jc=x comes first and stops the parse, even though a valid jc=3 follows later.
    EXPECT_EQ(error_of("jc=x\n" + service_text() + "jc=3\n"), "invalid awg number");
    EXPECT_EQ(error_of("private_key=zz\n" + service_text()), "invalid base64 key");
}

TEST(ConfigText, the_last_valid_occurrence_wins) {
    // jc=3 is overridden by jc=4.
    auto cfg = parse_config(with_required("jc=3\njc=4\npersistent_keepalive_interval=0\n"));
    ASSERT_TRUE(cfg);
    EXPECT_EQ(cfg->awg.jc, 4u);
    EXPECT_FALSE(cfg->persistent_keepalive);  // the invalid later value switched it off
}

TEST(ConfigText, preshared_key_is_optional) {
    auto cfg = parse_config(with_required("preshared_key=" + key_hex + "\n"));
    ASSERT_TRUE(cfg);
    EXPECT_EQ(cfg->preshared_key, std::optional<Key>(counting_key(0)));
    // A three-character value fails as base64.
    EXPECT_EQ(error_of(with_required("preshared_key=abc\n")), "invalid base64 key");
}

// Hex is accepted in either case, and ASCII and Unicode whitespace around a key is trimmed. Base64
// must be padded and canonical, with no stray low bits and no inner space. Text that decodes to
// the wrong length reports the length error.
TEST(ConfigKey, forms_and_errors) {
    std::string bad_hex = key_hex;
    // Only one character changes, so the text keeps 64 characters and the hex error is reported.
    bad_hex[10] = 'g';
    struct Case {
        std::string text;
        std::string want;  // empty = the counting key
    } cases[] = {
        {key_b64, ""},
        {key_hex, ""},
        {"000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F", ""},
        {"  " + key_b64 + "\t", ""},
        {"\xC2\xA0" + key_hex + "\xE2\x80\x83", ""},  // Unicode spaces around it
        {bad_hex, "invalid hex key"},
        {key_b64.substr(0, 43), "invalid base64 key"},                           // padding missing
        {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh9=", "invalid base64 key"},  // stray bits
        {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8==", "invalid base64 key"},
        {"AAECAwQF BgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=", "invalid base64 key"},
        {"AAECAwQFBgcICQoLDA0ODw==", "key must be 32 bytes"},
        {"", "key must be 32 bytes"},
        {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gIQ==", "key must be 32 bytes"},
    };
    for (const auto& c : cases) {
        auto k = parse_key(c.text);
        if (c.want.empty()) {
            ASSERT_TRUE(k) << c.text << ": " << k.error();
            EXPECT_EQ(*k, counting_key(0)) << c.text;
        } else {
            ASSERT_FALSE(k) << c.text;
            EXPECT_EQ(k.error(), c.want) << c.text;
        }
    }
}

// Endpoints are host:port, with IPv6 in brackets and names resolved. They are not trimmed, and
// both host and port must be present, with the port no higher than 65535.
TEST(ConfigEndpoint, values) {
    struct Case {
        std::string value;
        int family;  // 0 = "invalid endpoint"
        uint16_t port;
    } cases[] = {
        {"10.200.2.2:51820", AF_INET, 51820},
        {"127.0.0.1:1", AF_INET, 1},
        {"[::1]:443", AF_INET6, 443},
        {"localhost:53", -1, 53},  // whatever family the resolver gives first
        {"10.200.2.2", 0, 0},
        {"10.200.2.2:", 0, 0},
        {"10.200.2.2:65536", 0, 0},
        {"10.200.2.2:5x", 0, 0},
        {":51820", 0, 0},
        {" 10.200.2.2:51820", 0, 0},  // not trimmed
        {"10.200.2.2:51820 ", 0, 0},
    };
    for (const auto& c : cases) {
        auto cfg =
            parse_config("private_key=" + key_b64 + "\npublic_key=" + peer_b64 + "\nendpoint=" + c.value);
        if (c.family == 0) {
            EXPECT_EQ(cfg ? std::string("(parsed)") : cfg.error(), "invalid endpoint") << c.value;
            continue;
        }
        ASSERT_TRUE(cfg) << c.value << ": " << cfg.error();
        // -1 accepts whatever family the resolver returned.
        if (c.family > 0) {
            EXPECT_EQ(cfg->endpoint.family(), c.family) << c.value;
        }
        uint16_t port = 0;
        // The port is read from the sockaddr type that matches the family.
        if (cfg->endpoint.family() == AF_INET) {
            sockaddr_in sin;
            std::memcpy(&sin, &cfg->endpoint.addr, sizeof sin);
            port = ntohs(sin.sin_port);
        } else {
            sockaddr_in6 sin6;
            std::memcpy(&sin6, &cfg->endpoint.addr, sizeof sin6);
            port = ntohs(sin6.sin6_port);
        }
        EXPECT_EQ(port, c.port) << c.value;
    }
}

TEST(ConfigEndpoint, value_keeps_everything_after_the_first_equals) {
    EXPECT_EQ(error_of("private_key=" + key_b64 + "\npublic_key=" + peer_b64 + "\nendpoint==10.0.0.1:1\n"),
              "invalid endpoint");
}

// AWG numbers are trimmed and take one optional '+' before decimal digits, across the full uint64
// range. Minus signs, inner spaces, hex and overflow report "invalid awg number".
TEST(ConfigNumbers, usize_values) {
    struct Case {
        std::string text;
        std::optional<uint64_t> want;
    } cases[] = {
        {"0", 0},
        {"+7", 7},
        {" 12 ", 12},
        {"18446744073709551615", UINT64_MAX},
        {"18446744073709551616", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"-1", std::nullopt},
        {"1 2", std::nullopt},
        {"0x10", std::nullopt},
        {"++1", std::nullopt},
    };
    for (const auto& c : cases) {
        auto v = parse_awg_usize(c.text);
        if (c.want) {
            ASSERT_TRUE(v) << c.text;
            EXPECT_EQ(*v, *c.want) << c.text;
        } else {
            ASSERT_FALSE(v) << c.text;
            EXPECT_EQ(v.error(), "invalid awg number") << c.text;
        }
    }
    // The 32-bit variant tops out at 4294967295.
    EXPECT_TRUE(parse_awg_u32("4294967295"));
    EXPECT_FALSE(parse_awg_u32("4294967296"));
}

// A header range is one value or lo-hi, with spaces allowed around each part. lo above hi reports
// the range error, and a malformed part reports the number error.
TEST(ConfigHeaderRange, values) {
    struct Case {
        std::string text;
        HeaderRange want;
        std::string error;
    } cases[] = {
        {"7", {7, 7}, ""},
        {"100-200", {100, 200}, ""},
        {" 100 - 200 ", {100, 200}, ""},
        {"5-5", {5, 5}, ""},
        {"0-4294967295", {0, 4294967295u}, ""},
        {"10-5", {}, "invalid awg header range"},
        {"-5", {}, "invalid awg number"},
        {"5-", {}, "invalid awg number"},
        {"1-2-3", {}, "invalid awg number"},
        {"x", {}, "invalid awg number"},
        {"4294967296", {}, "invalid awg number"},
    };
    for (const auto& c : cases) {
        auto r = parse_header_range(c.text);
        if (c.error.empty()) {
            ASSERT_TRUE(r) << c.text << ": " << r.error();
            EXPECT_EQ(*r, c.want) << c.text;
        } else {
            ASSERT_FALSE(r) << c.text;
            EXPECT_EQ(r.error(), c.error) << c.text;
        }
    }
    // A single value is stored as lo = hi.
    auto cfg = parse_config(with_required("h2=7\n"));
    ASSERT_TRUE(cfg);
    EXPECT_EQ(cfg->awg.h2, (HeaderRange{7, 7}));
    EXPECT_EQ(error_of(with_required("h2=10-5\n")), "invalid awg header range");
}

TEST(ConfigSpecialPacket, item_lists) {
    // Items sit in angle brackets: <b> contributes its hex bytes, <t> four bytes and <rc 8> eight,
    // so the length is 2 + 4 + 8.
    auto three = parse_special_packet("<b 0xAbCd><t><rc 8>");
    ASSERT_TRUE(three) << three.error();
    ASSERT_TRUE(*three);
    ASSERT_EQ((*three)->size(), 3u);
    EXPECT_EQ((**three)[0], (SpecialPacketItem{ItemTag::bytes, {0xAB, 0xCD}, 0}));
    EXPECT_EQ((**three)[1].tag, ItemTag::time);
    EXPECT_EQ((**three)[2], (SpecialPacketItem{ItemTag::random_letters, {}, 8}));
    EXPECT_EQ(special_packet_length(**three), 2u + 4u + 8u);

    // Text outside items and words after an item's first argument are ignored: <rd +2 ignored>
    // counts 2, <d> and <ds x> count 0, and <t y> still counts 4.
    auto all = parse_special_packet("junk <b 01> mid <r 3><rd +2 ignored><rz 4><d><ds x><t y> tail");
    ASSERT_TRUE(all) << all.error();
    ASSERT_TRUE(*all);
    EXPECT_EQ((*all)->size(), 7u);
    EXPECT_EQ(special_packet_length(**all), 1u + 3u + 2u + 4u + 0u + 0u + 4u);

    // Text with no items parses to an empty optional; bad contents fail with an error naming their
    // kind.
    struct Case {
        std::string text;
        std::string error;  // empty = no list
    } cases[] = {
        {"", ""},
        {"no items here", ""},
        {"> stray", ""},
        {"<b 0x>", "invalid hex bytes"},
        {"<b 0X0102>", "invalid hex bytes"},
        {"<b 012>", "invalid hex bytes"},
        {"<b zz>", "invalid hex bytes"},
        {"<b>", "invalid hex bytes"},
        {"<q 1>", "invalid awg ipacket"},
        {"<b 01", "invalid awg ipacket"},
        {"<>", "invalid awg ipacket"},
        {"< \t >", "invalid awg ipacket"},
        {"<r>", "invalid awg number"},
        {"<rz -1>", "invalid awg number"},
    };
    for (const auto& c : cases) {
        auto r = parse_special_packet(c.text);
        if (c.error.empty()) {
            ASSERT_TRUE(r) << c.text << ": " << r.error();
            EXPECT_FALSE(*r) << c.text;
        } else {
            ASSERT_FALSE(r) << c.text;
            EXPECT_EQ(r.error(), c.error) << c.text;
        }
    }
    auto b = parse_special_packet("<b x>");
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error(), "invalid hex bytes");  // a lone character after "0x" rule still needs pairs
}

TEST(ConfigSpecialPacket, keys_in_the_text) {
    // i1 holds two items, while an empty i3 or an i5 with no items gives no list.
    auto cfg = parse_config(with_required("i1=<b 0102><t>\ni3=\ni5=nothing\n"));
    ASSERT_TRUE(cfg) << cfg.error();
    ASSERT_TRUE(cfg->awg.i1);
    EXPECT_EQ(cfg->awg.i1->size(), 2u);
    EXPECT_FALSE(cfg->awg.i3);
    EXPECT_FALSE(cfg->awg.i5);
    EXPECT_EQ(error_of(with_required("i2=<zz>\n")), "invalid awg ipacket");
}

TEST(ConfigAwg, every_number_key_is_read) {
    // Every numeric AWG key lands in its own field, and h-keys go through the header-range parser.
    auto cfg = parse_config(
        with_required("jc=1\njmin=2\njmax=3\ns1=4\ns2=5\ns3=6\ns4=7\nh1=8\nh2=9-10\nh3=11\nh4=12-13\n"));
    ASSERT_TRUE(cfg) << cfg.error();
    const AwgParams& a = cfg->awg;
    EXPECT_EQ(std::vector<uint64_t>({a.jc, a.jmin, a.jmax, a.s1, a.s2, a.s3, a.s4}),
              std::vector<uint64_t>({1, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(a.h1, (HeaderRange{8, 8}));
    EXPECT_EQ(a.h2, (HeaderRange{9, 10}));
    EXPECT_EQ(a.h3, (HeaderRange{11, 11}));
    EXPECT_EQ(a.h4, (HeaderRange{12, 13}));
}

}  // namespace
}  // namespace lkwg
