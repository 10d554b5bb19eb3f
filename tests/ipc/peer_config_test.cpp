/*
 * Tests the peer configuration's read, write and validate calls. Reading builds a PeerConfig from
 * a JSON object or array, writing emits it again, and validation returns the first failing rule as
 * a wire error with code and message. Reading and validation are separate steps, so text that
 * reads fine can still fail validation. Each validation row starts from the sample valid config
 * and changes one or two members, so it tests only the rule it touches. The address helpers behind
 * validation are also called directly.
 */
#include "ipc/peer_config.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "ipc/sample_peer.h"

using namespace ipc;

namespace {

// Returns by value, so each caller gets its own config to change.
PeerConfig valid_config() {
    return valid_peer_config();
}

// A failed read is returned with its own position; otherwise finish makes trailing text after the
// config fail too.
json::Parsed<PeerConfig> read(std::string_view text) {
    json::Reader r(text);
    auto c = read_peer_config(r);
    if (!c) return c;
    if (auto e = r.finish(); !e) return lk::unexpected(std::move(e).error());
    return c;
}

// The seven members that must be present, in the order write_peer_config emits them.
// required_array holds the same values by position, so both forms read back equal to valid_config.
const std::string required =
    R"("tunnel_ip":"10.8.0.5/32","dns":["1.1.1.1"],"endpoint":"vpn-1.example.com:51820",)"
    R"("server_public_key":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=","allowed_ips":["0.0.0.0/0"],)"
    R"("persistent_keepalive":25,"mtu":1280)";
const std::string required_array =
    R"("10.8.0.5/32",["1.1.1.1"],"vpn-1.example.com:51820","AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=",)"
    R"(["0.0.0.0/0"],25,1280)";

// When left out, kill_switch_enabled reads as true and allow_lan as false. In array form the two
// optional values follow the seven required ones in that order.
TEST(PeerConfigRead, accepted_forms) {
    struct Row {
        std::string text;
        bool kill_switch, allow_lan;
    };
    const Row rows[] = {
        {"{" + required + "}", true, false},
        {"{" + required + R"(,"kill_switch_enabled":false,"allow_lan":true})", false, true},
        {R"({"peerId":{"x":[1,2]},)" + required + "}", true, false},
        {"[" + required_array + "]", true, false},
        {"[" + required_array + ",false]", false, false},
        {"[" + required_array + ",false,true]", false, true},
    };
    for (const auto& row : rows) {
        const auto c = read(row.text);
        ASSERT_TRUE(c.has_value()) << row.text << ": " << c.error().message();
        PeerConfig want = valid_config();
        want.kill_switch_enabled = row.kill_switch;
        want.allow_lan = row.allow_lan;
        EXPECT_EQ(*c, want) << row.text;
    }
}

TEST(PeerConfigRead, refusals) {
    struct Row {
        std::string text;
        std::string text_start;  // the fault's text, without its position
    };
    // Optional booleans refuse null instead of treating it as absent. A bad member is reported
    // before missing ones, which are only found at the close, so {"allow_lan":1} fails on the
    // boolean. {"tunnel_ip":"a","mtu":1} fails on dns, showing that reading does not judge address
    // text or the MTU range. Six array elements are too few and ten are trailing characters.
    const Row rows[] = {
        {"{" + required + R"(,"kill_switch_enabled":null})", "invalid type: null, expected a boolean"},
        {"{" + required + R"(,"allow_lan":null})", "invalid type: null, expected a boolean"},
        {"{" + required + R"(,"mtu":1280})", "duplicate field `mtu`"},
        {R"({"tunnel_ip":"a","mtu":1})", "missing field `dns`"},
        {R"({"allow_lan":1})", "invalid type: integer `1`, expected a boolean"},
        {R"({"mtu":"1280"})", "invalid type: string \"1280\", expected u32"},
        {R"({"mtu":4294967296})", "invalid value: integer `4294967296`, expected u32"},
        {R"({"persistent_keepalive":70000})", "invalid value: integer `70000`, expected u16"},
        {R"({"dns":"1.1.1.1"})", "invalid type: string \"1.1.1.1\", expected a sequence"},
        {R"({"dns":[1]})", "invalid type: integer `1`, expected a string"},
        {R"({"tunnel_ip":null})", "invalid type: null, expected a string"},
        {"[" + required_array.substr(0, required_array.rfind(',')) + "]",
         "invalid length 6, expected struct PeerConfig with 9 elements"},
        {"[" + required_array + ",true,false,1]", "trailing characters"},
        {"null", "invalid type: null, expected struct PeerConfig"},
        {"7", "invalid type: integer `7`, expected struct PeerConfig"},
    };
    for (const auto& row : rows) {
        const auto c = read(row.text);
        ASSERT_FALSE(c.has_value()) << row.text;
        EXPECT_EQ(c.error().text, row.text_start) << row.text;
    }
}

