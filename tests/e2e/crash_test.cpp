// SIGKILL of the service at every point of a connect where the machine's state changes (before
// and after each tunnel, route, firewall, MTU and DNS call, after each journaled record), for both
// firewall modes with LAN access on and off; at every point of a disconnect's teardown and of a
// failed connect's rollback (each route, firewall and DNS undo, the journal's removal); at every
// point of the start-up recovery and of the cleanup verb that undo a whole connect's changes, with
// a second run to finish the job; the same with the journal's last line torn; while it waits for
// the handshake; and in the healthy state. After the restart the client machine is as it was
// before the connect, and the next connect works.
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "e2e/e2e_fixture.h"

using namespace e2e;

namespace {

namespace fs = std::filesystem;

// Where a whole connect's points end: after its last journaled record (0 when there is none).
size_t connect_end(const std::vector<std::string>& points) {
    const auto last = std::find(points.rbegin(), points.rend(), "journal dns_set");
    return static_cast<size_t>(points.rend() - last);
}

// A point just before a call that undoes a change: a route removed, a firewall object deleted,
// name servers cleared.
bool undoes(const std::string& point) {
    return point.rfind("before ", 0) == 0 &&
           (point.find(" remove") != std::string::npos || point.find(" delete") != std::string::npos ||
            point.find(" clear") != std::string::npos);
}
// The first point (counted from 1) of the teardown or rollback; past the end when there is none.
size_t undo_start(const std::vector<std::string>& points) {
    return static_cast<size_t>(std::find_if(points.begin(), points.end(), undoes) - points.begin()) + 1;
}
// Some change is still to be undone after point N: the machine is not yet as it was. The sweep
// of vanished interfaces' name servers after the records finds nothing once every record was
// undone.
bool undo_follows(const std::vector<std::string>& points, size_t n) {
    return std::any_of(points.begin() + static_cast<long>(n), points.end(), [](const std::string& point) {
        return undoes(point) && point != "before dns clear vanished";
    });
}

// Point N lies just before a call that follows another call's point with nothing between them
// that changes the machine: a kill there finds what a kill at the previous point finds.
bool repeats_previous(const std::vector<std::string>& points, size_t n) {
    return n >= 2 && points[n - 1].rfind("before ", 0) == 0 && points[n - 2].rfind("after ", 0) == 0;
}

// A crash right after a journaled change leaves that change for the restart to undo; not the
// tunnel's record alone: the kernel removes the TUN device with the last descriptor of its process.
bool leaves_changes(const std::string& point) {
    return point.rfind("journal ", 0) == 0 && point != "journal tunnel_started";
}

enum class Stage { connect, teardown, rollback, recovery, cleanup };
bool recovers(Stage s) {
    return s == Stage::recovery || s == Stage::cleanup;
}

struct Walk {
    const char* name;
    bool kill_switch, allow_lan;
    Stage stage;
    const char* fails_with = "";  // a rollback's: the failed connect's code
    // Only the points whose name ends with this (a rollback whose other points another walk has).
    const char* only = "";
};
void PrintTo(const Walk& w, std::ostream* out) {
    *out << w.name;
}

class Crash : public RoadTest {
protected:
    std::string service_program() const override { return E2E_CRASH_SERVICE; }

    // A new run of the same installation (same ProgramData and DNS state), with a crash point or
    // none, once the run before it has ended; true when it reported ready.
    bool restart(std::map<std::string, std::string> env = {}) {
        if (service_) service_->stop();
        service_ = std::make_unique<Service>(lab_, inst_, std::move(env));
        return service_->start();
    }
    // The client machine as it was before the connect.
    void expect_untouched(const std::string& where) {
        const auto now = client_network(lab_, &inst_);
        EXPECT_TRUE(now == baseline_) << where << ":\n" << describe_difference(baseline_, now);
    }
    // After a crash: restart, check that start-up recovery left nothing, connect, disconnect.
    void expect_recovered(const std::string& where) {
        SCOPED_TRACE(where);
        ASSERT_TRUE(restart()) << service_->log();
        expect_untouched(where);
        EXPECT_FALSE(fs::exists(inst_.journal()));
        Bridge bridge(inst_);
        const json up = bridge.ask(1, "connect", peer_config(lab_, true, false));
        EXPECT_TRUE(healthy(up)) << up.dump() << "\n" << service_->log();
        EXPECT_EQ(phase(bridge.ask(2, "disconnect")), "disconnected");
    }
    bool server_peer() {
        Bridge b(inst_);
        const json key = b.ask(1, "public_key");
        return key.value("ok", false) && add_server_peer(lab_, key["result"].value("public_key", ""));
    }
    std::string step_log() const { return inst_.data + "/../steps.log"; }

