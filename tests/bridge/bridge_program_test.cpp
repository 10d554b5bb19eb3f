// The real bridge program on pipes: input lines against exact answer lines, without a service,
// with a stand-in service and with a busy one; how the program ends.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "../support/private_pipe_folder.h"
#include "bridge_harness.h"

namespace bridge_test {
namespace {

constexpr std::size_t kLimit = 1048576;

std::string failure(uint64_t id, const std::string& message, const std::string& code) {
    return "{\"id\":" + std::to_string(id) + ",\"protocol_version\":1,\"ok\":false,\"error\":\"" + message +
           "\",\"error_code\":\"" + code + "\"}";
}
std::string coded(uint64_t id, const std::string& code) {
    return failure(id, code, code);
}
std::string success(uint64_t id, const std::string& result) {
    return "{\"id\":" + std::to_string(id) + ",\"protocol_version\":1,\"ok\":true,\"result\":" + result + "}";
}

const std::string kPeer =
    R"({"tunnel_ip":"10.8.0.5/32","dns":["1.1.1.1"],"endpoint":"vpn.example.net:51820",)"
    R"("server_public_key":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=","allowed_ips":["0.0.0.0/0"],)"
    R"("persistent_keepalive":25,"mtu":1280})";
const std::string kPeerWritten =
    R"({"tunnel_ip":"10.8.0.5/32","dns":["1.1.1.1"],"endpoint":"vpn.example.net:51820",)"
    R"("server_public_key":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=","allowed_ips":["0.0.0.0/0"],)"
    R"("persistent_keepalive":25,"mtu":1280,"kill_switch_enabled":true,"allow_lan":false})";
const std::string kForbidden = "Private key tidak boleh dikirim melalui bridge";

// A line padded with a text member to exactly `length` bytes.
std::string padded_line(const std::string& head, std::size_t length) {
    const std::string open = head + ",\"pad\":\"";
    const std::string close = "\"}";
    return open + std::string(length - open.size() - close.size(), 'x') + close;
}

class BridgeProgram : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root: each run gets a network namespace of its own";
        pipe_folder_ = test_support::private_pipe_folder();
        netns_ = new_network_namespace();
        ASSERT_TRUE(netns_) << "could not create a network namespace";
    }

    // Every orderly end: exit code 0 and nothing on standard error.
    static void expect_orderly_end(BridgeProcess& bridge) {
        const int status = bridge.wait();
        EXPECT_TRUE(WIFEXITED(status)) << "status " << status;
        if (WIFEXITED(status)) {
            EXPECT_EQ(WEXITSTATUS(status), 0);
        }
        EXPECT_EQ(bridge.error_output(), "");
    }

    struct Row {
        std::string line;    // without its line feed
        std::string answer;  // the exact answer line
    };

    // One program for the whole table: lines are served one after the other.
    void run_table(const std::vector<Row>& rows) {
        BridgeProcess bridge(netns_.get());
        for (const Row& row : rows) {
            bridge.write(row.line + "\n");
            auto answer = bridge.read_line();
            ASSERT_TRUE(answer) << row.line.substr(0, 200);
            EXPECT_EQ(*answer, row.answer) << row.line.substr(0, 200);
        }
        bridge.close_input();
        EXPECT_EQ(bridge.read_rest(), "");
        expect_orderly_end(bridge);
    }

    lk::UniqueFd netns_;
    std::string pipe_folder_;
};

TEST_F(BridgeProgram, answers_every_line_without_a_service) {
    run_table({
        {R"({"id":3,"command":"status"})", coded(3, "vpn_service_unavailable")},
        {R"({"id":4,"command":"health"})", coded(4, "vpn_service_unavailable")},
        {R"({"id":5,"command":"public_key"})", coded(5, "vpn_service_unavailable")},
        {R"({"id":6,"command":"disconnect"})", coded(6, "vpn_service_unavailable")},
        {R"({"id":7,"command":"is_connected"})", coded(7, "vpn_service_unavailable")},
        {R"({"id":8,"command":"stats","payload":{"ignored":true}})", coded(8, "vpn_service_unavailable")},
        {R"({"id":9,"command":"connect","payload":)" + kPeer + "}", coded(9, "vpn_service_unavailable")},
        // The array form is relayed, but the bridge's own errors for it carry id 0.
        {R"([7,"stats"])", coded(0, "vpn_service_unavailable")},
        {R"({"id":18446744073709551615,"command":"status"})",
         coded(18446744073709551615ull, "vpn_service_unavailable")},
    });
}

