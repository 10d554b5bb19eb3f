/*
 * Checks the IPC codecs for requests and answers. decode_request and encode_request handle the
 * client's requests, and encode_response and decode_response handle the service's answers. Each is
 * fed literal bodies and compared to exact values, error codes and error texts. valid_peer and
 * valid_config() describe the same peer as JSON text and as a PeerConfig, so a connect command can
 * be checked in both directions. Wire sample files read through wire_sample pin byte-exact bodies,
 * so a renamed member, a reordered member or a changed phase name fails here.
 */
#include "ipc/records.h"

#include <gtest/gtest.h>

#include <string>

#include "errors/error_texts.h"
#include "ipc/frame.h"
#include "ipc/sample_peer.h"
#include "support/wire_sample.h"

using namespace ipc;
using test_support::wire_sample;

namespace {

// JSON text of valid_config(), with members in the exact order encode_request writes them;
// encodes_in_declared_order compares the encoder's output against this string byte for byte.
const std::string valid_peer =
    R"({"tunnel_ip":"10.8.0.5/32","dns":["1.1.1.1"],"endpoint":"1.2.3.4:51820",)"
    R"("server_public_key":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=","allowed_ips":["0.0.0.0/0"],)"
    R"("persistent_keepalive":25,"mtu":1280,"kill_switch_enabled":true,"allow_lan":false})";

// Uses the same endpoint that valid_peer carries, so decoding valid_peer must equal
// connect_command(valid_config()).
PeerConfig valid_config() {
    return valid_peer_config("1.2.3.4:51820");
}

TEST(Request, accepted_forms_read_as_status_with_id_7) {
    const std::string first = R"({"version":1,"id":7,"command":"status"})";
    // Each body is one accepted spelling of the same request: an object, a positional array in
    // version, id, command order, reordered members with an unknown one, the command as a one-key
    // object holding null, and the body with surrounding whitespace or a trailing newline.
    const std::string bodies[] = {
        first,
        R"([1,7,"status"])",
        R"({"command":"status","id":7,"version":1,"extra":0})",
        R"({"version":1,"id":7,"command":{"status":null}})",
        first + "\n",
        " \t\r\n" + first + " \r\n",
    };
    // Every body must decode to this one value; a nullopt payload marks a command without
    // arguments.
    const Request want{1, 7, Command{CommandKind::status, std::nullopt}};
    for (const auto& body : bodies) {
        const auto r = decode_request(body);
        ASSERT_TRUE(r.has_value()) << body << ": " << r.error().message;
        EXPECT_EQ(*r, want) << body;
    }
}

TEST(Request, every_command_reads_by_name_and_in_object_form) {
    for (CommandKind kind : {CommandKind::health, CommandKind::public_key, CommandKind::disconnect,
                             CommandKind::status, CommandKind::stats}) {
        const std::string name(command_name(kind));
        // Each argument-free command is tried as a bare string and as an object whose only member
        // maps the name to null.
        for (const std::string& command : {"\"" + name + "\"", "{\"" + name + "\":null}"}) {
            const auto r = decode_request(R"({"version":1,"id":1,"command":)" + command + "}");
            ASSERT_TRUE(r.has_value()) << command;
            EXPECT_EQ(r->command.kind, kind);
        }
    }
    // connect is the one command with a payload, so it is tried only in object form, with the peer
    // config as the member's value.
    const auto c = decode_request(R"({"version":1,"id":9,"command":{"connect":)" + valid_peer + "}}");
    ASSERT_TRUE(c.has_value()) << c.error().message;
    EXPECT_EQ(c->command, connect_command(valid_config()));
}