    // What every walk needs: the lab server knows the user's key, and the public site is up.
    void prepare_walks() {
        ASSERT_TRUE(server_peer());
        site_ = std::make_unique<PublicSite>(lab_, inst_.data + "/..");
        ASSERT_TRUE(site_->ready()) << site_->error();
    }
    std::unique_ptr<PublicSite> site_;

    // The points of one connect with CONFIG and of its end: the disconnect's teardown, or the
    // rollback when the connect fails with the code FAILS_WITH.
    std::vector<std::string> points_of(const json& config, const std::string& fails_with = "") {
        fs::remove(step_log());
        EXPECT_TRUE(restart({{"LK_E2E_STEP_LOG", step_log()}})) << service_->log();
        Bridge bridge(inst_);
        const json up = bridge.ask(1, "connect", config);
        if (!fails_with.empty()) {
            EXPECT_EQ(up.value("error_code", ""), fails_with) << up.dump();
        } else {
            EXPECT_TRUE(healthy(up)) << up.dump() << "\n" << service_->log();
            EXPECT_EQ(phase(bridge.ask(2, "disconnect")), "disconnected");
        }
        return logged_points();
    }
    std::vector<std::string> logged_points() const {
        std::vector<std::string> points;
        std::istringstream log(read_text(step_log()));
        for (std::string line; std::getline(log, line);) points.push_back(line.substr(line.find(' ') + 1));
        return points;
    }
    // The points of a whole connect with CONFIG, up to its last journaled record.
    std::vector<std::string> connect_points(const json& config) {
        auto points = points_of(config);
        points.resize(connect_end(points));
        return points;
    }

    // Kills the service at point N (VARIABLE names how) of a connect with CONFIG, or of the
    // disconnect that follows it (IN_DISCONNECT), then restarts it. CHANGES_LEFT: the machine
    // still shows changes at the point, which the restart must undo (so that "nothing left"
    // afterwards is the recovery's doing).
    void crash_at(const char* variable, size_t n, const json& config, bool changes_left = false,
                  bool in_disconnect = false) {
        kill_at(variable, n, config, changes_left, in_disconnect);
        EXPECT_TRUE(restart()) << service_->log();
    }
    // The same, leaving the service stopped and what it changed for a recovery to find.
    void kill_at(const char* variable, size_t n, const json& config, bool changes_left = false,
                 bool in_disconnect = false) {
        ASSERT_TRUE(restart({{variable, std::to_string(n)}})) << service_->log();
        Bridge bridge(inst_);
        json answer = bridge.ask(1, "connect", config);
        if (in_disconnect) {
            ASSERT_TRUE(healthy(answer)) << answer.dump() << "\n" << service_->log();
            answer = bridge.ask(2, "disconnect");
        }
        ASSERT_FALSE(answer.value("ok", true)) << answer.dump();
        EXPECT_EQ(answer.value("error_code", "").rfind("pipe_", 0), 0u) << answer.dump();
        EXPECT_EQ(service_->next_report(), "SIGNAL 9") << service_->log();
        if (changes_left) {
            EXPECT_FALSE(client_network(lab_, &inst_) == baseline_) << "the crash left nothing to recover";
        }
        service_->stop();
    }