TEST_F(BridgeProgram, refuses_lines_that_are_not_one_json_value) {
    run_table({
        {"", failure(0, "EOF while parsing a value at line 1 column 0", "invalid_request_json")},
        {"   ", failure(0, "EOF while parsing a value at line 1 column 3", "invalid_request_json")},
        {R"({"id":1)", failure(0, "EOF while parsing an object at line 1 column 7", "invalid_request_json")},
        {"[1,2", failure(0, "EOF while parsing a list at line 1 column 4", "invalid_request_json")},
        {R"("abc)", failure(0, "EOF while parsing a string at line 1 column 4", "invalid_request_json")},
        {"x", failure(0, "expected value at line 1 column 1", "invalid_request_json")},
        {"trux", failure(0, "expected ident at line 1 column 4", "invalid_request_json")},
        {R"({"a" 1})", failure(0, "expected `:` at line 1 column 6", "invalid_request_json")},
        {"[1 2]", failure(0, "expected `,` or `]` at line 1 column 4", "invalid_request_json")},
        {R"({"a":1 "b":2})", failure(0, "expected `,` or `}` at line 1 column 8", "invalid_request_json")},
        {"{1:2}", failure(0, "key must be a string at line 1 column 2", "invalid_request_json")},
        {"[1,]", failure(0, "trailing comma at line 1 column 4", "invalid_request_json")},
        // The id of a line that is not one value is 0, even when it starts with a good object.
        {R"({"id":5,"command":"status"} x)",
         failure(0, "trailing characters at line 1 column 29", "invalid_request_json")},
        {R"({"id":5,"command":"status"})" + std::string(1, '\0'),
         failure(0, "trailing characters at line 1 column 28", "invalid_request_json")},
        {R"({"id":5,"command":"st)" + std::string(1, '\0') + R"("})",
         failure(0, R"(control character (\\u0000-\\u001F) found while parsing a string at line 1 column 22)",
                 "invalid_request_json")},
        {R"(["\q"])", failure(0, "invalid escape at line 1 column 4", "invalid_request_json")},
        {R"(["\ud800"])",
         failure(0, "lone leading surrogate in hex escape at line 1 column 9", "invalid_request_json")},
        {R"(["\u12"])",
         failure(0, "unexpected end of hex escape at line 1 column 7", "invalid_request_json")},
        {R"({"id":5,"command":"status","n":1e400})",
         failure(0, "number out of range at line 1 column 36", "invalid_request_json")},
        {std::string(129, '[') + std::string(129, ']'),
         failure(0, "recursion limit exceeded at line 1 column 129", "invalid_request_json")},
    });
}

TEST_F(BridgeProgram, refuses_private_keys_anywhere_in_a_line) {
    run_table({
        {R"({"id":5,"command":"status","payload":[[{"PRIVATE_KEY":"x"}]]})",
         failure(5, kForbidden, "private_key_forbidden")},
        {R"({"id":6,"command":"shutdown","payload":{"Private_Key":1}})",
         failure(6, kForbidden, "private_key_forbidden")},
        {R"({"id":7,"private_key":null})", failure(7, kForbidden, "private_key_forbidden")},
        {R"([{"a":{"private_key":0}}])", failure(0, kForbidden, "private_key_forbidden")},
        {R"({"id":8,"command":"connect","payload":{"private_key":"k"}})",
         failure(8, kForbidden, "private_key_forbidden")},
        // Only a member name is refused, and only the exact 11-letter name.
        {R"({"id":9,"command":"status","payload":"private_key"})", coded(9, "vpn_service_unavailable")},
        {R"({"id":10,"command":"status","payload":{"private_keys":1,"privatekey":2}})",
         coded(10, "vpn_service_unavailable")},
        // The bridge keeps running after a refused shutdown.
        {R"({"id":11,"command":"status"})", coded(11, "vpn_service_unavailable")},
    });
}