TEST(Request, refused_bodies_have_their_codes) {
    struct Row {
        std::string body;
        std::string code;
        std::string message;  // empty: not checked
    };
    const std::string first = R"({"version":1,"id":7,"command":"status"})";
    // Positions are a line and a column where reading stopped: the first body is 39 characters
    // long, so the second copy starts at column 40. 65536 fails as bad JSON rather than as an
    // unsupported version, so it does not fit the version field's type. The id
    // 18446744073709551616 is 2^64, one past the largest u64.
    const Row rows[] = {
        {first + first, "invalid_frame_json", "trailing characters at line 1 column 40"},
        {R"({"version":1,"id":7,"id":8,"command":"status"})", "invalid_frame_json",
         "duplicate field `id` at line 1 column 24"},
        {R"({"version":1,"command":"status"})", "invalid_frame_json",
         "missing field `id` at line 1 column 32"},
        {R"({"command":"status"})", "invalid_frame_json", "missing field `version` at line 1 column 20"},
        {R"({"version":1,"id":-1,"command":"status"})", "invalid_frame_json",
         "invalid value: integer `-1`, expected u64 at line 1 column 20"},
        {R"({"version":1,"id":7.0,"command":"status"})", "invalid_frame_json", ""},
        {R"({"version":1,"id":7e0,"command":"status"})", "invalid_frame_json", ""},
        {R"({"version":1,"id":"7","command":"status"})", "invalid_frame_json", ""},
        {R"({"version":65536,"id":7,"command":"status"})", "invalid_frame_json", ""},
        {R"({"version":1,"id":18446744073709551616,"command":"status"})", "invalid_frame_json", ""},
        {R"({"version":1,"id":7,"command":"connect"})", "invalid_frame_json", ""},
        {R"({"version":1,"id":7,"command":"Status"})", "invalid_frame_json",
         "unknown variant `Status`, expected one of `health`, `public_key`, `connect`, `disconnect`, "
         "`status`, "
         "`stats` at line 1 column 38"},
        {R"({"version":1,"id":7,"command":{"status":5}})", "invalid_frame_json", ""},
        {R"({"version":1,"id":7,"command":{"status":null,"stats":null}})", "invalid_frame_json", ""},
        {R"({"version":1,"id":7,"command":{}})", "invalid_frame_json", ""},
        {R"({"version":1,"id":7,"command":5})", "invalid_frame_json", ""},
        {R"({"version":1,"id":7,"command":["status"]})", "invalid_frame_json", ""},
        {R"({"version":1,"id":7,"command":{"connect":null}})", "invalid_frame_json", ""},
        {R"([1,7])", "invalid_frame_json", ""},
        {R"([1,7,"status",0])", "invalid_frame_json", ""},
        {"", "invalid_frame_json", "EOF while parsing a value at line 1 column 0"},
        {"\"status\"", "invalid_frame_json", ""},
        {R"({"version":2,"id":7,"command":"status"})", "unsupported_protocol_version",
         "Versi protokol IPC tidak didukung"},
        {R"({"version":0,"id":7,"command":"status"})", "unsupported_protocol_version", ""},
        // The version is looked at only once the whole request was read.
        {R"({"version":2,"id":7,"command":"bogus"})", "invalid_frame_json", ""},
        {std::string(max_frame_body + 1, ' '), "frame_too_large", "Frame IPC melebihi batas ukuran"},
    };
    // Only the first 80 characters are printed, so the all-space body one byte over max_frame_body
    // does not flood the failure output.
    for (const auto& row : rows) {
        const auto r = decode_request(row.body);
        ASSERT_FALSE(r.has_value()) << row.body.substr(0, 80);
        EXPECT_EQ(r.error().code.spelling(), row.code) << row.body.substr(0, 80);
        if (!row.message.empty()) {
            EXPECT_EQ(r.error().message, row.message) << row.body.substr(0, 80);
        }
    }
}

TEST(Request, nesting_beyond_the_limit_is_refused) {
    // 200 nested arrays go past the reader's depth limit, so the request fails even though an
    // unknown member is otherwise ignored.
    const std::string deep = std::string(200, '[') + std::string(200, ']');
    const auto r = decode_request(R"({"version":1,"id":7,"command":"status","x":)" + deep + "}");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code.spelling(), "invalid_frame_json");
    EXPECT_NE(r.error().message.find("recursion limit exceeded"), std::string::npos);
}

