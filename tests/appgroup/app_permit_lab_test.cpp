// The app permit against real packets: with the kill switch on, the installed app (moved into its
// cgroup the way the service moves it) connects outside the tunnel; another process does not, nor
// does a program the app starts (through its launcher), DNS included; once the move is dropped
// (the tunnel ended) the app is out of the group.
// Two namespaces of the test's own joined by a veth pair; a TUN device plays the tunnel; cgroup2
// is mounted at /sys/fs/cgroup in the test's own mount namespace where the machine has another
// layout there, or (LK_HYBRID_LAYOUT) at /sys/fs/cgroup/unified below a tmpfs, as on the hybrid
// layout, where the service finds it by itself.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <optional>
#include <regex>

#include "appgroup/app_fixture.h"
#include "lk/unique_fd.h"
#include "platform/appgroup.h"
#include "platform/firewall.h"
#include "support/child_process.h"
#include "support/network_namespace.h"
#include "support/temp_folder.h"
#include "firewall/filters.h"

namespace {
namespace fs = std::filesystem;
using test_support::sh;
using test_support::sh_out;

#ifndef LK_HYBRID_LAYOUT
#define LK_HYBRID_LAYOUT false
#endif
const auto* const cgroup2 = ::testing::AddGlobalTestEnvironment(new lktest::Cgroup2Environment(LK_HYBRID_LAYOUT));

constexpr const char* server_ip = "10.231.0.2";
constexpr int server_port = 8080;  // not the endpoint's: this connection is outside the tunnel
constexpr int dns_port = 53;

class AppPermitLab : public ::testing::Test {
protected:
    void SetUp() override {
        if (!lktest::cgroup2_problem.empty()) GTEST_SKIP() << lktest::cgroup2_problem;
        const std::string s = test_support::unique_suffix();
        group_ = "lkapp-" + s;
        phys_ = "lkp" + s;
        tun_ = "lkt" + s;
        cli_ = std::make_unique<test_support::NetworkNamespace>("c");
        srv_ = std::make_unique<test_support::NetworkNamespace>("s");
        ASSERT_TRUE(cli_->ok() && srv_->ok());
        ASSERT_EQ(sh("ip link add " + phys_ + " netns " + cli_->name() + " type veth peer name " + phys_ +
                     " netns " + srv_->name()),
                  0);
        ASSERT_EQ(sh(cli_->ip() + "addr add 10.231.0.1/24 dev " + phys_ + " && " + cli_->ip() + "link set " +
                     phys_ + " up && " + srv_->ip() + "addr add " + server_ip + "/24 dev " + phys_ + " && " +
                     srv_->ip() + "link set " + phys_ + " up && " + cli_->ip() + "tuntap add mode tun name " +
                     tun_ + " && " + cli_->ip() + "link set " + tun_ + " up"),
                  0);
        // The server listens; the kernel completes connects from its backlog, nobody need accept.
        ASSERT_TRUE(srv_->enter());
        listener_ = listen_on(server_port);
        dns_listener_ = listen_on(dns_port);
        ASSERT_TRUE(listener_ && dns_listener_);
        srv_->leave();
        // From here this thread, the firewall calls and every process the test starts are in the
        // client namespace.
        ASSERT_TRUE(cli_->enter());
        tunnel_luid_ = platform::luid_from_ifindex(if_nametoindex(tun_.c_str()), 53);
        physical_luid_ = platform::luid_from_ifindex(if_nametoindex(phys_.c_str()), 6);
        // The hierarchy's place as the service finds it.
        ASSERT_EQ(platform::appgroup::cgroup2_root(), lktest::cgroup_root);
        firewall_ = platform::firewall::make_linux_filter_platform({"larkspire", group_});
        folder_.emplace("lkpermit");
        dir_ = lktest::open_to_all(folder_->path);
        app_path_ = lktest::install_stand_in(dir_ / "svc");
    }
    void TearDown() override {
        if (firewall_) (void)firewall::remove_wfp(*firewall_);
        app_.reset();
        other_.reset();
        if (!group_.empty()) ::rmdir((lktest::cgroup_root + "/" + group_).c_str());
        folder_.reset();
        listener_.reset();
        dns_listener_.reset();
        if (cli_) cli_->leave();
        srv_.reset();
        cli_.reset();
    }

    static lk::UniqueFd listen_on(int port) {
        lk::UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, server_ip, &at.sin_addr);
        if (bind(fd.get(), reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || listen(fd.get(), 64) != 0)
            return lk::UniqueFd();
        return fd;
    }