TEST_F(BridgeProgram, refuses_values_that_are_not_requests) {
    run_table({
        {R"({"command":"status"})", failure(0, "missing field `id`", "invalid_request")},
        {R"({"id":1})", failure(1, "missing field `command`", "invalid_request")},
        {"{}", failure(0, "missing field `id`", "invalid_request")},
        {R"({"id":"x","command":5})",
         failure(0, "invalid type: integer `5`, expected a string", "invalid_request")},
        {R"({"id":"5","command":"status"})",
         failure(0, R"(invalid type: string \"5\", expected u64)", "invalid_request")},
        {R"({"id":-1,"command":"status"})",
         failure(0, "invalid value: integer `-1`, expected u64", "invalid_request")},
        {R"({"id":1.0,"command":"status"})",
         failure(0, "invalid type: floating point `1.0`, expected u64", "invalid_request")},
        {R"({"id":18446744073709551616,"command":"status"})",
         failure(0, "invalid type: floating point `1.8446744073709552e19`, expected u64", "invalid_request")},
        {R"({"id":null,"command":"status"})",
         failure(0, "invalid type: null, expected u64", "invalid_request")},
        {R"({"id":2,"command":null})",
         failure(2, "invalid type: null, expected a string", "invalid_request")},
        {"[7]",
         failure(0, "invalid length 1, expected struct LegacyRequest with 3 elements", "invalid_request")},
        {"[]",
         failure(0, "invalid length 0, expected struct LegacyRequest with 3 elements", "invalid_request")},
        {R"([7,"status",{},0])",
         failure(0, "invalid length 4, expected fewer elements in array", "invalid_request")},
        {R"("status")",
         failure(0, R"(invalid type: string \"status\", expected struct LegacyRequest)", "invalid_request")},
        {"null", failure(0, "invalid type: null, expected struct LegacyRequest", "invalid_request")},
        {std::string(128, '[') + std::string(128, ']'),
         failure(0, "invalid type: sequence, expected u64", "invalid_request")},
        {R"({"id":4,"command":"Status"})", coded(4, "unknown_bridge_command")},
        {R"({"id":4,"command":"status "})", coded(4, "unknown_bridge_command")},
        {R"([4,"reboot"])", coded(0, "unknown_bridge_command")},
    });
}

TEST_F(BridgeProgram, refuses_connect_payloads_that_are_not_peer_configs) {
    auto with = [](const std::string& peer) {
        return R"({"id":21,"command":"connect","payload":)" + peer + "}";
    };
    auto bad = [](const std::string& text) { return failure(21, text, "invalid_peer_config"); };
    run_table({
        {R"({"id":21,"command":"connect"})", bad("invalid type: null, expected struct PeerConfig")},
        {with(R"("peer")"), bad(R"(invalid type: string \"peer\", expected struct PeerConfig)")},
        {with(R"({"tunnel_ip":"a","dns":[],"endpoint":"e","server_public_key":"k","allowed_ips":[],)"
              R"("persistent_keepalive":25,"mtu":"1280"})"),
         bad(R"(invalid type: string \"1280\", expected u32)")},
        {with(R"({"tunnel_ip":"a","dns":[],"endpoint":"e","server_public_key":"k","allowed_ips":[],)"
              R"("persistent_keepalive":70000,"mtu":1280})"),
         bad("invalid value: integer `70000`, expected u16")},
        {with(R"({"tunnel_ip":"a","dns":[],"endpoint":"e","server_public_key":"k","allowed_ips":[],)"
              R"("persistent_keepalive":25,"mtu":4294967296})"),
         bad("invalid value: integer `4294967296`, expected u32")},
        {with(R"({"tunnel_ip":"a","dns":[],"endpoint":"e","server_public_key":"k","allowed_ips":[],)"
              R"("persistent_keepalive":25,"mtu":1280,"kill_switch_enabled":null})"),
         bad("invalid type: null, expected a boolean")},
        {with(R"({"tunnel_ip":"a","endpoint":"e","server_public_key":"k","allowed_ips":[],)"
              R"("persistent_keepalive":25})"),
         bad("missing field `dns`")},
        {with(R"({"dns":[],"endpoint":"e","server_public_key":"k","allowed_ips":[],)"
              R"("persistent_keepalive":25,"mtu":1280,"allow_lan":"no"})"),
         bad(R"(invalid type: string \"no\", expected a boolean)")},
        {with(R"({"tunnel_ip":"a","dns":"1.1.1.1"})"),
         bad(R"(invalid type: string \"1.1.1.1\", expected a sequence)")},
        {with(R"({"tunnel_ip":"a","dns":["1.1.1.1",5]})"),
         bad("invalid type: integer `5`, expected a string")},
        {with(R"(["a",[],"e","k",[],25])"),
         bad("invalid length 6, expected struct PeerConfig with 9 elements")},
        {with(R"(["a",[],"e","k",[],25,1280,true,false,0])"),
         bad("invalid length 10, expected fewer elements in array")},
        {with(R"(["a",[],"e","k",[],-25])"), bad("invalid value: integer `-25`, expected u16")},
        {with("{}"), bad("missing field `tunnel_ip`")},
        // Well-formed payloads reach the pipe step.
        {with(R"(["a",[],"e","k",[],25,1280])"), coded(21, "vpn_service_unavailable")},
        {with(R"({"tunnel_ip":"a","dns":[],"endpoint":"e","server_public_key":"k","allowed_ips":[],)"
              R"("persistent_keepalive":25,"mtu":1280,"peerId":"x"})"),
         coded(21, "vpn_service_unavailable")},
    });
}

