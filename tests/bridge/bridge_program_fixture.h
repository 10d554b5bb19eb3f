#pragma once
// The bridge program's tests share these: expected answer lines, a sample peer, and a fixture that
// gives each test a network namespace of its own (the process has one private pipe folder).
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "bridge/bridge_harness.h"
#include "support/private_pipe_folder.h"

namespace bridge_test {

inline constexpr std::size_t kLimit = 1048576;

inline std::string failure(uint64_t id, const std::string& message, const std::string& code) {
    return "{\"id\":" + std::to_string(id) + ",\"protocol_version\":1,\"ok\":false,\"error\":\"" + message +
           "\",\"error_code\":\"" + code + "\"}";
}
inline std::string coded(uint64_t id, const std::string& code) {
    return failure(id, code, code);
}
inline std::string success(uint64_t id, const std::string& result) {
    return "{\"id\":" + std::to_string(id) + ",\"protocol_version\":1,\"ok\":true,\"result\":" + result + "}";
}

inline const std::string kPeer =
    R"({"tunnel_ip":"10.8.0.5/32","dns":["1.1.1.1"],"endpoint":"vpn.example.net:51820",)"
    R"("server_public_key":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=","allowed_ips":["0.0.0.0/0"],)"
    R"("persistent_keepalive":25,"mtu":1280})";
inline const std::string kPeerWritten =
    R"({"tunnel_ip":"10.8.0.5/32","dns":["1.1.1.1"],"endpoint":"vpn.example.net:51820",)"
    R"("server_public_key":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=","allowed_ips":["0.0.0.0/0"],)"
    R"("persistent_keepalive":25,"mtu":1280,"kill_switch_enabled":true,"allow_lan":false})";
inline const std::string kForbidden = "Private key tidak boleh dikirim melalui bridge";

// A line padded with a text member to exactly `length` bytes.
inline std::string padded_line(const std::string& head, std::size_t length) {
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

}  // namespace bridge_test