    // Runs the start-up recovery (a service start) or the cleanup verb (a process of its own
    // while no service runs) with ENV added, its points counted from the program's start; true
    // when it finished (the service reported ready, the verb exited 0).
    bool recover(Stage stage, std::map<std::string, std::string> env) {
        env["LK_E2E_FROM_START"] = "1";
        if (stage == Stage::recovery) return restart(std::move(env));
        service_->stop();
        std::string vars = "ProgramData=" + quote(inst_.data);
        for (const auto& [k, v] : env) vars += " " + k + "=" + quote(v);
        const auto ran = as_client(inst_, vars + " " + quote(inst_.service()) + " cleanup");
        return ran.status == 0;
    }
    // The points of a recovery that finds the changes of a whole connect (its last point LEFTOVERS).
    std::vector<std::string> recovery_points(Stage stage, const json& config, size_t leftovers) {
        kill_at("LK_E2E_CRASH_AT", leftovers, config, true);
        fs::remove(step_log());
        EXPECT_TRUE(recover(stage, {{"LK_E2E_STEP_LOG", step_log()}})) << service_->log();
        auto points = logged_points();
        service_->stop();
        return points;
    }
    // Kills the recovery at point N of POINTS, checks where it stopped, and runs it again.
    void recovery_killed_at(Stage stage, size_t n, const std::vector<std::string>& points,
                            bool changes_left) {
        fs::remove(step_log());
        EXPECT_FALSE(
            recover(stage, {{"LK_E2E_STEP_LOG", step_log()}, {"LK_E2E_CRASH_AT", std::to_string(n)}}));
        const auto reached = logged_points();
        ASSERT_EQ(reached.size(), n);
        EXPECT_EQ(reached.back(), points[n - 1]);
        if (stage == Stage::recovery) service_->stop();
        if (changes_left) {
            EXPECT_FALSE(client_network(lab_, &inst_) == baseline_) << "the kill left nothing to recover";
        }
        EXPECT_EQ(fs::exists(inst_.journal()), n < points.size());
        if (stage == Stage::recovery) {
            EXPECT_TRUE(restart()) << service_->log();
        } else {
            EXPECT_TRUE(recover(stage, {}));
        }
    }
    // Kills the service at every point of the walk's stage, one run each, and checks the
    // machine after each restart. An undo walk leaves out the points that repeat the previous one.
    // A recovery walk first kills a connect after its last record, so that the recovery finds
    // every change of a connect, then kills the recovery and runs it once more.
    void walk(const Walk& w, const PublicSite& site) {
        SCOPED_TRACE(w.name);
        json config = site.config(w.kill_switch, w.allow_lan);
        // A private name server beside the public one: with LAN access it gets its own route.
        config["dns"].push_back(lab_.dns);
        auto points = points_of(config, w.fails_with);
        size_t first = 1, last = connect_end(points);
        const size_t leftovers = last;
        if (w.stage == Stage::connect) {
            ASSERT_GE(last, 12u) << "tunnel, routes, filters, MTU, DNS and their records";
        } else if (recovers(w.stage)) {
            points = recovery_points(w.stage, config, leftovers);
            last = points.size();
            ASSERT_GE(last, 8u) << "filters, routes, DNS and the journal undone";
            ASSERT_EQ(points.back(), "journal removed");
        } else {
            first = undo_start(points);
            last = points.size();
            ASSERT_LE(first + 10, last) << "routes, filters, DNS and the journal undone";
        }
        for (size_t n = first; n <= last; ++n) {
            if (w.stage != Stage::connect && repeats_previous(points, n)) continue;
            if (!points[n - 1].ends_with(w.only)) continue;
            const std::string where =
                std::string(w.name) + ": killed at " + std::to_string(n) + " " + points[n - 1];
            std::printf("%s\n", where.c_str());
            const bool changes_left =
                w.stage == Stage::connect ? leaves_changes(points[n - 1]) : undo_follows(points, n);
            if (recovers(w.stage)) {
                kill_at("LK_E2E_CRASH_AT", leftovers, config);
                recovery_killed_at(w.stage, n, points, changes_left);
            } else {
                crash_at("LK_E2E_CRASH_AT", n, config, changes_left, w.stage == Stage::teardown);
            }
            expect_untouched(where);
            EXPECT_FALSE(fs::exists(inst_.journal())) << where;
        }
    }
};

// Another program's route where the connect puts its second route into the tunnel (another VPN
// client routes the halves of the address space the same way): the connect fails at that
// route's read-back with the tunnel, the endpoint route, the LAN routes, the firewall and the
// first half route in place, and the rollback undoes them. The route stays, as any route of
// another program does.
class ForeignRoute {
public:
    explicit ForeignRoute(const Lab& lab) : lab_(lab) {
        added_ = in_ns(lab.ns_cli,
                       "ip route add 128.0.0.0/1 via " + lab.gateway + " dev " + lab.phys_if + " metric 5")
                     .status == 0;
    }
    ~ForeignRoute() {
        if (added_) in_ns(lab_.ns_cli, "ip route del 128.0.0.0/1 via " + lab_.gateway + " metric 5");
    }
    ForeignRoute(const ForeignRoute&) = delete;
    ForeignRoute& operator=(const ForeignRoute&) = delete;
    bool added() const { return added_; }

private:
    const Lab& lab_;
    bool added_ = false;
};

// The server side refuses every name query, as a resolver that is down would: a connect sets the
// name servers, its health check's name probe fails, and the rollback clears them again.
class Unanswered {
public:
    explicit Unanswered(const Lab& lab) : lab_(lab), table_(lab.prefix + "nodns") {
        ready_ =
            in_ns(lab.ns_srv, "nft add table ip " + table_ + " && nft add chain ip " + table_ +
                                  " in '{ type filter hook input priority filter; }' && nft add rule ip " +
                                  table_ + " in udp dport 53 reject && nft add rule ip " + table_ +
                                  " in tcp dport 53 reject with tcp reset")
                .status == 0;
    }
    ~Unanswered() { in_ns(lab_.ns_srv, "nft delete table ip " + table_); }
    Unanswered(const Unanswered&) = delete;
    Unanswered& operator=(const Unanswered&) = delete;
    bool ready() const { return ready_; }

private:
    const Lab& lab_;
    std::string table_;
    bool ready_ = false;
};

}  // namespace