TEST_F(BridgeProgram, bounds_the_length_of_a_line) {
    const std::string at_limit = padded_line(R"({"id":8,"command":"status")", kLimit);
    const std::string over = padded_line(R"({"id":8,"command":"status")", kLimit + 1);
    std::string over_broken = over;
    over_broken.back() = 'x';
    ASSERT_EQ(at_limit.size(), kLimit);
    run_table({
        {at_limit, coded(8, "vpn_service_unavailable")},
        // Over the limit, but still parsed to find its id.
        {over, coded(8, "frame_too_large")},
        {over_broken, coded(0, "frame_too_large")},
        {padded_line(R"({"id":"8","command":"status")", kLimit + 1), coded(0, "frame_too_large")},
        {padded_line(R"({"id":7,"id":8,"command":"status")", kLimit + 1), coded(8, "frame_too_large")},
        {padded_line(R"({"id":8,"command":"status","x":[{"id":9}])", kLimit + 1),
         coded(8, "frame_too_large")},
        {padded_line(R"({"id":8,"command":"status","x":1e999)", kLimit + 1), coded(0, "frame_too_large")},
        {"[" + padded_line(R"({"id":8,"command":"status")", kLimit + 1) + "]", coded(0, "frame_too_large")},
        // Longer than the bridge holds: read to its end and answered, but its id is not looked for.
        {padded_line(R"({"id":8,"command":"status")", 16 * kLimit + 1), coded(0, "frame_too_large")},
        {"[" + std::string(3 * kLimit, ' ') + "]", coded(0, "frame_too_large")},
        {R"({"id":12,"command":"status"})", coded(12, "vpn_service_unavailable")},
    });
}

TEST_F(BridgeProgram, reads_line_endings) {
    BridgeProcess bridge(netns_.get());
    // A carriage return before the line feed goes; one at the end of the last line stays, where
    // inside a text it is a raw control character.
    bridge.write("{\"id\":1,\"command\":\"Status\"}\r\n[\"a\r\n[\"a\r");
    bridge.close_input();
    EXPECT_EQ(bridge.read_line(), coded(1, "unknown_bridge_command"));
    EXPECT_EQ(bridge.read_line(),
              failure(0, "EOF while parsing a string at line 1 column 3", "invalid_request_json"));
    EXPECT_EQ(
        bridge.read_line(),
        failure(0, R"(control character (\\u0000-\\u001F) found while parsing a string at line 1 column 4)",
                "invalid_request_json"));
    EXPECT_EQ(bridge.read_line(), std::nullopt);
    expect_orderly_end(bridge);
}

TEST_F(BridgeProgram, ends_quietly_at_the_end_of_input) {
    BridgeProcess bridge(netns_.get());
    bridge.close_input();
    EXPECT_EQ(bridge.read_rest(), "");
    expect_orderly_end(bridge);
}

TEST_F(BridgeProgram, ends_quietly_on_a_line_that_is_not_utf8) {
    const std::vector<std::string> broken = {
        "\xff",
        "{\"id\":1,\"command\":\"st\xc3\"}",            // cut sequence
        "{\"id\":1,\"command\":\"\xc0\xaf\"}",          // overlong
        "{\"id\":1,\"command\":\"\xed\xa0\x80\"}",      // surrogate
        "{\"id\":1,\"command\":\"\xf4\x90\x80\x80\"}",  // above U+10FFFF
        "\xe2\x82",                                     // cut at the end of input
    };
    for (const std::string& bad : broken) {
        BridgeProcess bridge(netns_.get());
        bridge.write("{\"id\":1,\"command\":\"Status\"}\n" + bad + "\n{\"id\":2,\"command\":\"Status\"}\n");
        EXPECT_EQ(bridge.read_line(), coded(1, "unknown_bridge_command"));
        EXPECT_EQ(bridge.read_rest(), "");
        expect_orderly_end(bridge);
    }
}