TEST(Request, encodes_in_declared_order) {
    // Members come out in declared order (version, id, command), not sorted, and an argument-free
    // command is written as a bare string.
    EXPECT_EQ(*encode_request(Request{1, 0, Command{CommandKind::disconnect, std::nullopt}}),
              R"({"version":1,"id":0,"command":"disconnect"})");
    EXPECT_EQ(*encode_request(Request{1, 13, connect_command(valid_config())}),
              R"({"version":1,"id":13,"command":{"connect":)" + valid_peer + "}}");
    // Round trip: the encoded connect body must decode back to an equal command.
    const auto again = decode_request(*encode_request(Request{1, 13, connect_command(valid_config())}));
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->command, connect_command(valid_config()));
}

TEST(Response, exact_bodies_of_the_three_answers) {
    const auto status = status_response(TunnelStatus{});
    ASSERT_TRUE(status.has_value());
    // TunnelStatus{} is written as disconnected with zero stats, and its absent message is left
    // out rather than written as null.
    EXPECT_EQ(*encode_response(success_response(7, *status)),
              R"({"version":1,"id":7,"ok":true,"result":{"connected":false,"phase":"disconnected",)"
              R"("stats":{"last_handshake_sec":0,"rx_bytes":0,"tx_bytes":0}}})");
    EXPECT_EQ(*encode_response(success_response(3, health_value(ServiceHealth{}))),
              R"({"version":1,"id":3,"ok":true,"result":{"kill_switch_available":true,)"
              R"("service":"LarkspireVPN","version":"0.1.0"}})");
    EXPECT_EQ(*encode_response(failure_response(
                  9, errors::wire_error("tunnel_busy", "Tunnel is in use by another user session"))),
              R"({"version":1,"id":9,"ok":false,"error":{"code":"tunnel_busy",)"
              R"("message":"Tunnel is in use by another user session"}})");
}

TEST(Response, result_members_are_byte_sorted) {
    // TunnelStatus takes phase, connected, stats and message in that order, and TunnelStats takes
    // rx, tx, then last handshake; the expected text shows result members sorted by key bytes,
    // unlike the envelope, which keeps declared order.
    TunnelStatus s{TunnelPhase::healthy, true, TunnelStats{10, 20, 1700000000}, "hello"};
    EXPECT_EQ(
        *encode_response(success_response(1, *status_response(s))),
        R"({"version":1,"id":1,"ok":true,"result":{"connected":true,"message":"hello","phase":"healthy",)"
        R"("stats":{"last_handshake_sec":1700000000,"rx_bytes":10,"tx_bytes":20}}})");
    EXPECT_EQ(*encode_response(success_response(2, public_key_value({"k"}))),
              R"({"version":1,"id":2,"ok":true,"result":{"public_key":"k"}})");
    // stats_value({1, 2, 3}) shows the same field order: rx_bytes 1, tx_bytes 2,
    // last_handshake_sec 3.
    EXPECT_EQ(
        *encode_response(success_response(3, stats_value({1, 2, 3}))),
        R"({"version":1,"id":3,"ok":true,"result":{"last_handshake_sec":3,"rx_bytes":1,"tx_bytes":2}})");
}

TEST(Response, code_only_error_carries_its_code_as_message) {
    // An error that has only a code reuses the code's spelling as its message, so the wire error
    // still has both members.
    EXPECT_EQ(*encode_response(failure_response(4, errors::bare(errors::Code::service_state_poisoned))),
              R"({"version":1,"id":4,"ok":false,"error":{"code":"service_state_poisoned",)"
              R"("message":"service_state_poisoned"}})");
}

TEST(Response, encoding_failures) {
    // The size limit applies to the whole encoded frame: a string of exactly max_frame_body
    // characters plus its quotes and the envelope goes over it.
    auto big = encode_response(success_response(1, json::Value(std::string(max_frame_body, 'x'))));
    ASSERT_FALSE(big.has_value());
    EXPECT_EQ(big.error(), (errors::wire_error("frame_too_large", "Frame IPC melebihi batas ukuran")));
    // Invalid UTF-8 in an error message fails in the frame encoder, while the same fault in a
    // status message is caught earlier by status_response, under a different code.
    auto bad = encode_response(failure_response(1, errors::wire_error("x", "\xff")));
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error(), (errors::wire_error("frame_encode_failed", "invalid UTF-8 in text")));
    TunnelStatus s;
    s.message = "\xc0";
    EXPECT_EQ(status_response(s).error(),
              (errors::wire_error("response_encode_failed", "invalid UTF-8 in text")));
}