// Each walk is long (a service run for every point): one case each, so that each has a lab and
// a time limit of its own and the walks run side by side.
class CrashInConnect : public Crash, public ::testing::WithParamInterface<Walk> {};

TEST_P(CrashInConnect, at_every_point_nothing_is_left_after_the_restart) {
    ASSERT_NO_FATAL_FAILURE(prepare_walks());
    walk(GetParam(), *site_);
    expect_recovered("after every point");
}

INSTANTIATE_TEST_SUITE_P(Walks, CrashInConnect,
                         ::testing::Values(Walk{"kill switch, LAN access", true, true, Stage::connect},
                                           Walk{"kill switch", true, false, Stage::connect},
                                           Walk{"LAN access", false, true, Stage::connect},
                                           Walk{"no kill switch, no LAN access", false, false,
                                                Stage::connect}),
                         [](const ::testing::TestParamInfo<Walk>& walk) {
                             std::string id;
                             for (const char* c = walk.param.name; *c; ++c) {
                                 if (std::isalnum(static_cast<unsigned char>(*c))) {
                                     id += *c;
                                 } else if (!id.empty() && id.back() != '_') {
                                     id += '_';
                                 }
                             }
                             return id;
                         });

TEST_F(Crash, at_every_point_of_a_teardown_nothing_is_left_after_the_restart) {
    ASSERT_NO_FATAL_FAILURE(prepare_walks());
    walk({"teardown, kill switch, LAN access", true, true, Stage::teardown}, *site_);
    expect_recovered("after every point");
}

TEST_F(Crash, at_every_point_of_a_rollback_nothing_is_left_after_the_restart) {
    ASSERT_NO_FATAL_FAILURE(prepare_walks());
    {
        const NetworkSnapshot before = baseline_;
        ForeignRoute foreign(lab_);
        ASSERT_TRUE(foreign.added());
        baseline_ = client_network(lab_, &inst_);
        walk({"rollback, LAN access", false, true, Stage::rollback, "route_readback_failed"}, *site_);
        baseline_ = before;
    }
    expect_recovered("after every point");
}

TEST_F(Crash, at_every_point_of_a_rollback_after_the_name_servers_nothing_is_left_after_the_restart) {
    ASSERT_NO_FATAL_FAILURE(prepare_walks());
    {
        Unanswered dns(lab_);
        ASSERT_TRUE(dns.ready());
        // The same journal and undo as a teardown's, whose walk kills the other points: only the
        // name servers' points.
        walk({"rollback after the name servers, kill switch, LAN access", true, true, Stage::rollback,
              "dns_probe_failed", "dns clear"},
             *site_);
    }
    expect_recovered("after every point");
}

TEST_F(Crash, at_every_point_of_a_recovery_a_second_run_leaves_nothing) {
    ASSERT_NO_FATAL_FAILURE(prepare_walks());
    walk({"recovery at start, kill switch, LAN access", true, true, Stage::recovery}, *site_);
    expect_recovered("after every point");
}