TEST_F(BridgeProgram, ends_after_answering_shutdown) {
    BridgeProcess bridge(netns_.get());
    bridge.write(R"({"id":3,"command":"shutdown","payload":7})"
                 "\n"
                 R"({"id":4,"command":"status"})"
                 "\n");
    EXPECT_EQ(bridge.read_rest(), success(3, R"({"shutdown":true})") + "\n");
    expect_orderly_end(bridge);
}

TEST_F(BridgeProgram, ends_quietly_when_an_answer_cannot_be_written) {
    BridgeProcess bridge(netns_.get());
    bridge.close_output();
    bridge.write(R"({"id":3,"command":"Status"})"
                 "\n");
    const int status = bridge.wait();
    ASSERT_TRUE(WIFEXITED(status)) << "ended by a signal: " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(bridge.error_output(), "");
}

const std::string kStartup = R"({"version":1,"id":0,"command":"disconnect"})";
const std::string kStatusWire =
    R"({"phase":"disconnected","connected":false,"stats":{"tx_bytes":0,"rx_bytes":0,"last_handshake_sec":0}})";
const std::string kStatusSorted =
    R"({"connected":false,"phase":"disconnected","stats":{"last_handshake_sec":0,"rx_bytes":0,"tx_bytes":0}})";

std::string response(uint64_t id, const std::string& rest) {
    return frame(R"({"version":1,"id":)" + std::to_string(id) + "," + rest + "}");
}

// A scripted reply: close with the request unread, as a service that refuses the client.
const std::string kRefuse = "<refuse>";

// A stand-in service that answers each request with the next scripted reply.
class ScriptedService {
public:
    explicit ScriptedService(int netns, uid_t euid = 0)
        : service_(
              netns,
              [this](const std::string&) -> Reply {
                  std::lock_guard lock(mutex_);
                  if (replies_.empty()) return response(0, R"("ok":true,"result":)" + kStatusWire);
                  Reply r = std::move(replies_.front());
                  replies_.erase(replies_.begin());
                  return r;
              },
              euid,
              [this] {
                  std::lock_guard lock(mutex_);
                  if (replies_.empty() || replies_.front() != kRefuse) return false;
                  replies_.erase(replies_.begin());
                  return true;
              }) {}

    void push(Reply reply) {
        std::lock_guard lock(mutex_);
        replies_.push_back(std::move(reply));
    }
    FakeService& fake() { return service_; }

private:
    std::mutex mutex_;
    std::vector<Reply> replies_;
    FakeService service_;  // last: it stops before the script goes
};

class BridgeWithService : public BridgeProgram {
protected:
    struct ServiceRow {
        std::string line;
        std::string request;  // the exact request body the service gets; empty: no request
        Reply reply;
        std::string answer;
    };

    void run_service_table(const std::vector<ServiceRow>& rows) {
        ScriptedService service(netns_.get());
        BridgeProcess bridge(netns_.get());
        // The start-up disconnect reaches the service, and its answer is not written.
        EXPECT_EQ(service.fake().wait_requests(1), std::vector<std::string>{kStartup});
        std::size_t seen = 1;
        for (const ServiceRow& row : rows) {
            // A connection that sends no whole frame gets no reply.
            if (!row.request.empty() && row.request != "<closed>") service.push(row.reply);
            bridge.write(row.line + "\n");
            auto answer = bridge.read_line();
            ASSERT_TRUE(answer) << row.line.substr(0, 200);
            EXPECT_EQ(*answer, row.answer) << row.line.substr(0, 200);
            if (row.request.empty()) {
                EXPECT_EQ(service.fake().requests().size(), seen)
                    << "no request expected for " << row.line.substr(0, 200);
            } else {
                // A connection closed without a frame is seen only after the bridge answered.
                const auto requests = service.fake().wait_requests(seen + 1);
                ASSERT_EQ(requests.size(), seen + 1) << row.line.substr(0, 200);
                EXPECT_EQ(requests.back(), row.request) << row.line.substr(0, 200);
                seen = requests.size();
            }
        }
        bridge.close_input();
        EXPECT_EQ(bridge.read_rest(), "");
        expect_orderly_end(bridge);
    }
};