TEST(Response, phase_wire_names) {
    const std::pair<TunnelPhase, const char*> rows[] = {
        {TunnelPhase::disconnected, "disconnected"},           {TunnelPhase::preparing, "preparing"},
        {TunnelPhase::waiting_handshake, "waiting_handshake"}, {TunnelPhase::healthy, "healthy"},
        {TunnelPhase::disconnecting, "disconnecting"},         {TunnelPhase::rolling_back, "rolling_back"},
        {TunnelPhase::recovery_required, "recovery_required"},
    };
    // Each phase's wire name is a JSON string that matches the enumerator's name.
    for (const auto& [phase, name] : rows) EXPECT_EQ(phase_wire_name(phase), json::Value(name));
}

// The app reads the phases by the names of this sample, so a name changed here fails its test too.
TEST(WireSamples, phase_names_are_the_services_in_order) {
    auto sample = json::parse(wire_sample("tunnel-phase-names.json"));
    ASSERT_TRUE(sample);
    ASSERT_TRUE(sample->is_array());
    // Phases are numbered from zero with recovery_required last, so its value plus one is the
    // count, and sample index i must equal the name of phase i.
    const std::size_t count = static_cast<std::size_t>(TunnelPhase::recovery_required) + 1;
    ASSERT_EQ(sample->size(), count);
    for (std::size_t i = 0; i < count; ++i)
        EXPECT_EQ((*sample)[i], phase_wire_name(static_cast<TunnelPhase>(i))) << i;
}

// decode_response is laxer than decode_request: it ignores unknown members, accepts any version,
// takes null for result or error, and reads both the envelope and the error as positional arrays.
TEST(Response, decodes_what_the_bridge_accepts) {
    struct Row {
        std::string body;
        Response want;
    };
    // The value the third body's result must equal: the body holds a twice, the later a with value
    // 2 wins, and key order in the body does not affect the comparison.
    json::Value sorted = json::Value::object();
    sorted["a"] = 2;
    sorted["b"] = 1;
    const Row rows[] = {
        {R"({"version":1,"id":12,"ok":true,"result":null,"extra":5})",
         Response{1, 12, true, std::nullopt, std::nullopt}},
        {R"({"version":1,"id":12,"ok":false,"error":null})",
         Response{1, 12, false, std::nullopt, std::nullopt}},
        {R"({"ok":true,"id":12,"version":2,"result":{"b":1,"a":1,"a":2}})",
         Response{2, 12, true, sorted, std::nullopt}},
        {R"([1,12,false,null,{"code":"c","message":"m"}])",
         Response{1, 12, false, std::nullopt, errors::wire_error("c", "m")}},
        {R"({"version":1,"id":12,"ok":false,"error":["c","m"]})",
         Response{1, 12, false, std::nullopt, errors::wire_error("c", "m")}},
    };
    for (const auto& row : rows) {
        const auto r = decode_response(row.body);
        ASSERT_TRUE(r.has_value()) << row.body << ": " << r.error().message;
        EXPECT_EQ(*r, row.want) << row.body;
    }
}

