// The firewall's app permit belongs to one tunnel and its owner. User B (nobody) runs the installed
// app, connects through the installed bridge, and while its app is in the app group it forks a
// child that stays and makes sockets. B's tunnel ends. Then the owner A connects with the kill
// switch: B's child and B's sockets, made in the earlier tunnel's group, are refused outside the
// tunnel, and so they are after a SIGKILL of the service and its restart; A's own app passes
// while A's tunnel lasts.
// The service's mount namespace gets cgroup2 at /sys/fs/cgroup (LK_LAB_CGROUP2), as the app group
// tests mount it in theirs; the installed app is the app group tests' stand-in.
#include <fcntl.h>

#include <grp.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <filesystem>
#include <functional>
#include <regex>
#include <sstream>
#include <thread>

#include "appgroup/app_fixture.h"
#include "e2e/e2e_fixture.h"
#include "lk/unique_fd.h"

using namespace e2e;

namespace {

namespace fs = std::filesystem;

constexpr uid_t user_b = 65534;
const std::string group = "/larkspire-app";

class AppPermit : public RoadTest {
protected:
    std::map<std::string, std::string> service_env() const override { return {{"LK_LAB_CGROUP2", "1"}}; }

    void SetUp() override {
        RoadTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        app_ = inst_.dir + "/larkspire_desktop";
        fs::copy_file(APP_STAND_IN, app_, fs::copy_options::overwrite_existing);
        fs::permissions(app_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
    }

    // The installed app of user UID, its child the installed bridge, in the lab's client namespace
    // with the service's socket folder.
    std::unique_ptr<lktest::StandIn> start_app(uid_t uid) {
        const lk::UniqueFd netns(open(("/run/netns/" + lab_.ns_cli).c_str(), O_RDONLY | O_CLOEXEC));
        return std::make_unique<lktest::StandIn>(test_support::Launch({app_})
                                                     .with_env({"LK_STAND_IN_BRIDGE=" + inst_.bridge()})
                                                     .in_netns(netns.get())
                                                     .with_pipe_folder(inst_.dns_state)
                                                     .as_user(uid)
                                                     .keep_stderr());
    }
    static json ask(lktest::StandIn& app, uint64_t id, const std::string& command,
                    const json& payload = nullptr) {
        const std::string line =
            app.command("ask " + json{{"id", id}, {"command", command}, {"payload", payload}}.dump());
        return json::parse(line, nullptr, false);
    }
    // A's or B's connect: the user's key made a peer of the lab server with its own address.
    json connect_app(lktest::StandIn& app, uint64_t id, bool kill_switch, const std::string& tunnel_ip) {
        const json key = ask(app, id, "public_key");
        if (!key.is_object() || !key.value("ok", false)) return key;
        if (!add_server_peer(lab_, key["result"]["public_key"].get<std::string>(), tunnel_ip)) return nullptr;
        return ask(app, id + 1, "connect", peer_config(lab_, kill_switch, false, tunnel_ip));
    }
    // The packets the app permit's rule has let through; -1 without the rule.
    long permit_packets() const {
        const std::string table = in_ns(lab_.ns_cli, "nft list table inet larkspire").out;
        std::smatch m;
        const std::regex rule("counter packets ([0-9]+) bytes [0-9]+ accept comment \"\\{[0-9A-F-]+4113\\}");
        return std::regex_search(table, m, rule) ? std::stol(m[1]) : -1;
    }

    // Everything of B's made in B's tunnel's group, and B itself now, is refused outside the tunnel.
    void expect_b_refused(lktest::StandIn& b, const std::string& when) {
        SCOPED_TRACE(when);
        const std::string refused = "errno " + std::to_string(EHOSTUNREACH);
        const std::string outside = lab_.gateway;  // the ISP's resolver, beside the client
        EXPECT_EQ(b.command("poke"), "held / " + refused) << "B's child (its line answers the poke)";
        EXPECT_EQ(b.command("kept_connect " + outside + " 53"), refused) << "B's TCP socket";
        EXPECT_NE(b.command("kept_query " + outside + " 53"), "ok") << "B's UDP socket";
        EXPECT_EQ(b.command("connect " + outside + " 53"), refused) << "B's app now";
    }

    // Counts what the filters let out of the physical link to PORT over PROTO (tcp, udp): a chain
    // after ours on the same hook sees only what they passed.
    void count_link(const std::string& proto, uint16_t port) {
        count_table_ = lab_.prefix + "count";
        const auto nft =
            in_ns(lab_.ns_cli, "nft -f - <<'EOF'\ntable inet " + count_table_ + " {\n counter out {}\n" +
                                   " chain after_ours {\n  type filter hook output priority 100; "
                                   "policy accept;\n  oifname \"" +
                                   lab_.phys_if + "\" " + proto + " dport " + std::to_string(port) +
                                   " counter name \"out\"\n }\n}\nEOF");
        ASSERT_EQ(nft.status, 0) << nft.out;
    }
    uint64_t counted() {
        const json j = json::parse(
            in_ns(lab_.ns_cli, "nft -j list counter inet " + count_table_ + " out").out, nullptr, false);
        if (!j.is_object()) return 0;
        for (const auto& item : j["nftables"])
            if (item.contains("counter")) return item["counter"].value("packets", uint64_t{0});
        return 0;
    }
    void TearDown() override {
        if (!count_table_.empty()) in_ns(lab_.ns_cli, "nft delete table inet " + count_table_);
        RoadTest::TearDown();
    }

    std::string app_, count_table_;
};

// The service's CPU time so far, in clock ticks (utime + stime of /proc/<pid>/stat).
long cpu_ticks(pid_t pid) {
    const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) utime = std::stol(field);
        if (i == 15) stime = std::stol(field);
    }
    return utime + stime;
}