TEST_F(BridgeWithService, relays_each_command) {
    run_service_table({
        {R"({"id":12,"command":"status"})", R"({"version":1,"id":12,"command":"status"})",
         response(12, R"("ok":true,"result":)" + kStatusWire), success(12, kStatusSorted)},
        {R"({"id":13,"command":"is_connected"})", R"({"version":1,"id":13,"command":"status"})",
         response(13, R"("ok":true,"result":)" + kStatusWire), success(13, kStatusSorted)},
        {R"({"id":3,"command":"health","payload":[1,2]})", R"({"version":1,"id":3,"command":"health"})",
         response(
             3,
             R"("ok":true,"result":{"version":"0.1.0","service":"LarkspireVPN","kill_switch_available":true})"),
         success(3, R"({"kill_switch_available":true,"service":"LarkspireVPN","version":"0.1.0"})")},
        {R"({"id":4,"command":"public_key"})", R"({"version":1,"id":4,"command":"public_key"})",
         response(4, R"("ok":true,"result":{"public_key":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="})"),
         success(4, R"({"public_key":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="})")},
        {R"({"id":5,"command":"stats"})", R"({"version":1,"id":5,"command":"stats"})",
         response(5, R"("ok":true,"result":{"tx_bytes":2,"rx_bytes":1,"last_handshake_sec":1700000000})"),
         success(5, R"({"last_handshake_sec":1700000000,"rx_bytes":1,"tx_bytes":2})")},
        {R"({"id":6,"command":"disconnect"})", R"({"version":1,"id":6,"command":"disconnect"})",
         response(6, R"("ok":true,"result":)" + kStatusWire), success(6, kStatusSorted)},
        {R"({"id":7,"command":"connect","payload":)" + kPeer + "}",
         R"({"version":1,"id":7,"command":{"connect":)" + kPeerWritten + "}}",
         response(
             7,
             R"("ok":false,"error":{"code":"tunnel_busy","message":"Tunnel is in use by another user session"})"),
         failure(7, "Tunnel is in use by another user session", "tunnel_busy")},
        // The array forms, the optional members given, unknown members dropped.
        {R"({"id":8,"command":"connect","payload":["a",["d1","d2"],"e","k",[],0,65535,false,true]})",
         R"({"version":1,"id":8,"command":{"connect":{"tunnel_ip":"a","dns":["d1","d2"],"endpoint":"e",)"
         R"("server_public_key":"k","allowed_ips":[],"persistent_keepalive":0,"mtu":65535,)"
         R"("kill_switch_enabled":false,"allow_lan":true}}})",
         response(8, R"("ok":true,"result":null)"), success(8, "null")},
        {R"([9,"stats"])", R"({"version":1,"id":9,"command":"stats"})",
         response(9, R"("ok":true,"result":{})"), success(9, "{}")},
        // A repeated member keeps its last value, in the line and in a relayed result.
        {R"({"id":1,"id":2,"command":"status"})", R"({"version":1,"id":2,"command":"status"})",
         response(2, R"("ok":true,"result":{"b":1,"a":{"y":1,"x":2,"y":3},"b":4})"),
         success(2, R"({"a":{"x":2,"y":3},"b":4})")},
        // Texts: only the quotation mark, the backslash and control characters are escaped.
        {R"({"id":10,"command":"status"})", R"({"version":1,"id":10,"command":"status"})",
         response(10,
                  R"("ok":true,"result":{"message":"a\/b \"q\" \\ \u00e9 \u0001\u001F\b\f\n\r\t\u007f"})"),
         success(10, R"({"message":"a/b \"q\" \\ )"
                     "\xc3\xa9"
                     R"( \u0001\u001f\b\f\n\r\t)"
                     "\x7f"
                     R"("})")},
        {R"({"id":11,"command":"connect","payload":[")"
         "\xc3\xa9"
         R"(\u0007\/",[],"e","k",[],1,2]})",
         R"({"version":1,"id":11,"command":{"connect":{"tunnel_ip":")"
         "\xc3\xa9"
         R"(\u0007/","dns":[],)"
         R"("endpoint":"e","server_public_key":"k","allowed_ips":[],"persistent_keepalive":1,)"
         R"("mtu":2,"kill_switch_enabled":true,"allow_lan":false}}})",
         response(11, R"("ok":true,"result":null)"), success(11, "null")},
    });
}