// Lookup needs the exact name, case and spacing included. Indexes follow array order, allow_lan
// being the last of nine.
TEST(PeerConfigRead, field_names_match_exactly) {
    EXPECT_EQ(peer_config_field("tunnel_ip"), 0u);
    EXPECT_EQ(peer_config_field("allow_lan"), 8u);
    EXPECT_EQ(peer_config_field("MTU"), std::nullopt);
    EXPECT_EQ(peer_config_field("mtu "), std::nullopt);
}

// Optional members are written even when they hold their defaults.
TEST(PeerConfigWrite, writes_all_nine_members_in_order) {
    json::Writer w;
    write_peer_config(w, valid_config());
    EXPECT_EQ(*std::move(w).finish(), "{" + required + R"(,"kill_switch_enabled":true,"allow_lan":false})");
}

using Change = std::function<void(PeerConfig&)>;

struct CheckRow {
    const char* what;
    Change change;
    std::string code;  // empty: passes
    std::string message;
};

// Longest accepted label. Three of these plus a 61-character label and three dots make 253
// characters, the longest host accepted; 62 there makes 254 and fails.
const std::string label63(63, 'a');

TEST(PeerConfigValidate, each_check_with_its_code_and_message) {
    // Tunnel address is an IPv4 or IPv6 address, a slash and a prefix up to 32 or 128. A leading
    // plus or zero in the prefix and host bits past it are accepted. An empty, sign-only, negative
    // or too-large prefix is refused, and so are a leading zero in an octet, a trailing blank or
    // NUL, and a three-part address.
    const CheckRow rows[] = {
        {"tunnel /32", [](PeerConfig& c) { c.tunnel_ip = "10.8.0.5/32"; }, "", ""},
        {"tunnel host bits", [](PeerConfig& c) { c.tunnel_ip = "10.8.0.5/24"; }, "", ""},
        {"tunnel +32", [](PeerConfig& c) { c.tunnel_ip = "10.8.0.5/+32"; }, "", ""},
        {"tunnel 032", [](PeerConfig& c) { c.tunnel_ip = "10.8.0.5/032"; }, "", ""},
        {"tunnel v6", [](PeerConfig& c) { c.tunnel_ip = "fd00::5/128"; }, "", ""},
        {"tunnel no prefix", [](PeerConfig& c) { c.tunnel_ip = "10.8.0.5"; }, "invalid_tunnel_ip",
         "Tunnel address is invalid"},
        {"tunnel /33", [](PeerConfig& c) { c.tunnel_ip = "10.8.0.5/33"; }, "invalid_tunnel_ip",
         "Tunnel address is invalid"},
        {"tunnel v6 /129", [](PeerConfig& c) { c.tunnel_ip = "fd00::5/129"; }, "invalid_tunnel_ip",
         "Tunnel address is invalid"},
        {"tunnel empty prefix", [](PeerConfig& c) { c.tunnel_ip = "10.8.0.5/"; }, "invalid_tunnel_ip",
         "Tunnel address is invalid"},
        {"tunnel sign only", [](PeerConfig& c) { c.tunnel_ip = "10.8.0.5/+"; }, "invalid_tunnel_ip",
         "Tunnel address is invalid"},
        {"tunnel minus", [](PeerConfig& c) { c.tunnel_ip = "10.8.0.5/-1"; }, "invalid_tunnel_ip",
         "Tunnel address is invalid"},
        {"tunnel prefix 256", [](PeerConfig& c) { c.tunnel_ip = "10.8.0.5/256"; }, "invalid_tunnel_ip",
         "Tunnel address is invalid"},
        {"tunnel leading zero", [](PeerConfig& c) { c.tunnel_ip = "010.8.0.5/32"; }, "invalid_tunnel_ip",
         "Tunnel address is invalid"},
        {"tunnel blank", [](PeerConfig& c) { c.tunnel_ip = "10.8.0.5/32 "; }, "invalid_tunnel_ip",
         "Tunnel address is invalid"},
        {"tunnel NUL", [](PeerConfig& c) { c.tunnel_ip = std::string("10.8.0.5/32\0", 12); },
         "invalid_tunnel_ip", "Tunnel address is invalid"},
        {"tunnel three parts", [](PeerConfig& c) { c.tunnel_ip = "10.8.5/32"; }, "invalid_tunnel_ip",
         "Tunnel address is invalid"},
        {"dns empty", [](PeerConfig& c) { c.dns = {}; }, "invalid_dns", "Tunnel DNS list is invalid"},
        {"dns v4 and v6",
         [](PeerConfig& c) {
             // DNS entries must be plain addresses of either family and the list may not be empty.
             // Every entry is checked, so a host name in second place fails, and a prefix or zone
             // suffix is refused.
             c.dns = {"1.1.1.1", "2606:4700:4700::1111"};
         },
         "", ""},
        {"dns with prefix", [](PeerConfig& c) { c.dns = {"1.1.1.1/32"}; }, "invalid_dns",
         "Tunnel DNS list is invalid"},
        {"dns second bad",
         [](PeerConfig& c) {
             c.dns = {"1.1.1.1", "dns.example"};
         },
         "invalid_dns", "Tunnel DNS list is invalid"},
        {"dns v6 zone", [](PeerConfig& c) { c.dns = {"fe80::1%eth0"}; }, "invalid_dns",
         "Tunnel DNS list is invalid"},
        {"endpoint v4 literal", [](PeerConfig& c) { c.endpoint = "1.2.3.4:51820"; }, "", ""},
        {"endpoint v6 literal", [](PeerConfig& c) { c.endpoint = "[2001:db8::1]:51820"; }, "", ""},
        {"endpoint port 0 literal", [](PeerConfig& c) { c.endpoint = "1.2.3.4:0"; }, "", ""},
        {"endpoint host", [](PeerConfig& c) { c.endpoint = "vpn-1.example2:51820"; }, "", ""},
        {"endpoint +port", [](PeerConfig& c) { c.endpoint = "vpn-1.example:+51820"; }, "", ""},
        {"endpoint port 0", [](PeerConfig& c) { c.endpoint = "vpn-1.example:0"; }, "invalid_endpoint",
         "Endpoint must contain host and port valid"},
        {"endpoint port 65536", [](PeerConfig& c) { c.endpoint = "vpn-1.example:65536"; }, "invalid_endpoint",
         "Endpoint must contain host and port valid"},
        {"endpoint empty port", [](PeerConfig& c) { c.endpoint = "vpn-1.example:"; }, "invalid_endpoint",
         "Endpoint must contain host and port valid"},
        {"endpoint sign only", [](PeerConfig& c) { c.endpoint = "vpn-1.example:+"; }, "invalid_endpoint",
         "Endpoint must contain host and port valid"},
        {"endpoint leading hyphen", [](PeerConfig& c) { c.endpoint = "-vpn.example:51820"; },
         "invalid_endpoint", "Endpoint must contain host and port valid"},
        {"endpoint trailing hyphen", [](PeerConfig& c) { c.endpoint = "vpn-.example:51820"; },
         "invalid_endpoint", "Endpoint must contain host and port valid"},
        {"endpoint trailing dot", [](PeerConfig& c) { c.endpoint = "vpn.example.:51820"; },
         "invalid_endpoint", "Endpoint must contain host and port valid"},
        {"endpoint two dots", [](PeerConfig& c) { c.endpoint = "vpn..example:51820"; }, "invalid_endpoint",
         "Endpoint must contain host and port valid"},
        {"endpoint underscore", [](PeerConfig& c) { c.endpoint = "vpn_1.example:51820"; }, "invalid_endpoint",
         "Endpoint must contain host and port valid"},
        {"endpoint empty host", [](PeerConfig& c) { c.endpoint = ":51820"; }, "invalid_endpoint",
         "Endpoint must contain host and port valid"},
        {"endpoint v6 unbracketed", [](PeerConfig& c) { c.endpoint = "2001:db8::1:51820"; },
         "invalid_endpoint", "Endpoint must contain host and port valid"},
        {"endpoint no colon", [](PeerConfig& c) { c.endpoint = "vpn.example"; }, "invalid_endpoint",
         "Endpoint must contain host and port"},
        {"endpoint host 253",
         [](PeerConfig& c) {
             // An address literal accepts port 0, while a host name needs a port from 1 to 65535,
             // leading plus allowed. Labels may not start or end with a hyphen, be empty or hold
             // an underscore. An unbracketed IPv6 address is refused. Text with no colon at all
             // gets the message without the word valid.
             c.endpoint = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b') + ":1";
         },
         "", ""},
        {"endpoint host 254",
         [](PeerConfig& c) {
             c.endpoint = label63 + "." + label63 + "." + label63 + "." + std::string(62, 'b') + ":1";
         },
         "invalid_endpoint", "Endpoint must contain host and port valid"},
        {"endpoint label 63", [](PeerConfig& c) { c.endpoint = label63 + ".x:1"; }, "", ""},
        {"endpoint label 64", [](PeerConfig& c) { c.endpoint = label63 + "a.x:1"; }, "invalid_endpoint",
         "Endpoint must contain host and port valid"},
        {"key without padding",
         [](PeerConfig& c) { c.server_public_key = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"; },
         "invalid_public_key", "Public key is invalid"},
        {"key leftover bits",
         [](PeerConfig& c) { c.server_public_key = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAB="; },
         "invalid_public_key", "Public key is invalid"},
        {"key with blank",
         [](PeerConfig& c) { c.server_public_key = " AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="; },
         "invalid_public_key", "Public key is invalid"},
        {"key url alphabet",
         [](PeerConfig& c) { c.server_public_key = "-AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="; },
         "invalid_public_key", "Public key is invalid"},
        {"key 16 bytes", [](PeerConfig& c) { c.server_public_key = "AAAAAAAAAAAAAAAAAAAAAA=="; },
         "invalid_public_key", "Public key must be 32 bytes"},
        {"key real",
         [](PeerConfig& c) { c.server_public_key = "xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg="; }, "", ""},
        {"allowed full and v6",
         [](PeerConfig& c) {
             // The key rows above require padded standard-alphabet base64 with no blank and no
             // leftover bits. A well-formed 16-byte key gets the separate 32-byte message. Allowed
             // IPs may add an IPv6 entry beside the full-tunnel one.
             c.allowed_ips = {"0.0.0.0/0", "::/0"};
         },
         "", ""},
        {"allowed halves",
         [](PeerConfig& c) {
             c.allowed_ips = {"0.0.0.0/1", "128.0.0.0/1"};
         },
         "missing_full_tunnel_ipv4", "Allowed IPs must include full-tunnel IPv4"},
        {"allowed leading blank", [](PeerConfig& c) { c.allowed_ips = {" 0.0.0.0/0"}; },
         "missing_full_tunnel_ipv4", "Allowed IPs must include full-tunnel IPv4"},
        {"allowed empty", [](PeerConfig& c) { c.allowed_ips = {}; }, "missing_full_tunnel_ipv4",
         "Allowed IPs must include full-tunnel IPv4"},
        {"allowed no slash",
         [](PeerConfig& c) {
             // With the full-tunnel entry present, a malformed entry before or after it gives
             // invalid_allowed_ips; an empty list reports the missing full tunnel.
             c.allowed_ips = {"0.0.0.0/0", "10.0.0.0"};
         },
         "invalid_allowed_ips", "Allowed IPs are invalid"},
        {"allowed bad before full",
         [](PeerConfig& c) {
             c.allowed_ips = {"x", "0.0.0.0/0"};
         },
         "invalid_allowed_ips", "Allowed IPs are invalid"},
        {"mtu 576", [](PeerConfig& c) { c.mtu = 576; }, "", ""},
        {"mtu 1500", [](PeerConfig& c) { c.mtu = 1500; }, "", ""},
        {"mtu 575", [](PeerConfig& c) { c.mtu = 575; }, "invalid_mtu", "Tunnel MTU is invalid"},
        {"mtu 1501", [](PeerConfig& c) { c.mtu = 1501; }, "invalid_mtu", "Tunnel MTU is invalid"},
        {"first failure wins",
         [](PeerConfig& c) {
             // MTU must lie in 576..1500 inclusive. Rules run in a fixed order and the first
             // failure is returned: the tunnel address before the MTU here, DNS before the
             // endpoint in the next row.
             c.tunnel_ip = "x";
             c.mtu = 1;
         },
         "invalid_tunnel_ip", "Tunnel address is invalid"},
        {"dns before endpoint",
         [](PeerConfig& c) {
             c.dns = {};
             c.endpoint = "x";
         },
         "invalid_dns", "Tunnel DNS list is invalid"},
    };
    // Each row starts from a fresh valid config, so one row's change cannot reach the next.
    for (const auto& row : rows) {
        PeerConfig c = valid_config();
        row.change(c);
        const auto r = validate_peer_config(c);
        if (row.code.empty()) {
            // The streamed message is built only when the expectation fails, so r.error() is read
            // only from a failed result.
            EXPECT_TRUE(r.has_value()) << row.what << ": " << r.error().code;
        } else {
            ASSERT_FALSE(r.has_value()) << row.what;
            // Code and message are compared together through wire_error, so changing either text
            // breaks the row.
            EXPECT_EQ(r.error(), (errors::wire_error(row.code, row.message))) << row.what;
        }
    }
}

// IPv4 needs four decimal parts of 0 to 255 without leading zeros. IPv6 allows one :: and a dotted
// IPv4 tail, with groups of at most four hex digits. Brackets, zones and blanks are refused.
TEST(PeerConfigValidate, address_rules) {
    struct Row {
        const char* text;
        bool v4, v6;
    };
    const Row rows[] = {
        {"0.0.0.0", true, false},
        {"255.255.255.255", true, false},
        {"256.0.0.1", false, false},
        {"1.2.3", false, false},
        {"1.2.3.4.5", false, false},
        {"01.2.3.4", false, false},
        {"1.2.3.4 ", false, false},
        {"::", false, true},
        {"::1", false, true},
        {"::ffff:1.2.3.4", false, true},
        {"1:2:3:4:5:6:7:8", false, true},
        {"1::2::3", false, false},
        {"12345::", false, false},
        {"[::1]", false, false},
        {"fe80::1%1", false, false},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(is_ipv4_address(row.text), row.v4) << row.text;
        EXPECT_EQ(is_ipv6_address(row.text), row.v6) << row.text;
    }
    // A zero-padded port is accepted but a leading plus is not, unlike host-name endpoints above,
    // and an IPv4 address may not be bracketed.
    EXPECT_TRUE(is_socket_address_literal("1.2.3.4:065535"));
    EXPECT_FALSE(is_socket_address_literal("1.2.3.4:+1"));
    EXPECT_FALSE(is_socket_address_literal("1.2.3.4:65536"));
    EXPECT_FALSE(is_socket_address_literal("[1.2.3.4]:1"));
}

}  // namespace