TEST_F(Crash, at_every_point_of_a_cleanup_a_second_run_leaves_nothing) {
    ASSERT_NO_FATAL_FAILURE(prepare_walks());
    walk({"cleanup verb, kill switch, LAN access", true, true, Stage::cleanup}, *site_);
    expect_recovered("after every point");
}

TEST_F(Crash, with_a_torn_last_line_nothing_is_left_and_the_journal_is_kept_for_a_person) {
    ASSERT_TRUE(server_peer());
    PublicSite site(lab_, inst_.data + "/..");
    ASSERT_TRUE(site.ready()) << site.error();
    json config = site.config(true, true);
    config["dns"].push_back(lab_.dns);
    const auto points = connect_points(config);
    const fs::path aside = fs::path(inst_.journal()).parent_path() / "recovery.unreadable.jsonl";
    std::string torn;
    for (size_t n = 1; n <= points.size(); ++n) {
        if (points[n - 1].rfind("journal ", 0) != 0) continue;
        const std::string where = "torn at " + std::to_string(n) + " " + points[n - 1];
        std::printf("%s\n", where.c_str());
        crash_at("LK_E2E_TEAR_AT", n, config);
        expect_untouched(where);
        // Unreadable: the start-up recovery reports it and leaves the file as it was.
        torn = read_text(inst_.journal());
        EXPECT_FALSE(torn.empty()) << where;
        EXPECT_NE(torn.back(), '\n') << where;
        fs::remove(inst_.journal());
    }
    // The next connect keeps the unread journal beside the new one.
    std::ofstream(inst_.journal()) << torn;
    Bridge bridge(inst_);
    const json up = bridge.ask(1, "connect", config);
    EXPECT_TRUE(healthy(up)) << up.dump() << "\n" << service_->log();
    EXPECT_EQ(read_text(aside.string()), torn);
    EXPECT_EQ(phase(bridge.ask(2, "disconnect")), "disconnected");
    EXPECT_FALSE(fs::exists(inst_.journal()));
    fs::remove(aside);
}

TEST_F(Crash, while_waiting_for_the_handshake) {
    ASSERT_TRUE(server_peer());
    // Learn the points of a whole connect, then hold the server so that the wait goes on.
    const auto points = connect_points(peer_config(lab_, false, false));
    ASSERT_FALSE(points.empty());
    service_->stop();
    fs::remove(step_log());

    const std::string server = read_text(lab_.dir + "/wgsrv.pid");
    ASSERT_EQ(shell("kill -STOP " + server).status, 0);
    ASSERT_TRUE(restart({{"LK_E2E_STEP_LOG", step_log()}})) << service_->log();
    Bridge bridge(inst_);
    ASSERT_TRUE(bridge.write_raw(
        json({{"id", 5}, {"command", "connect"}, {"payload", peer_config(lab_, false, false)}}).dump() +
        "\n"));
    const bool waiting =
        wait_for_line_in_file(step_log(), std::to_string(points.size()) + " " + points.back());
    EXPECT_TRUE(waiting) << read_text(step_log());
    EXPECT_TRUE(service_->kill_hard());
    shell("kill -CONT " + server);
    const auto answer = bridge.read_line();
    ASSERT_TRUE(answer);
    EXPECT_NE(answer->find("\"ok\":false"), std::string::npos) << *answer;
    expect_recovered("in the handshake wait");
}

TEST_F(Crash, in_the_healthy_state) {
    ASSERT_TRUE(server_peer());
    Bridge bridge(inst_);
    const json up = bridge.ask(1, "connect", peer_config(lab_, true, false));
    ASSERT_TRUE(healthy(up)) << up.dump();
    EXPECT_EQ(in_ns(lab_.ns_cli, "ping -c 1 -W 5 " + lab_.inside_host).status, 0);
    ASSERT_TRUE(service_->kill_hard());
    EXPECT_TRUE(std::filesystem::exists(inst_.journal()));
    // The bridge sees no service until the restart.
    EXPECT_EQ(bridge.ask(2, "status").value("error_code", ""), "vpn_service_unavailable");
    expect_recovered("in the healthy state");
    EXPECT_EQ(phase(bridge.ask(3, "status")), "disconnected");
}