TEST_F(BridgeWithService, maps_each_response) {
    run_service_table({
        // The answer takes the response's id as received.
        {R"({"id":12,"command":"status"})", R"({"version":1,"id":12,"command":"status"})",
         response(99, R"("ok":true,"result":)" + kStatusWire), success(99, kStatusSorted)},
        {R"({"id":12,"command":"status"})", R"({"version":1,"id":12,"command":"status"})",
         frame(R"({"version":2,"id":99,"ok":true})"), coded(12, "unsupported_protocol_version")},
        {R"({"id":12,"command":"status"})", R"({"version":1,"id":12,"command":"status"})",
         response(98, R"("ok":false)"), coded(98, "service_request_failed")},
        {R"({"id":12,"command":"status"})", R"({"version":1,"id":12,"command":"status"})",
         response(12, R"("ok":false,"error":null)"), coded(12, "service_request_failed")},
        {R"({"id":12,"command":"status"})", R"({"version":1,"id":12,"command":"status"})",
         response(12, R"("ok":false,"result":{"a":1},"error":["c","m"])"), failure(12, "m", "c")},
        {R"({"id":12,"command":"status"})", R"({"version":1,"id":12,"command":"status"})",
         response(12, R"("ok":true,"error":{"code":"c","message":"m"})"), success(12, "null")},
        {R"({"id":12,"command":"status"})", R"({"version":1,"id":12,"command":"status"})",
         response(12, R"("ok":true,"result":null,"extra":5)"), success(12, "null")},
        {R"({"id":12,"command":"status"})", R"({"version":1,"id":12,"command":"status"})",
         frame(R"([1,12,true,{"z":1,"a":2},null])"), success(12, R"({"a":2,"z":1})")},
        // Broken answers.
        {R"({"id":12,"command":"status"})", R"({"version":1,"id":12,"command":"status"})", std::nullopt,
         coded(12, "pipe_closed_early")},
        {R"({"id":12,"command":"status"})", R"({"version":1,"id":12,"command":"status"})",
         frame_header(1048577), failure(12, "Frame IPC melebihi batas ukuran", "frame_too_large")},
        {R"({"id":12,"command":"status"})", R"({"version":1,"id":12,"command":"status"})",
         frame_header(8) + "{}", coded(12, "pipe_closed_early")},
        {R"({"id":12,"command":"status"})", R"({"version":1,"id":12,"command":"status"})", frame(""),
         failure(12, "EOF while parsing a value at line 1 column 0", "response_decode_failed")},
        {R"({"id":12,"command":"status"})", R"({"version":1,"id":12,"command":"status"})",
         frame(R"({"version":1,"id":12,"ok":true,"ok":true})"),
         failure(12, "duplicate field `ok` at line 1 column 35", "response_decode_failed")},
        {R"({"id":12,"command":"status"})", R"({"version":1,"id":12,"command":"status"})",
         frame(R"({"version":1,"id":12})"),
         failure(12, "missing field `ok` at line 1 column 21", "response_decode_failed")},
        {R"({"id":12,"command":"status"})", R"({"version":1,"id":12,"command":"status"})", frame(R"([1,12])"),
         failure(12, "invalid length 2, expected struct Response with 5 elements at line 1 column 6",
                 "response_decode_failed")},
        {R"({"id":12,"command":"status"})", R"({"version":1,"id":12,"command":"status"})",
         frame(R"({"version":65536,"id":12,"ok":true})"),
         failure(12, "invalid value: integer `65536`, expected u16 at line 1 column 16",
                 "response_decode_failed")},
        {R"({"id":12,"command":"status"})", R"({"version":1,"id":12,"command":"status"})",
         frame(R"({"version":1,"id":12,"ok":false,"error":{"code":"c"}})"),
         failure(12, "missing field `message` at line 1 column 52", "response_decode_failed")},
        {R"({"id":12,"command":"status"})", R"({"version":1,"id":12,"command":"status"})",
         frame(R"({"version":1,"id":12,"ok":true} {})"),
         failure(12, "trailing characters at line 1 column 33", "response_decode_failed")},
        {R"({"id":12,"command":"status"})", R"({"version":1,"id":12,"command":"status"})", frame("\"ok\""),
         failure(12, R"(invalid type: string \"ok\", expected struct Response at line 1 column 4)",
                 "response_decode_failed")},
        // A service that refuses the client closes with the request unread.
        {R"({"id":12,"command":"status"})", R"({"version":1,"id":12,"command":"status"})", kRefuse,
         failure(12, "The pipe has been ended. (0x8007006D)", "pipe_read_failed")},
        // The service still answers the next line after each of these.
        {R"({"id":13,"command":"status"})", R"({"version":1,"id":13,"command":"status"})",
         response(13, R"("ok":true,"result":)" + kStatusWire), success(13, kStatusSorted)},
    });
}

