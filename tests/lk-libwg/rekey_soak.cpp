// The rekey soak: our tunnel against the lab's wireguard-go server for many minutes, with pings both
// ways every 0.2 s. First the server starts the session, so every rekey is the server's to make;
// then an ordinary restart of the server leaves only us to start the next one, and every rekey is
// ours. The router's capture of the handshake messages tells which side made each one; each phase
// checks that every handshake came from the side whose turn it was, one every rekey time, and that
// no ping was lost within a few seconds of a rekey. LK_REKEY_SOAK_MINUTES sets the whole length
// (11 by default). Not part of the test suite: `bench/soak/soak.sh rekeys` runs it in a lab.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lab_tunnel.h"

namespace lkwg {
namespace {
using namespace lab;
using namespace std::chrono_literals;
using test_support::ChildProcess;
using test_support::Launch;

constexpr double ping_interval_sec = 0.2;
constexpr double rekey_after_sec = 120;
// A rekey is due on the first packet sent past the rekey time; our pings leave five a second.
constexpr double rekey_late_sec = 5;
// Pings sent this close to a rekey must all be answered.
constexpr double around_rekey_sec = 5;

int phase_seconds() {
    const std::string minutes = env("LK_REKEY_SOAK_MINUTES");
    const int total = minutes.empty() ? 11 * 60 : std::max(1, std::stoi(minutes)) * 60;
    return total / 2;
}

std::string in_ns(const std::string& ns, const std::string& cmd) {
    return "ip netns exec " + env(ns.c_str()) + " " + cmd;
}

// One handshake message seen on the router: when, and whether the client sent it.
struct HandshakeMessage {
    double at = 0;
    bool from_client = false;
    bool initiation = false;
};

// The router's capture of handshake initiations and responses on the server's side.
class HandshakeCapture {
public:
    HandshakeCapture()
        : tcpdump_(Launch(
              {"sh", "-c",
               "exec " +
                   in_ns("LAB_NS_ISP", "tcpdump -i isp1 -n -tt -l 'udp port " + env("LAB_ENDPOINT_PORT") +
                                           " and (udp[8] = 1 or udp[8] = 2)'") +
                   " 2>&1"})) {
        while (auto line = tcpdump_.read_line())
            if (line->find("listening on") != std::string::npos) return;
        ADD_FAILURE() << "tcpdump never listened";
    }

    std::vector<HandshakeMessage> stop() {
        tcpdump_.signal(SIGINT);
        std::vector<HandshakeMessage> seen;
        std::istringstream lines(tcpdump_.read_rest().value_or(""));
        const std::string client =
            " " +
            output("ip -4 -o addr show dev " + env("LAB_PHYS_IF") + " | awk '{print $4}' | cut -d/ -f1") +
            ".";
        for (std::string line; std::getline(lines, line);) {
            const auto length = line.rfind("length ");
            if (length == std::string::npos || line.find(" IP ") == std::string::npos) continue;
            const int size = std::atoi(line.c_str() + length + 7);
            if (size != 148 && size != 92) continue;
            const auto arrow = line.find(" > ");
            seen.push_back({std::atof(line.c_str()), line.substr(0, arrow).find(client) != std::string::npos,
                            size == 148});
        }
        return seen;
    }

private:
    ChildProcess tcpdump_;
};

// Pings every 0.2 s for SECONDS from a namespace; afterwards, when each unanswered one was sent.
// Its output goes to a file: a pipe read only at the end would fill and hold the pings back.
class Pinger {
public:
    Pinger(const std::string& ns, const std::string& target, int seconds)
        : log_(env("LAB_DIR") + "/ping-" + ns + ".log"),
          ping_(Launch({"sh", "-c",
                        "exec " +
                            in_ns(ns, "ping -n -D -i 0.2 -W 1 -w " + std::to_string(seconds) + " " + target) +
                            " 2>&1"})
                    .stdout_to(log_)) {}
    ~Pinger() { std::remove(log_.c_str()); }

    struct Figures {
        int sent = 0;
        std::string rtt_ms;           // ping's own summary: min/avg/max/mdev
        std::vector<double> lost_at;  // estimated send times of the unanswered pings
    };
    Figures finish() {
        Figures f;
        EXPECT_TRUE(ping_.wait(std::chrono::seconds(phase_seconds() + 60))) << "ping did not end";
        std::ifstream lines(log_);
        std::vector<std::pair<int, double>> answered;  // sequence number, reply time
        for (std::string line; std::getline(lines, line);) {
            const auto seq = line.find("icmp_seq=");
            if (line.rfind('[', 0) == 0 && seq != std::string::npos &&
                line.find(" from ") != std::string::npos)
                answered.emplace_back(std::atoi(line.c_str() + seq + 9), std::atof(line.c_str() + 1));
            if (const auto sent = line.find(" packets transmitted"); sent != std::string::npos)
                f.sent = std::atoi(line.c_str());
            if (line.rfind("rtt ", 0) == 0 && line.find(" = ") != std::string::npos)
                f.rtt_ms = line.substr(line.find(" = ") + 3);
        }
        std::sort(answered.begin(), answered.end());
        if (answered.empty()) return f;
        // An unanswered ping left about one interval after the one before it.
        size_t next = 0;
        for (int seq = 1; seq <= f.sent; ++seq) {
            while (next < answered.size() && answered[next].first < seq) ++next;
            if (next < answered.size() && answered[next].first == seq) continue;
            const auto& near = next < answered.size() ? answered[next] : answered.back();
            f.lost_at.push_back(near.second + (seq - near.first) * ping_interval_sec);
        }
        return f;
    }

private:
    std::string log_;
    ChildProcess ping_;
};

struct Phase {
    const char* name;
    bool client_turn;  // whose turn every rekey of the phase is
};

class RekeySoak : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root";
        if (env("LAB_NS_SRV").empty())
            GTEST_SKIP() << "not inside the lab (bench/soak/soak.sh rekeys runs it)";
        fresh_server_peer();
    }