char process_state(pid_t pid) {
    const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

// Another program of the app's user, as UID: it copies every IPv4 UDP socket of the app it can
// (pidfd_getfd) and sends COUNT datagrams to ADDRESS:PORT through the first. How many it copied.
int borrow_and_send(pid_t app, uid_t uid, const std::string& address, uint16_t port, int count) {
    const auto to = socket_address(address, port);
    const pid_t pid = fork();
    if (pid == 0) {
        if (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0) _exit(99);
        const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, app, 0));
        if (pidfd < 0) _exit(98);
        int copied = 0, first = -1;
        for (int fd = 0; fd < 256; ++fd) {
            const int mine = static_cast<int>(syscall(SYS_pidfd_getfd, pidfd, fd, 0));
            if (mine < 0) continue;
            int domain = 0, type = 0;
            socklen_t n = sizeof domain;
            if (getsockopt(mine, SOL_SOCKET, SO_DOMAIN, &domain, &n) != 0 || domain != AF_INET) continue;
            n = sizeof type;
            if (getsockopt(mine, SOL_SOCKET, SO_TYPE, &type, &n) != 0 || type != SOCK_DGRAM) continue;
            ++copied;
            if (first < 0) first = mine;
        }
        for (int i = 0; first >= 0 && i < count; ++i) (void)!sendto(first, "x", 1, 0, to.get(), to.length);
        _exit(copied);
    }
    int status = 0;
    while (pid > 0 && waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return pid > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Checks CONDITION until it holds, up to the event limit.
bool eventually(const std::function<bool()>& condition) {
    const auto until = std::chrono::steady_clock::now() + test_support::event_limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

TEST_F(AppPermit, what_an_earlier_tunnels_group_made_never_passes_a_later_permit) {
    const std::string outside = lab_.gateway;
    auto b = start_app(user_b);
    ASSERT_GT(b->child(), 0);
    const json b_up = connect_app(*b, 1, false, "10.66.0.3");
    ASSERT_TRUE(healthy(b_up)) << b_up.dump() << "\n" << service_->log();
    ASSERT_EQ(lktest::cgroup_line(b->pid()), group) << "B's app is its own tunnel's owner's app";
    const std::string holding = b->command("hold " + outside + " 53");
    ASSERT_EQ(holding.rfind("holding ", 0), 0u) << holding;
    const pid_t b_child = static_cast<pid_t>(std::stol(holding.substr(8)));
    EXPECT_EQ(lktest::cgroup_line(b_child), group);
    ASSERT_EQ(b->command("keep tcp"), "kept");
    ASSERT_EQ(b->command("keep udp"), "kept");
    EXPECT_EQ(phase(ask(*b, 3, "disconnect")), "disconnected");
    EXPECT_EQ(lktest::cgroup_line(b->pid()), "/");
    EXPECT_EQ(lktest::cgroup_line(b_child), "/") << "what B's app forked left with B's tunnel";

    // A connects with the kill switch: A's app gets a group of A's tunnel, and only it passes.
    auto a = start_app(0);
    ASSERT_GT(a->child(), 0);
    const json a_up = connect_app(*a, 1, true, "10.66.0.2");
    ASSERT_TRUE(healthy(a_up)) << a_up.dump() << "\n" << service_->log();
    EXPECT_EQ(lktest::cgroup_line(a->pid()), group);
    EXPECT_EQ(a->command("connect " + outside + " 53"), "ok") << "A's app passes";
    const long a_packets = permit_packets();
    EXPECT_GT(a_packets, 0);
    expect_b_refused(*b, "during A's tunnel");
    EXPECT_EQ(permit_packets(), a_packets) << "nothing of B's counted by the permit";

    // The service dies with A's tunnel up: its filters stay, and still only A's group matches.
    ASSERT_TRUE(service_->kill_hard());
    expect_b_refused(*b, "after the kill");

    // The restart takes everyone out of the group and removes it; A's next tunnel has a new one.
    service_ = std::make_unique<Service>(lab_, inst_, service_env());
    ASSERT_TRUE(service_->start()) << service_->log();
    EXPECT_EQ(lktest::cgroup_line(a->pid()), "/");
    EXPECT_EQ(permit_packets(), -1);
    const json again = ask(*a, 3, "connect", peer_config(lab_, true, false, "10.66.0.2"));
    ASSERT_TRUE(healthy(again)) << again.dump() << "\n" << service_->log();
    EXPECT_EQ(lktest::cgroup_line(a->pid()), group);
    EXPECT_EQ(a->command("connect " + outside + " 53"), "ok") << "A's app passes";
    expect_b_refused(*b, "after the restart");
    EXPECT_EQ(phase(ask(*a, 4, "disconnect")), "disconnected");
    EXPECT_EQ(lktest::cgroup_line(a->pid()), "/");
}

// A flow B's app opened under its permit ends with B's tunnel: when A's kill-switch tunnel
// follows (A runs no app, so its table has no permit), the flow's packets, sent on a connection
// conntrack knows as established, no longer leave.
TEST_F(AppPermit, a_flow_of_the_permit_ends_with_its_tunnel) {
    constexpr uint16_t port = 7106;
    count_link("tcp", port);
    auto listener = socket_in(lab_.ns_isp, AF_INET, SOCK_STREAM);
    const auto here = socket_address(lab_.gateway, port);
    ASSERT_EQ(bind(listener.get(), here.get(), here.length), 0);
    ASSERT_EQ(listen(listener.get(), 4), 0);

    auto b = start_app(user_b);
    ASSERT_GT(b->child(), 0);
    const json b_up = connect_app(*b, 1, true, "10.66.0.3");
    ASSERT_TRUE(healthy(b_up)) << b_up.dump() << "\n" << service_->log();
    ASSERT_EQ(b->command("open " + lab_.gateway + " " + std::to_string(port)), "ok") << "under B's permit";
    ASSERT_TRUE(readable(listener.get()));
    const lk::UniqueFd far(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(far);
    ASSERT_EQ(b->command("send 5"), "sent");
    EXPECT_GT(counted(), 0u) << "the permit lets B's flow out while B's tunnel lasts";
    EXPECT_EQ(phase(ask(*b, 3, "disconnect")), "disconnected");

    Bridge a(inst_);
    const json a_up = connect(a, 1, /*kill_switch=*/true);
    ASSERT_TRUE(healthy(a_up)) << a_up.dump() << "\n" << service_->log();
    EXPECT_EQ(permit_packets(), -1) << "A's table has no app permit";
    const uint64_t before = counted();
    ASSERT_EQ(b->command("send 40"), "sent");
    const uint64_t after = counted();
    std::printf("app permit flow after its tunnel: %llu packets out of the physical link\n",
                static_cast<unsigned long long>(after - before));
    EXPECT_EQ(after - before, 0u);
    EXPECT_EQ(phase(a.ask(3, "disconnect")), "disconnected");
}

// The app ends, but its parent reaps it late (a stopped terminal, a debugger, a hung launcher):
// a zombie is gone all the same. Its permit ends at once, so the child it forked in the group and
// left running sends nothing more outside the tunnel, and the watch, its app gone, rests.
TEST_F(AppPermit, an_app_that_ended_keeps_no_permit_while_its_parent_has_not_reaped_it) {
    constexpr uint16_t port = 7107;
    count_link("udp", port);
    auto app = start_app(0);
    ASSERT_GT(app->child(), 0);
    const json up = connect_app(*app, 1, /*kill_switch=*/true, "10.66.0.2");
    ASSERT_TRUE(healthy(up)) << up.dump() << "\n" << service_->log();
    const std::string lingering = app->command("linger " + lab_.gateway + " " + std::to_string(port));
    ASSERT_EQ(lingering.rfind("lingering ", 0), 0u) << lingering;
    const pid_t child = static_cast<pid_t>(std::stol(lingering.substr(10)));
    auto poke = [&] {
        kill(child, SIGUSR1);
        return app->next_line();
    };
    EXPECT_EQ(poke(), "lingered " + group + " ok") << "the app's child passes while the app lives";
    EXPECT_EQ(counted(), 1u);

    // This test is the app's parent and does not reap it until the end.
    const long ticks_before = cpu_ticks(service_->pid());
    ASSERT_EQ(app->command("exit"), "exiting");
    ASSERT_TRUE(eventually([&] { return process_state(app->pid()) == 'Z'; }));
    const bool ended = eventually([&] { return permit_packets() == -1; });
    const long ticks = cpu_ticks(service_->pid()) - ticks_before;
    std::printf("zombie app: permit %s; service CPU %ld ticks (of %ld per s) from the exit to then\n",
                ended ? "ended" : "still there", ticks, sysconf(_SC_CLK_TCK));
    EXPECT_TRUE(ended) << "the permit outlives the app while it is a zombie";
    EXPECT_NE(lktest::cgroup_line(child), group) << "what the app left in the group leaves it";

    const uint64_t before = counted();
    int sent = 0;
    for (int i = 0; i < 20; ++i) sent += poke().starts_with("lingered ");
    EXPECT_EQ(sent, 20);
    std::printf("zombie app: %llu of 20 datagrams of its child out of the physical link\n",
                static_cast<unsigned long long>(counted() - before));
    EXPECT_EQ(counted() - before, 0u);

    kill(child, SIGKILL);
    app->end();
    Bridge owner(inst_);
    EXPECT_EQ(phase(owner.ask(1, "disconnect")), "disconnected");
}

// The app's permitted sockets are the app's alone: another program of its user can neither copy
// them (pidfd_getfd, as ptrace, needs a dumpable process) nor send through them.
TEST_F(AppPermit, another_program_of_the_user_cannot_borrow_the_apps_sockets) {
    constexpr uint16_t port = 7108;
    count_link("udp", port);
    auto b = start_app(user_b);
    ASSERT_GT(b->child(), 0);
    const json up = connect_app(*b, 1, /*kill_switch=*/true, "10.66.0.3");
    ASSERT_TRUE(healthy(up)) << up.dump() << "\n" << service_->log();
    ASSERT_EQ(b->command("keep udp"), "kept");
    const int copied = borrow_and_send(b->pid(), user_b, lab_.gateway, port, 20);
    std::printf("borrowed app sockets: %d copied, %llu of 20 datagrams out of the physical link\n", copied,
                static_cast<unsigned long long>(counted()));
    EXPECT_EQ(copied, 0);
    EXPECT_EQ(counted(), 0u);
    EXPECT_EQ(phase(ask(*b, 3, "disconnect")), "disconnected");
}

}  // namespace