TEST_F(BridgeWithService, bounds_the_request_frame) {
    // A connect whose texts make the request body exactly one byte too long is refused before
    // any byte is written; one byte less is sent whole.
    const std::string head = R"({"version":1,"id":31,"command":{"connect":{"tunnel_ip":")";
    const std::string tail =
        R"(","dns":[],"endpoint":"e","server_public_key":"k","allowed_ips":[],"persistent_keepalive":1,)"
        R"("mtu":2,"kill_switch_enabled":true,"allow_lan":false}}})";
    auto request_of = [&](std::size_t size) {
        return head + std::string(size - head.size() - tail.size(), 'a') + tail;
    };
    auto line_of = [&](std::size_t size) {
        const std::size_t ip = size - head.size() - tail.size();
        return R"({"id":31,"command":"connect","payload":[")" + std::string(ip, 'a') +
               R"(",[],"e","k",[],1,2]})";
    };
    ASSERT_LE(line_of(kLimit + 1).size(), kLimit);
    run_service_table({
        {line_of(kLimit + 1), "<closed>", std::nullopt, coded(31, "frame_too_large")},
        {line_of(kLimit), request_of(kLimit), response(31, R"("ok":true,"result":null)"),
         success(31, "null")},
    });
}

TEST_F(BridgeWithService, ends_after_a_relayed_shutdown_result) {
    ScriptedService service(netns_.get());
    BridgeProcess bridge(netns_.get());
    service.fake().wait_requests(1);
    service.push(response(5, R"("ok":true,"result":{"shutdown":true,"x":1})"));
    bridge.write(R"({"id":5,"command":"status"})"
                 "\n"
                 R"({"id":6,"command":"status"})"
                 "\n");
    EXPECT_EQ(bridge.read_rest(), success(5, R"({"shutdown":true,"x":1})") + "\n");
    expect_orderly_end(bridge);
    EXPECT_EQ(service.fake().requests().size(), 2u);
}

TEST_F(BridgeWithService, a_shutdown_never_reaches_the_service) {
    ScriptedService service(netns_.get());
    BridgeProcess bridge(netns_.get());
    service.fake().wait_requests(1);
    bridge.write(R"({"id":3,"command":"shutdown"})"
                 "\n");
    EXPECT_EQ(bridge.read_rest(), success(3, R"({"shutdown":true})") + "\n");
    expect_orderly_end(bridge);
    EXPECT_EQ(service.fake().requests(), std::vector<std::string>{kStartup});
}

TEST_F(BridgeWithService, sends_nothing_to_a_pipe_held_by_another_user) {
    // Whoever holds the pipe's folder may bind the name (on a machine only root may); the bridge
    // still talks only to a service run as root.
    ASSERT_EQ(chown(pipe_folder_.c_str(), 65534, 65534), 0);
    ScriptedService squatter(netns_.get(), 65534);
    BridgeProcess bridge(netns_.get());
    bridge.write(R"({"id":51,"command":"connect","payload":)" + kPeer + "}\n");
    EXPECT_EQ(bridge.read_line(), failure(51, "Access is denied. (0x80070005)", "pipe_connect_failed"));
    bridge.close_input();
    expect_orderly_end(bridge);
    // The start-up request and the connect both closed without a byte.
    EXPECT_EQ(squatter.fake().wait_requests(2), (std::vector<std::string>{"<closed>", "<closed>"}));
}

TEST_F(BridgeWithService, answers_unavailable_while_another_client_holds_the_pipe) {
    ScriptedService service(netns_.get());
    BridgeProcess bridge(netns_.get());
    service.fake().wait_requests(1);
    {
        // Another bridge's request in progress: no instance comes free within the wait.
        PipeHolder other(netns_.get());
        bridge.write(R"({"id":41,"command":"status"})"
                     "\n");
        EXPECT_EQ(bridge.read_line(), coded(41, "vpn_service_unavailable"));
    }
    // The held connection closed without a request; the next line is served again.
    service.push(response(42, R"("ok":true,"result":)" + kStatusWire));
    bridge.write(R"({"id":42,"command":"status"})"
                 "\n");
    EXPECT_EQ(bridge.read_line(), success(42, kStatusSorted));
    bridge.close_input();
    expect_orderly_end(bridge);
    const auto requests = service.fake().requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back(), R"({"version":1,"id":42,"command":"status"})");
}

}  // namespace
}  // namespace bridge_test
