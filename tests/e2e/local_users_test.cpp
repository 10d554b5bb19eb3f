// Other local users against the tunnel's owner, with the real service and the installed bridge:
// three users run two bridges each and a fourth runs four, every one slowed by strace so that it
// sends its request seconds after it was let in, and a fifth user's processes connect and then
// become the bridge while a helper trickles their request; meanwhile the owner's status,
// disconnect and connect all succeed. A stranger's flood of connections leaves its refusal summed in the journal.
//
// LK_ATTACK_FIGURES=1 also prints figures (nothing asserted on them): the owner's status time idle
// and under the attack, the service's CPU during the attack and the journal's lines for 60 s of
// refused clients. LK_ATTACK_SERVICE=FILE installs that service program instead of the build's.
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>
#include <sstream>

#include "e2e/e2e_fixture.h"

using namespace e2e;

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t nobody = 65534;
constexpr const char* status_line = R"({"id":1,"command":"status"})";

bool figures_wanted() {
    const char* v = std::getenv("LK_ATTACK_FIGURES");
    return v && std::string(v) == "1";
}

// Users that have no account on this machine: a uid is all the service sees of a client's user,
// and nothing is left to remove afterwards.
std::vector<uint32_t> free_uids(size_t n) {
    std::vector<uint32_t> uids;
    for (uint32_t uid = 61000 + static_cast<uint32_t>(getpid() % 2000); uids.size() < n; ++uid)
        if (!getpwuid(uid)) uids.push_back(uid);
    return uids;
}

// A program as user UID in the lab's client namespace, seeing the installation's socket folder,
// in a PID namespace of its own: whatever it starts ends with it.
std::unique_ptr<test_support::ChildProcess> run_as(const Lab& lab, const Installation& inst, uint32_t uid,
                                                   const std::string& script) {
    const lk::UniqueFd netns = namespace_fd(lab.ns_cli);
    const std::string u = std::to_string(uid);
    return std::make_unique<test_support::ChildProcess>(
        test_support::Launch({"/usr/bin/unshare", "--pid", "--fork", "--kill-child", "/usr/bin/setpriv",
                              "--reuid=" + u, "--regid=" + u, "--clear-groups", "/bin/sh", "-c", script})
            .with_env({"PATH=/usr/bin:/bin"})
            .in_netns(netns.get())
            .with_pipe_folder(inst.dns_state));
}

// The installed bridge asking for the status over and over, each of its writes held 4 s by strace:
// it is let in and identified, then sends nothing for seconds.
std::string slowed_bridge(const Installation& inst) {
    return "yes " + quote(status_line) + " | strace -f -o /dev/null -e inject=sendto:delay_enter=4000000 " +
           quote(inst.bridge()) + " >/dev/null";
}

// A process that connects, hands the connection to a helper that sends the request one byte a
// second, and becomes the installed bridge itself, over and over.
std::string exec_into_bridge(const Installation& inst) {
    return "while :; do python3 -c " +
           quote("import os, socket, sys, time\n"
                 "s = socket.socket(socket.AF_UNIX)\n"
                 "s.connect('/run/larkspire/Larkspire.Vpn.v1')\n"
                 "if os.fork() == 0:\n"
                 "    for b in (40).to_bytes(4, 'little') + b'x' * 40:\n"
                 "        try:\n"
                 "            s.send(bytes([b]))\n"
                 "        except OSError:\n"
                 "            break\n"
                 "        time.sleep(1)\n"
                 "    os._exit(0)\n"
                 "os.execv(sys.argv[1], [sys.argv[1]])\n") +
           " " + quote(inst.bridge()) + " </dev/null >/dev/null 2>&1; sleep 0.1; done";
}

// How many of the installed bridge's processes are being traced right now.
int traced_bridges(const Installation& inst) {
    return std::atoi(test_support::sh_out("for s in /proc/[0-9]*/status; do p=${s%/status}; "
                            "[ \"$(readlink $p/exe 2>/dev/null)\" = " +
                            quote(inst.bridge()) +
                            " ] && grep -q '^TracerPid:[[:space:]]*[1-9]' $s 2>/dev/null && echo; done | wc -l")
                         .c_str());
}

