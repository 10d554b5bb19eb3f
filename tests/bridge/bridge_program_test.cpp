// The real bridge program on pipes without a service: input lines against exact answer lines, and
// how the program ends.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>
#include <string>
#include <vector>

#include "bridge/bridge_program_fixture.h"
#include "support/temp_folder.h"

namespace bridge_test {
namespace {

// No service listens on the pipe in this namespace, so each known command, connect with a valid
// peer among them, gets vpn_service_unavailable with its own id. The largest u64 id comes back
// unchanged, so ids keep their full 64 bits.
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
    // Parse failures carry id 0 and the parser's message; the column is the count of bytes read
    // when the error was found, as the empty line gives 0 and three spaces give 3. The message
    // doubles its backslash because the answer is itself JSON. 129 nested arrays pass the nesting
    // limit, while 128 in the next test parse and fail only as a request.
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
    // The private key check runs before the request's shape is checked, as the line with no
    // command shows. It matches a member name in any letter case at any depth, inside arrays too.
    // The id still comes from a well-formed object, while a top-level array gets 0.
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
    // Shape errors carry invalid_request; the id is echoed only when it decoded as a u64,
    // otherwise 0. A number above the u64 range, here 2^64, is read as floating point and fails as
    // one. The array form takes two or three elements, since the earlier [7,"stats"] was relayed.
    // Command names match exactly, letter case and spaces included.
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
    // Payload errors carry invalid_peer_config with the request's id 21. persistent_keepalive is a
    // u16, so 70000 fails, and mtu a u32, so 2^32 fails. The array form needs at least seven
    // fields and takes at most nine. A bad member type is reported even when a required field is
    // also missing, as the allow_lan case lacks tunnel_ip. Unknown members such as peerId are
    // ignored.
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
    // Replacing the closing brace leaves the object unterminated, so this line no longer parses
    // and its id cannot be found.
    over_broken.back() = 'x';
    ASSERT_EQ(at_limit.size(), kLimit);
    // A line of exactly kLimit bytes is served as usual; one byte more gets frame_too_large. Its
    // id is reported only when the whole line still parses as a request: a repeated id gives the
    // later value, a nested id is ignored, and a string id, an unreadable number, an enclosing
    // array or an unclosed object give 0.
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
    // The first line parses once its carriage return is dropped; the unknown command only shows
    // that it got that far.
    EXPECT_EQ(bridge.read_line(), coded(1, "unknown_bridge_command"));
    // The second line loses its carriage return and is left as an unclosed string of three bytes.
    EXPECT_EQ(bridge.read_line(),
              failure(0, "EOF while parsing a string at line 1 column 3", "invalid_request_json"));
    // The last line has no line feed, so its carriage return stays inside the string and is
    // reported at column 4.
    EXPECT_EQ(
        bridge.read_line(),
        failure(0, R"(control character (\\u0000-\\u001F) found while parsing a string at line 1 column 4)",
                "invalid_request_json"));
    // Input was closed, so after the three answers the output ends with no further line.
    EXPECT_EQ(bridge.read_line(), std::nullopt);
    expect_orderly_end(bridge);
}

TEST_F(BridgeProgram, ends_quietly_at_the_end_of_input) {
    BridgeProcess bridge(netns_.get());
    bridge.close_input();
    // Input closed before any line gives no output at all, not even an empty line.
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
        // Each broken sequence gets a fresh bridge. The valid line before it is answered; at the
        // invalid UTF-8 the bridge stops without answering that line or the valid one after it. It
        // still ends with exit code 0 and nothing on standard error.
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
    // The payload 7 is ignored, the answer's result is {"shutdown":true}, and the status line
    // already written after it is never answered: this answer is the only output.
    EXPECT_EQ(bridge.read_rest(), success(3, R"({"shutdown":true})") + "\n");
    expect_orderly_end(bridge);
}

TEST_F(BridgeProgram, ends_after_its_answer_once_its_program_file_was_replaced) {
    // As an upgrade does it: a new file renamed over the running one. The service accepts only
    // the file now there, so the app's next request must start that one.
    namespace fs = std::filesystem;
    test_support::TempFolder dir;
    const fs::path program = fs::path(dir.path) / "larkspire_desktop_core";
    fs::copy_file(LK_BRIDGE_PATH, program);
    BridgeProcess bridge(netns_.get(), program.string());
    bridge.write(R"({"id":1,"command":"Status"})"
                 "\n");
    EXPECT_EQ(bridge.read_line(), coded(1, "unknown_bridge_command")) << "the same file: it goes on";
    fs::copy_file(LK_BRIDGE_PATH, program.string() + ".new");
    // The rename makes the program's path name a different file from the one the running bridge
    // was started from, though its bytes are the same.
    fs::rename(program.string() + ".new", program);
    bridge.write(R"({"id":2,"command":"Status"})"
                 "\n"
                 R"({"id":3,"command":"Status"})"
                 "\n");
    EXPECT_EQ(bridge.read_rest(), coded(2, "unknown_bridge_command") + "\n") << "the current answer, then the end";
    expect_orderly_end(bridge);
}

TEST_F(BridgeProgram, ends_quietly_when_an_answer_cannot_be_written) {
    BridgeProcess bridge(netns_.get());
    // With no reader left on standard output, writing the answer fails. A write to a pipe with no
    // reader raises SIGPIPE, which ends a process by default, so exiting normally with code 0
    // shows the failed write is handled.
    bridge.close_output();
    bridge.write(R"({"id":3,"command":"Status"})"
                 "\n");
    const int status = bridge.wait();
    ASSERT_TRUE(WIFEXITED(status)) << "ended by a signal: " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(bridge.error_output(), "");
}

}  // namespace
}  // namespace bridge_test
