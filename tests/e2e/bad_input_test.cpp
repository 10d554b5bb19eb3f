// Bad input on both sides of the bridge: lines the bridge must refuse, and pipe clients the
// service must refuse; the installed bridge is served before, between and after all of them.
#include <sys/stat.h>

#include <filesystem>
#include <sstream>

#include "e2e/e2e_fixture.h"

namespace fs = std::filesystem;
using namespace e2e;

namespace {

class BadInput : public RoadTest {
protected:
    void expect_served(Bridge& bridge, uint64_t id) {
        const json h = bridge.ask(id, "health");
        ASSERT_TRUE(h.is_object()) << "no answer to health; service log:\n" << service_->log();
        EXPECT_TRUE(h.value("ok", false)) << h.dump();
        EXPECT_EQ(h["result"].value("service", ""), "LarkspireVPN") << h.dump();
    }
    std::string raw_client(const std::string& program, const std::string& args) {
        auto r = as_client(inst_, quote(program) + " " + args);
        while (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
        return r.out;
    }
};

std::string nested(int depth) {
    return std::string(static_cast<size_t>(depth), '[') + std::string(static_cast<size_t>(depth), ']');
}

}  // namespace

TEST_F(BadInput, bridge_refuses_bad_lines_and_goes_on_serving) {
    struct Row {
        std::string what, line, code;
        uint64_t id;
    };
    const std::string big(1'048'600, 'a');
    const std::vector<Row> rows = {
        {"not JSON", "not json", "invalid_request_json", 0},
        {"cut object", "{", "invalid_request_json", 0},
        {"empty line", "", "invalid_request_json", 0},
        {"data after the value", R"({"id":1,"command":"health"} x)", "invalid_request_json", 0},
        {"id as text", R"({"id":"1","command":"health"})", "invalid_request", 0},
        {"no command", R"({"id":2})", "invalid_request", 2},
        {"unknown command", R"({"id":3,"command":"format_disk"})", "unknown_bridge_command", 3},
        {"payload of the wrong shape", R"({"id":4,"command":"connect","payload":{"tunnel_ip":1}})",
         "invalid_peer_config", 4},
        {"129 levels deep", R"({"id":5,"command":"status","payload":)" + nested(128) + "}",
         "invalid_request_json", 0},
        {"2,000 levels deep", R"({"id":6,"command":"status","payload":)" + nested(2000) + "}",
         "invalid_request_json", 0},
        {"over the frame limit", R"({"id":7,"command":"health","payload":")" + big + "\"}", "frame_too_large",
         7},
        {"20 MiB", R"({"id":8,"payload":")" + std::string(20u << 20, 'b') + "\"}", "frame_too_large", 0},
        {"private key in a connect", R"({"id":9,"command":"connect","payload":{"private_key":"x"}})",
         "private_key_forbidden", 9},
        {"private key deep in any letter case",
         R"({"id":10,"command":"status","payload":{"a":[{"Private_Key":1}]}})", "private_key_forbidden", 10},
        {"private key in a shutdown", R"({"id":11,"command":"shutdown","payload":{"private_key":null}})",
         "private_key_forbidden", 11},
    };
    Bridge bridge(inst_);
    expect_served(bridge, 100);
    uint64_t id = 101;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const auto line = bridge.ask_line(row.line);
        ASSERT_TRUE(line) << "the bridge gave no answer";
        const json a = json::parse(*line, nullptr, false);
        ASSERT_TRUE(a.is_object()) << *line;
        EXPECT_FALSE(a.value("ok", true)) << *line;
        EXPECT_EQ(a.value("error_code", ""), row.code) << *line;
        EXPECT_EQ(a.value("id", uint64_t{999}), row.id) << *line;
        expect_served(bridge, id++);
    }
    EXPECT_EQ(bridge.finish(), 0);
    EXPECT_EQ(bridge.error_output(), "");
}

TEST_F(BadInput, service_refuses_other_clients_and_goes_on_serving_the_bridge) {
    struct Row {
        std::string what, args;
    };
    const std::vector<Row> rows = {
        {"a well-formed request from another image", "health"},
        {"a cut header", "short-header"},
        {"a header over the limit", "huge-header"},
        {"a body that is not JSON", "bad-json"},
        {"protocol version 2", "bad-version"},
        {"random bytes", "random 3000 1"},
        {"more random bytes", "random 70000 2"},
        {"a client gone before its request", "gone"},
    };
    {
        Bridge bridge(inst_);
        expect_served(bridge, 1);
        uint64_t id = 2;
        for (const auto& row : rows) {
            SCOPED_TRACE(row.what);
            const std::string got = raw_client(E2E_RAW_CLIENT, row.args);
            EXPECT_EQ(got.rfind("CLOSED ", 0), 0u) << got;
            expect_served(bridge, id++);
        }
        EXPECT_EQ(bridge.finish(), 0);
    }

    // Another program at the bridge's own path: its hash is not the manifest's.
    const std::string kept = inst_.bridge() + ".kept";
    fs::rename(inst_.bridge(), kept);
    fs::copy_file(E2E_RAW_CLIENT, inst_.bridge());
    chmod(inst_.bridge().c_str(), 0755);
    const std::string got = raw_client(inst_.bridge(), "health");
    fs::remove(inst_.bridge());
    fs::rename(kept, inst_.bridge());
    EXPECT_EQ(got.rfind("CLOSED ", 0), 0u) << got;

    // A copy of the right bridge elsewhere: same hash, other path.
    const std::string copy = inst_.dir + "/../larkspire_desktop_core";
    fs::copy_file(inst_.bridge(), copy);
    chmod(copy.c_str(), 0755);
    {
        Bridge elsewhere(inst_, 0, copy);
        const json h = elsewhere.ask(50, "health");
        // Closed without an answer: pipe_closed_early, or pipe_read_failed when the close reset it.
        EXPECT_FALSE(h.value("ok", true)) << h.dump();
        EXPECT_EQ(h.value("error_code", "").rfind("pipe_", 0), 0u) << h.dump();
    }
    Bridge bridge(inst_);
    expect_served(bridge, 60);

    // Each distinct refusal is one line with its code and cause, its repeats by the same user
    // summed into one line when the minute ends (after this test): the path mismatches of every
    // row and of the copy elsewhere (its start-up disconnect, then its request) make one line; a
    // client gone before it was identified is refused for what could not be read of it.
    std::istringstream lines(service_->log());
    int path_mismatches = 0, hash_mismatches = 0, all = 0;
    for (std::string line; std::getline(lines, line); ++all) {
        EXPECT_EQ(line.rfind("<3>client refused: client_", 0), 0u) << line;
        path_mismatches +=
            line == "<3>client refused: client_path_mismatch: IPC client bukan core Larkspire yang terpasang";
        hash_mismatches +=
            line ==
            "<3>client refused: client_hash_mismatch: Hash IPC client tidak sesuai manifest instalasi";
        for (const std::string& address : {lab_.endpoint_ip, lab_.client_addr, lab_.dns})
            EXPECT_EQ(line.find(address), std::string::npos) << line;
    }
    EXPECT_EQ(path_mismatches, 1);
    EXPECT_EQ(hash_mismatches, 1);
    EXPECT_LE(all, 3);
}