TEST(Response, refused_bodies_have_their_texts_and_positions) {
    struct Row {
        std::string body;
        std::string message;
    };
    // Every refusal shares response_decode_failed, so only the text and position tell them apart.
    // A duplicate is refused in the envelope but kept inside result. [1,12,true,null] has four
    // elements where a positional Response needs five: version, id, ok, result, error.
    const Row rows[] = {
        {R"({"version":1,"id":12,"ok":true,"ok":true})", "duplicate field `ok` at line 1 column 35"},
        {R"({"version":1,"id":12})", "missing field `ok` at line 1 column 21"},
        {R"({"id":12,"ok":true})", "missing field `version` at line 1 column 19"},
        {R"([1,12,true,null])",
         "invalid length 4, expected struct Response with 5 elements at line 1 column 16"},
        {R"([1,12,true,null,null,0])", "trailing characters at line 1 column 22"},
        {R"("x")", "invalid type: string \"x\", expected struct Response at line 1 column 3"},
        {R"({"version":1,"id":12,"ok":false,"error":{"code":"c"}})",
         "missing field `message` at line 1 column 52"},
        {R"({"version":1,"id":12,"ok":false,"error":["c"]})",
         "invalid length 1, expected struct ServiceError with 2 elements at line 1 column 45"},
        {R"({"version":1,"id":12,"ok":false,"error":5})",
         "invalid type: integer `5`, expected struct ServiceError at line 1 column 41"},
        {R"({"version":1,"id":12,"ok":"yes"})",
         "invalid type: string \"yes\", expected a boolean at line 1 column 31"},
        {R"({"version":1,"id":12,"ok":true} {})", "trailing characters at line 1 column 33"},
        {"", "EOF while parsing a value at line 1 column 0"},
    };
    for (const auto& row : rows) {
        const auto r = decode_response(row.body);
        ASSERT_FALSE(r.has_value()) << row.body;
        EXPECT_EQ(r.error().code.spelling(), "response_decode_failed");
        EXPECT_EQ(r.error().message, row.message) << row.body;
    }
}

// The exchanges of the wire samples, which the bridge's and the app's tests read as well: the
// service reads the requests and writes the answers byte for byte.
TEST(WireSamples, requests_read_as_the_bridge_writes_them) {
    // The sample connect request differs from valid_peer_config only in endpoint, tunnel address
    // and its two DNS servers.
    PeerConfig sample_config = valid_peer_config("vpn.example.net:51820");
    sample_config.tunnel_ip = "10.66.0.2/32";
    sample_config.dns = {"10.66.0.1", "1.1.1.1"};
    const std::pair<const char*, Request> rows[] = {
        {"service-status-request.json", Request{1, 7, Command{CommandKind::status, std::nullopt}}},
        {"service-connect-request.json", Request{1, 8, connect_command(sample_config)}},
    };
    // Each sample is decoded and compared, then the expected value is encoded and compared against
    // the file text, so both directions are byte exact.
    for (const auto& [name, want] : rows) {
        const std::string text = wire_sample(name);
        const auto read = decode_request(text);
        ASSERT_TRUE(read.has_value()) << name << ": " << read.error().message;
        EXPECT_EQ(*read, want) << name;
        const auto written = encode_request(want);
        ASSERT_TRUE(written.has_value()) << name << ": " << written.error().message;
        EXPECT_EQ(*written, text) << name;
    }
}

TEST(WireSamples, answers_are_written_as_the_samples) {
    // healthy has no message and lost carries the text of the known handshake_not_fresh error, so
    // the samples pin both the absent and the present message form.
    const TunnelStatus healthy{TunnelPhase::healthy, true, TunnelStats{10, 20, 1700000000}, std::nullopt};
    const TunnelStatus lost{TunnelPhase::waiting_handshake, false, TunnelStats{30, 40, 1699999000},
                            errors::known(errors::Known::handshake_not_fresh).message};
    const std::pair<const char*, Response> rows[] = {
        {"service-status-answer.json", success_response(7, *status_response(healthy))},
        {"service-lost-status-answer.json", success_response(7, *status_response(lost))},
        {"service-busy-answer.json", failure_response(8, errors::known(errors::Known::tunnel_busy))},
    };
    for (const auto& [name, answer] : rows) {
        const std::string text = wire_sample(name);
        const auto written = encode_response(answer);
        ASSERT_TRUE(written.has_value()) << name << ": " << written.error().message;
        EXPECT_EQ(*written, text) << name;
        const auto read = decode_response(text);
        ASSERT_TRUE(read.has_value()) << name << ": " << read.error().message;
        EXPECT_EQ(*read, answer) << name;
    }
}

}  // namespace