    // Traffic both ways for the phase's length under a capture of the handshakes; the caller has
    // ESTABLISH start the session the way the phase needs. Prints and checks the phase's figures.
    template <typename Establish>
    void run_phase(const Phase& phase, Establish establish) {
        const int seconds = phase_seconds();
        HandshakeCapture capture;
        establish();
        if (HasFatalFailure()) return;
        Pinger to_server("LAB_NS_CLI", env("LAB_INSIDE_HOST"), seconds);
        Pinger to_client("LAB_NS_SRV", env("LAB_CLIENT_ADDR"), seconds);
        const Pinger::Figures up = to_server.finish(), down = to_client.finish();
        const std::vector<HandshakeMessage> messages = capture.stop();

        std::vector<HandshakeMessage> initiations;
        for (const auto& m : messages)
            if (m.initiation) initiations.push_back(m);
        ASSERT_FALSE(initiations.empty()) << phase.name << ": no handshake seen";
        std::string intervals, makers;
        int wrong_side = 0, lost_near_rekey = 0;
        for (size_t i = 0; i < initiations.size(); ++i) {
            makers += std::string(i ? "," : "") + (initiations[i].from_client ? "ours" : "server");
            if (initiations[i].from_client != phase.client_turn) ++wrong_side;
            if (i == 0) continue;  // the handshake that started the session
            const double interval = initiations[i].at - initiations[i - 1].at;
            char text[16];
            std::snprintf(text, sizeof text, "%s%.1f", intervals.empty() ? "" : ",", interval);
            intervals += text;
            EXPECT_GE(interval, rekey_after_sec) << phase.name << ": handshake " << i << " came early";
            EXPECT_LE(interval, rekey_after_sec + rekey_late_sec)
                << phase.name << ": handshake " << i << " late";
            for (const auto* lost : {&up.lost_at, &down.lost_at})
                for (double at : *lost)
                    if (std::abs(at - initiations[i].at) <= around_rekey_sec) ++lost_near_rekey;
        }
        std::printf(
            "REKEY_SOAK phase=%s seconds=%d handshakes=%zu made_by=%s intervals_s=%s pings_up=%d lost_up=%zu "
            "rtt_up_ms=%s pings_down=%d lost_down=%zu rtt_down_ms=%s lost_within_%.0fs_of_a_rekey=%d\n",
            phase.name, seconds, initiations.size(), makers.c_str(), intervals.c_str(), up.sent,
            up.lost_at.size(), up.rtt_ms.c_str(), down.sent, down.lost_at.size(), down.rtt_ms.c_str(),
            around_rekey_sec, lost_near_rekey);
        std::fflush(stdout);
        EXPECT_EQ(wrong_side, 0) << phase.name << ": a handshake made by the side whose turn it was not";
        EXPECT_GE(initiations.size(), static_cast<size_t>(seconds / rekey_after_sec))
            << phase.name << ": rekeys missing";
        EXPECT_EQ(lost_near_rekey, 0) << phase.name;
        EXPECT_GT(up.sent, 0);
        EXPECT_GT(down.sent, 0);
    }
};

TEST_F(RekeySoak, every_rekey_is_made_by_the_side_whose_turn_it_is_and_loses_no_ping) {
    NoIpv6OnNewLinks quiet;
    // No keepalive: our side sends nothing until the server has started the session.
    auto h = start_lab_tunnel(false);
    ASSERT_TRUE(h) << h.error();
    run_phase({"server_turn", false}, [&] {
        const std::string local = tunnel_socket_address();
        ASSERT_FALSE(local.empty());
        ASSERT_TRUE(succeeds(srv("wg set " + env("LAB_WG_SERVER_IF") + " peer " +
                                 env("LAB_CLIENT_PUBLIC_KEY") + " endpoint " + local)));
        ASSERT_TRUE(succeeds(srv("ping -n -c 1 -W 2 " + env("LAB_CLIENT_ADDR"))));
    });
    if (HasFatalFailure()) return;
    run_phase({"our_turn", true}, [&] {
        ASSERT_TRUE(succeeds(std::string(LAB_SH) + " server-restart"));
        // Our unanswered pings bring our handshake.
        ASSERT_TRUE(succeeds("ping -n -c 1 -i 0.2 -W 1 -w 60 " + env("LAB_INSIDE_HOST")));
    });
    stop_tunnel(*h);
}

}  // namespace
}  // namespace lkwg