    firewall::InstallResult install_kill_switch() {
        firewall::InstallInput in{
            tunnel_luid_, physical_luid_,     {true, *platform::parse_ipv4(server_ip), 51820},
            true,         app_path_.string(), true};
        auto r = firewall::install_wfp(*firewall_, in);
        EXPECT_TRUE(r) << (r ? "" : r.error().message);
        return r ? *r : firewall::InstallResult{};
    }
    static std::string connect_line(int port = server_port) {
        return "connect " + std::string(server_ip) + " " + std::to_string(port);
    }
    // The packets counted by the app permit's rule.
    static long permit_packets() {
        const std::string table = sh_out("nft list table inet larkspire");
        std::smatch m;
        const std::regex rule("counter packets ([0-9]+) bytes [0-9]+ accept comment \"\\{[0-9A-F-]+4113\\}");
        return std::regex_search(table, m, rule) ? std::stol(m[1]) : -1;
    }

    std::string group_, phys_, tun_;
    std::unique_ptr<test_support::NetworkNamespace> cli_, srv_;
    lk::UniqueFd listener_, dns_listener_;
    uint64_t tunnel_luid_ = 0, physical_luid_ = 0;
    std::unique_ptr<platform::firewall::FilterPlatform> firewall_;
    std::optional<test_support::TempFolder> folder_;
    fs::path dir_, app_path_;
    std::unique_ptr<lktest::StandIn> app_, other_;
};

TEST_F(AppPermitLab, the_moved_app_connects_outside_the_tunnel_and_others_are_blocked) {
    app_ = std::make_unique<lktest::StandIn>(app_path_.string());
    other_ = std::make_unique<lktest::StandIn>(APP_STAND_IN);
    ASSERT_GT(app_->child(), 0);
    ASSERT_GT(other_->child(), 0);
    ASSERT_EQ(app_->command(connect_line()), "ok") << "the path works before any filter";
    ASSERT_EQ(other_->command(connect_line()), "ok");

    // Before the app was moved its cgroup does not exist: the set goes in without the permit.
    auto before = install_kill_switch();
    EXPECT_FALSE(before.app_permit);
    EXPECT_NE(app_->command(connect_line()), "ok");

    // The service moves the bridge's parent; the next install has the permit.
    const std::string started_in = lktest::cgroup_line(app_->pid());
    auto group = platform::appgroup::make_linux_app_group({group_});
    auto moved = group->move_parent(static_cast<uint32_t>(app_->child()), app_path_.string());
    ASSERT_TRUE(moved);
    auto after = install_kill_switch();
    ASSERT_TRUE(after.app_permit);
    ASSERT_TRUE(firewall::verify_wfp(*firewall_, true, true));

    EXPECT_EQ(app_->command(connect_line()), "ok");
    EXPECT_EQ(app_->command(connect_line(dns_port)), "ok") << "the app's own DNS passes too";
    EXPECT_GT(permit_packets(), 0);
    const std::string refused = other_->command(connect_line());
    EXPECT_NE(refused, "ok") << "the kill switch blocks everyone else";
    EXPECT_EQ(refused, "errno " + std::to_string(EHOSTUNREACH)) << "refused at once, not timed out";

    // What the app starts (the browser for a legal page, the installer) is not the app. A child
    // it forked itself would be in its group and pass, which is why it has a launcher.
    const std::string blocked = "errno " + std::to_string(EHOSTUNREACH);
    const auto forked = app_->launch(server_ip, dns_port, "fork");
    EXPECT_EQ(forked.cgroup, "/" + group_);
    EXPECT_EQ(forked.result, "ok");
    for (int port : {server_port, dns_port}) {
        const auto launched = app_->launch(server_ip, port);
        EXPECT_EQ(launched.cgroup, started_in) << port;
        EXPECT_EQ(launched.result, blocked) << port;
    }

    // The tunnel ended: the app is back where it started and the permit no longer covers it.
    moved->reset();
    EXPECT_EQ(lktest::cgroup_line(app_->pid()), started_in);
    EXPECT_EQ(app_->command(connect_line()), blocked);

    ASSERT_TRUE(firewall::remove_wfp(*firewall_));
    EXPECT_EQ(other_->command(connect_line()), "ok") << "all ours is gone";
    EXPECT_EQ(app_->launch(server_ip, server_port).result, "ok");
}

}  // namespace
