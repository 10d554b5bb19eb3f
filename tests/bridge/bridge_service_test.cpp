// The real bridge program against a stand-in service on the pipe: each command relayed, each
// response mapped, the request frame bounded, a busy pipe and a pipe held by another user.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "bridge/bridge_program_fixture.h"
#include "support/wire_sample.h"

namespace bridge_test {
namespace {

const std::string kStartup = R"({"version":1,"id":0,"command":"disconnect"})";
const std::string kStatusWire =
    R"({"phase":"disconnected","connected":false,"stats":{"tx_bytes":0,"rx_bytes":0,"last_handshake_sec":0}})";
const std::string kStatusSorted =
    R"({"connected":false,"phase":"disconnected","stats":{"last_handshake_sec":0,"rx_bytes":0,"tx_bytes":0}})";

std::string response(uint64_t id, const std::string& rest) {
    return frame(R"({"version":1,"id":)" + std::to_string(id) + "," + rest + "}");
}

// Gives the process's pipe folder to another user for one test. Root owns it again at the end,
// also when the test fails: the folder is the whole program's, and a bridge refuses a service
// whose folder is not root's, so a folder left to that user fails every later test of the program.
class PipeFolderLent {
public:
    PipeFolderLent(const std::string& folder, uid_t uid) : folder_(folder) {
        lent_ = chown(folder_.c_str(), uid, uid) == 0;
    }
    ~PipeFolderLent() {
        if (lent_) (void)!chown(folder_.c_str(), 0, 0);
    }
    PipeFolderLent(const PipeFolderLent&) = delete;
    PipeFolderLent& operator=(const PipeFolderLent&) = delete;
    bool lent() const { return lent_; }

private:
    std::string folder_;
    bool lent_ = false;
};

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

// The exchanges of the wire samples, which the service's and the app's tests read as well: the
// app's line reaches the service as the service's request, and the service's answer reaches the
// app as the app's line.
TEST_F(BridgeWithService, carries_the_wire_samples_both_ways) {
    struct Exchange {
        const char* line;
        const char* request;
        const char* reply;
        const char* answer;
    };
    const Exchange exchanges[] = {
        {"bridge-status-request.json", "service-status-request.json", "service-status-answer.json",
         "bridge-status-answer.json"},
        {"bridge-status-request.json", "service-status-request.json", "service-lost-status-answer.json",
         "bridge-lost-status-answer.json"},
        {"bridge-connect-request.json", "service-connect-request.json", "service-busy-answer.json",
         "bridge-busy-answer.json"},
    };
    using test_support::wire_sample;
    std::vector<ServiceRow> rows;
    for (const Exchange& e : exchanges) {
        rows.push_back({wire_sample(e.line), wire_sample(e.request), frame(wire_sample(e.reply)),
                        wire_sample(e.answer)});
    }
    run_service_table(rows);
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
    const PipeFolderLent lent(pipe_folder_, 65534);
    ASSERT_TRUE(lent.lent());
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