double cpu_seconds(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::istringstream rest(text.substr(text.rfind(')') + 2));
    std::vector<std::string> fields{std::istream_iterator<std::string>(rest), {}};
    if (fields.size() < 13) return 0;
    return static_cast<double>(std::stoull(fields[11]) + std::stoull(fields[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

struct Latencies {
    std::vector<double> ms;
    int failed = 0;
    double at(double q) const {
        if (ms.empty()) return 0;
        auto v = ms;
        std::sort(v.begin(), v.end());
        return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
    }
};

// The owner's status N times; every answer that is not a success counts as failed.
Latencies statuses(Bridge& owner, int n, uint64_t first_id) {
    Latencies l;
    for (int i = 0; i < n; ++i) {
        const auto start = Clock::now();
        const json answer = owner.ask(first_id + static_cast<uint64_t>(i), "status");
        l.ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        if (!answer.is_object() || !answer.value("ok", false)) ++l.failed;
    }
    return l;
}

size_t refused_lines(const std::string& log) {
    size_t n = 0;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);)
        if (line.find("client refused: ") != std::string::npos) ++n;
    return n;
}

// A stranger (any program but the installed bridge) that connects, is refused and connects again,
// COUNT times or, with no count, until it is ended.
std::string stranger_flood(int count) {
    return "exec python3 -c " +
           quote("import socket, sys\n"
                 "n = int(sys.argv[1])\n"
                 "i = 0\n"
                 "while n == 0 or i < n:\n"
                 "    s = socket.socket(socket.AF_UNIX)\n"
                 "    s.connect('/run/larkspire/Larkspire.Vpn.v1')\n"
                 "    while s.recv(64): pass\n"
                 "    s.close()\n"
                 "    i += 1\n") +
           " " + std::to_string(count);
}

class LocalUsers : public RoadTest {
protected:
    std::string service_program() const override {
        const char* other = std::getenv("LK_ATTACK_SERVICE");
        return other && *other ? other : E2E_SERVICE;
    }
};

TEST_F(LocalUsers, slowed_bridges_of_other_users_hold_none_of_the_owners_requests) {
    if (!test_support::succeeds("command -v strace")) GTEST_SKIP() << "strace is missing";
    Bridge owner(inst_);
    ASSERT_TRUE(healthy(connect(owner, 10))) << service_->log();
    const bool figures = figures_wanted();
    const Latencies idle = statuses(owner, figures ? 40 : 3, 100);
    EXPECT_EQ(idle.failed, 0);

    // Three users with two slowed bridges each, one with four; a fifth user's processes become
    // the bridge once connected.
    const auto users = free_uids(4);
    std::vector<std::unique_ptr<test_support::ChildProcess>> attackers;
    for (uint32_t uid : {users[0], users[0], users[1], users[1], users[2], users[2], nobody, nobody, nobody, nobody})
        attackers.push_back(run_as(lab_, inst_, uid, slowed_bridge(inst_)));
    const size_t slowed = attackers.size();
    for (int i = 0; i < 2; ++i) attackers.push_back(run_as(lab_, inst_, users[3], exec_into_bridge(inst_)));
    const auto deadline = Clock::now() + event_limit;
    while (traced_bridges(inst_) < static_cast<int>(slowed) && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(traced_bridges(inst_), static_cast<int>(slowed)) << "the slowed bridges did not start";

    // The service's own work while only the attackers call.
    double cpu_alone = 0;
    constexpr int alone_seconds = 10;
    if (figures) {
        const double before = cpu_seconds(service_->pid());
        std::this_thread::sleep_for(std::chrono::seconds(alone_seconds));
        cpu_alone = cpu_seconds(service_->pid()) - before;
    }
    const double cpu_before = cpu_seconds(service_->pid());
    const auto attack_start = Clock::now();
    const Latencies attacked = statuses(owner, figures ? 40 : 5, 200);
    EXPECT_EQ(attacked.failed, 0) << "the owner's status failed under the attack";
    const json off = owner.ask(300, "disconnect");
    EXPECT_EQ(phase(off), "disconnected") << "the owner's disconnect under the attack";
    EXPECT_TRUE(healthy(connect(owner, 301))) << "the owner's connect under the attack: " << service_->log();
    const json after = owner.ask(303, "status");
    EXPECT_TRUE(healthy(after)) << after.dump();
    const double attack_seconds = std::chrono::duration<double>(Clock::now() - attack_start).count();
    const double cpu = cpu_seconds(service_->pid()) - cpu_before;
    EXPECT_EQ(traced_bridges(inst_), static_cast<int>(slowed)) << "the attack ended early";
    attackers.clear();
    if (figures) {
        std::printf("figure: owner status idle median %.2f ms p95 %.2f ms; under attack median %.2f ms p95 %.2f ms "
                    "(%d of %zu failed); ratio median %.1f p95 %.1f\n",
                    idle.at(0.5), idle.at(0.95), attacked.at(0.5), attacked.at(0.95), attacked.failed,
                    attacked.ms.size(), attacked.at(0.5) / idle.at(0.5), attacked.at(0.95) / idle.at(0.95));
        std::printf("figure: service CPU under attack alone %.2f %% (%.2f s in %d s); with the owner's requests "
                    "%.1f %% (%.2f s in %.1f s)\n",
                    100 * cpu_alone / alone_seconds, cpu_alone, alone_seconds, 100 * cpu / attack_seconds, cpu,
                    attack_seconds);
    }
}

TEST_F(LocalUsers, a_strangers_refusals_are_summed_in_the_journal) {
    const int connections = 300;
    auto flood = run_as(lab_, inst_, nobody, stranger_flood(connections));
    const auto ended = flood->wait();
    ASSERT_TRUE(ended) << "the stranger's connections did not end";
    EXPECT_EQ(test_support::exit_code(*ended), 0);
    // Its summary is written when the minute ends or at the stop, whichever comes first.
    EXPECT_EQ(service_->stop(), "EXIT 0");
    const std::string log = service_->log();
    EXPECT_EQ(refused_lines(log), 2u) << log;
    EXPECT_NE(log.find("client refused: client_path_mismatch: IPC client bukan core Larkspire yang terpasang\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find(" more from uid 65534 in 60 s\n"), std::string::npos) << log;

    if (figures_wanted()) {
        ASSERT_TRUE(service_->start()) << service_->log();
        const size_t before = refused_lines(service_->log());
        auto endless = run_as(lab_, inst_, nobody, stranger_flood(0));
        std::this_thread::sleep_for(std::chrono::seconds(60));
        endless.reset();
        EXPECT_EQ(service_->stop(), "EXIT 0");
        std::printf("figure: journal lines for 60 s of refused clients: %zu\n",
                    refused_lines(service_->log()) - before);
    }
}

}  // namespace
