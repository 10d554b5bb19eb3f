// The Linux app group on the real cgroup2 hierarchy (root), with a stand-in app as the parent.
#include "platform/appgroup.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <thread>

#include "appgroup/app_fixture.h"
#include "support/child_process.h"
#include "support/network_namespace.h"
#include "support/temp_folder.h"

namespace {
namespace fs = std::filesystem;
using platform::appgroup::LinuxAppGroupOptions;

const auto* const cgroup2 = ::testing::AddGlobalTestEnvironment(new lktest::Cgroup2Environment);

using test_support::unique_suffix;

class AppGroup : public ::testing::Test {
protected:
    void SetUp() override {
        if (!lktest::cgroup2_problem.empty()) GTEST_SKIP() << lktest::cgroup2_problem;
        folder_.emplace("lkappgroup");
        dir_ = lktest::open_to_all(folder_->path);
        app_ = lktest::install_stand_in(dir_ / "svc");
    }
    void TearDown() override {
        if (dir_.empty()) return;
        ::rmdir(group_dir().c_str());
        folder_.reset();
    }
    fs::path group_dir() const { return fs::path("/sys/fs/cgroup") / group_; }
    std::unique_ptr<platform::appgroup::AppGroup> layer() {
        return platform::appgroup::make_linux_app_group({group_, "/sys/fs/cgroup"});
    }
    // A service process moves APP and is killed, so its move is never dropped.
    bool moved_by_a_killed_service(const lktest::StandIn& app) {
        const pid_t service = fork();
        if (service == 0) {
            auto moved = layer()->move_parent(static_cast<uint32_t>(app.child()), app_.string());
            if (moved) kill(getpid(), SIGKILL);
            _exit(1);
        }
        int status = 0;
        return waitpid(service, &status, 0) == service && WIFSIGNALED(status);
    }

    std::string group_ = "lkapp-" + unique_suffix();
    std::optional<test_support::TempFolder> folder_;
    fs::path dir_;
    fs::path app_;
};

TEST_F(AppGroup, moves_the_parent_of_the_bridge_into_a_root_only_group_until_the_move_is_dropped) {
    lktest::StandIn app(app_.string());
    ASSERT_GT(app.child(), 0);
    const std::string before = lktest::cgroup_line(app.pid());
    auto moved = layer()->move_parent(static_cast<uint32_t>(app.child()), app_.string());
    ASSERT_TRUE(moved);
    EXPECT_EQ(lktest::cgroup_line(app.pid()), "/" + group_);
    EXPECT_EQ(lktest::cgroup_line(app.child()), before) << "only the app moves, not the bridge";
    // The launcher was forked before the move: what the app starts stays where the app was.
    EXPECT_EQ(app.launch("127.0.0.1", 9).cgroup, before);
    struct stat st {};
    ASSERT_EQ(::stat(group_dir().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 0777, 0755u);

    // The tunnel ended: back where it came from, and the group goes with the tunnel.
    moved->reset();
    EXPECT_EQ(lktest::cgroup_line(app.pid()), before);
    EXPECT_FALSE(fs::exists(group_dir()));
}

TEST_F(AppGroup, an_app_whose_former_group_is_gone_goes_to_the_root) {
    lktest::StandIn app(app_.string());
    ASSERT_GT(app.child(), 0);
    const fs::path former = fs::path("/sys/fs/cgroup") / ("lkformer-" + unique_suffix());
    ASSERT_EQ(::mkdir(former.c_str(), 0755), 0);
    {
        std::ofstream procs(former / "cgroup.procs");
        procs << app.pid() << "\n";
    }
    ASSERT_EQ(lktest::cgroup_line(app.pid()), "/" + former.filename().string());
    auto moved = layer()->move_parent(static_cast<uint32_t>(app.child()), app_.string());
    ASSERT_TRUE(moved);
    ASSERT_EQ(::rmdir(former.c_str()), 0) << "empty once the app left it";
    moved->reset();
    EXPECT_EQ(lktest::cgroup_line(app.pid()), "/") << "never left in the group";
}

TEST_F(AppGroup, a_move_whose_service_was_killed_is_undone_by_the_next_release) {
    ASSERT_TRUE(layer()->release_all()) << "no group yet: nobody to release";
    lktest::StandIn app(app_.string());
    ASSERT_GT(app.child(), 0);
    // The service that moved the app is killed: its move is never dropped.
    ASSERT_TRUE(moved_by_a_killed_service(app)) << "the move failed";
    EXPECT_EQ(lktest::cgroup_line(app.pid()), "/" + group_) << "the app keeps the permit's group";

    // The next service start.
    ASSERT_TRUE(layer()->release_all());
    EXPECT_EQ(lktest::cgroup_line(app.pid()), "/");
    EXPECT_FALSE(fs::exists(group_dir())) << "emptied and removed";
}

TEST_F(AppGroup, an_app_that_ended_is_not_moved_back) {
    auto app = std::make_unique<lktest::StandIn>(app_.string());
    auto moved = layer()->move_parent(static_cast<uint32_t>(app->child()), app_.string());
    ASSERT_TRUE(moved);
    app.reset();
    moved->reset();  // nothing to move, nothing breaks
    EXPECT_FALSE(fs::exists(group_dir())) << "the group still goes";
}

// The move tells when the app left the group: it ended (also as a zombie), or it was moved out
// and the group emptied.
TEST_F(AppGroup, the_move_tells_when_the_app_has_left_its_group) {
    // The event may also come before the leave shows (the group's events file changes on its own):
    // what counts is that it comes and that the move then tells, as the service's watch reads it.
    const auto fired = [](platform::appgroup::MovedApp& m) {
        const auto until = std::chrono::steady_clock::now() + test_support::event_limit;
        for (;;) {
            const auto left_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            pollfd p{m.leave_event(), POLLIN, 0};
            if (left_ms.count() <= 0 || ::poll(&p, 1, static_cast<int>(left_ms.count())) != 1) return false;
            if (m.left()) return true;
        }
    };
    {
        SCOPED_TRACE("ended");
        auto app = std::make_unique<lktest::StandIn>(app_.string());
        auto moved = layer()->move_parent(static_cast<uint32_t>(app->child()), app_.string());
        ASSERT_TRUE(moved);
        EXPECT_FALSE((*moved)->left());
        app.reset();
        EXPECT_TRUE(fired(**moved));
        EXPECT_TRUE((*moved)->left());
    }
    {
        SCOPED_TRACE("ended, its parent (this test) not yet reaping it");
        lktest::StandIn app(app_.string());
        auto moved = layer()->move_parent(static_cast<uint32_t>(app.child()), app_.string());
        ASSERT_TRUE(moved);
        ASSERT_EQ(app.command("exit"), "exiting");
        EXPECT_TRUE(fired(**moved));
        EXPECT_TRUE((*moved)->left()) << "a zombie has ended";
    }
    {
        SCOPED_TRACE("moved out");
        lktest::StandIn app(app_.string());
        auto moved = layer()->move_parent(static_cast<uint32_t>(app.child()), app_.string());
        ASSERT_TRUE(moved);
        std::ofstream(fs::path("/sys/fs/cgroup") / "cgroup.procs") << app.pid() << "\n";
        EXPECT_TRUE(fired(**moved)) << "the group emptied";
        EXPECT_TRUE((*moved)->left());
    }
}

TEST_F(AppGroup, a_parent_running_another_image_stays_where_it_is) {
    // The same program from another place is not the installed app.
    lktest::StandIn other(APP_STAND_IN);
    const std::string before = lktest::cgroup_line(other.pid());
    auto r = layer()->move_parent(static_cast<uint32_t>(other.child()), app_.string());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, 1168u);
    EXPECT_EQ(lktest::cgroup_line(other.pid()), before);
    EXPECT_FALSE(fs::exists(group_dir())) << "nothing is made for a client that is not the app's";
}

TEST_F(AppGroup, an_app_of_another_user_than_its_bridge_stays_where_it_is) {
    // The bridge speaks for its own user only: an app of root whose bridge runs as nobody.
    setenv("LK_STAND_IN_BRIDGE_UID", "65534", 1);
    lktest::StandIn app(app_.string());
    unsetenv("LK_STAND_IN_BRIDGE_UID");
    ASSERT_GT(app.child(), 0);
    std::ifstream in("/proc/" + std::to_string(app.child()) + "/status");
    const std::string status((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_NE(status.find("\nUid:\t65534"), std::string::npos) << "the bridge runs as nobody";
    const std::string before = lktest::cgroup_line(app.pid());
    auto r = layer()->move_parent(static_cast<uint32_t>(app.child()), app_.string());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, 1168u);
    EXPECT_EQ(lktest::cgroup_line(app.pid()), before);
}

TEST_F(AppGroup, refuses_what_it_cannot_do_safely) {
    lktest::StandIn app(app_.string());
    const auto child = static_cast<uint32_t>(app.child());
    const fs::path plain = dir_ / "plain";
    fs::create_directories(plain);
    struct Case {
        const char* what;
        LinuxAppGroupOptions options;
        uint32_t child;
        uint32_t code;
    } cases[] = {
        {"no cgroup2 at the root", {group_, plain.string()}, child, 50},
        {"a name that climbs out", {"../" + group_, "/sys/fs/cgroup"}, child, 87},
        {"an absolute name", {"/" + group_, "/sys/fs/cgroup"}, child, 87},
        {"an empty name", {"", "/sys/fs/cgroup"}, child, 87},
        {"a name with a quote", {group_ + "\"", "/sys/fs/cgroup"}, child, 87},
        {"a child that is gone", {group_, "/sys/fs/cgroup"}, 0x7FFFFFF0u, 1168},
    };
    for (const auto& c : cases) {
        auto r = platform::appgroup::make_linux_app_group(c.options)->move_parent(c.child, app_.string());
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error().code, c.code) << c.what;
    }
    EXPECT_NE(lktest::cgroup_line(app.pid()), "/" + group_);
    // Without the hierarchy, a bridge that the app did not start is still only that.
    auto not_the_app =
        platform::appgroup::make_linux_app_group({group_, plain.string()})->move_parent(child, plain.string());
    ASSERT_FALSE(not_the_app);
    EXPECT_EQ(not_the_app.error().code, 1168u);

    // A group someone left under the name, which others may write, is not the tunnel's: it goes,
    // and the app's group is made afresh, root's alone.
    ASSERT_EQ(::mkdir(group_dir().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(group_dir().c_str(), 0777), 0);
    struct stat left {};
    ASSERT_EQ(::stat(group_dir().c_str(), &left), 0);
    auto r = layer()->move_parent(child, app_.string());
    ASSERT_TRUE(r);
    struct stat made {};
    ASSERT_EQ(::stat(group_dir().c_str(), &made), 0);
    EXPECT_NE(made.st_ino, left.st_ino);
    EXPECT_EQ(made.st_mode & 0777, 0755u);
    EXPECT_EQ(lktest::cgroup_line(app.pid()), "/" + group_);
}

// What the moved app forks, and sockets made in the group, belong to that tunnel's group only:
// at the tunnel's end its processes follow the app back, and the next tunnel's group is another
// (another id: a socket keeps the group it was made in). After a killed service, the next start
// empties and removes the group the same way.
TEST_F(AppGroup, a_tunnels_group_goes_with_everything_in_it_and_the_next_one_is_new) {
    lktest::StandIn app(app_.string());
    const std::string before = lktest::cgroup_line(app.pid());
    auto moved = layer()->move_parent(static_cast<uint32_t>(app.child()), app_.string());
    ASSERT_TRUE(moved);
    const std::string holding = app.command("hold 127.0.0.1 9");
    ASSERT_EQ(holding.rfind("holding ", 0), 0u) << holding;
    const pid_t held = static_cast<pid_t>(std::stol(holding.substr(8)));
    EXPECT_EQ(lktest::cgroup_line(held), "/" + group_);
    struct stat first {};
    ASSERT_EQ(::stat(group_dir().c_str(), &first), 0);
    moved->reset();
    EXPECT_EQ(lktest::cgroup_line(app.pid()), before);
    EXPECT_EQ(lktest::cgroup_line(held), before) << "the app's own child went back with it";
    EXPECT_FALSE(fs::exists(group_dir()));

    // The next tunnel, whose service is then killed; the next start releases the group.
    ASSERT_TRUE(moved_by_a_killed_service(app)) << "the move failed";
    struct stat second {};
    ASSERT_EQ(::stat(group_dir().c_str(), &second), 0);
    EXPECT_NE(second.st_ino, first.st_ino) << "a group of its own";
    ASSERT_EQ(lktest::cgroup_line(app.pid()), "/" + group_);
    ASSERT_EQ(app.command("hold 127.0.0.1 9").rfind("holding ", 0), 0u);
    ASSERT_TRUE(layer()->release_all());
    EXPECT_EQ(lktest::cgroup_line(app.pid()), "/");
    EXPECT_FALSE(fs::exists(group_dir()));
}

TEST(AppGroupName, only_plain_relative_names) {
    struct Case {
        const char* name;
        bool ok;
    } cases[] = {
        {"larkspire-app", true}, {"a/b_c.d", true}, {"", false},     {"/abs", false},
        {"a/../b", false},       {"a b", false},    {"a\"b", false}, {"a\nb", false},
    };
    for (const auto& c : cases) EXPECT_EQ(platform::appgroup::valid_group_name(c.name), c.ok) << c.name;
}

// A moved app whose leave event the test fires.
class EventApp : public platform::appgroup::MovedApp {
public:
    int leave_event() const override { return event_.get(); }
    bool left() override { return true; }
    void leave() {
        const uint64_t one = 1;
        ASSERT_EQ(::write(event_.get(), &one, sizeof one), static_cast<ssize_t>(sizeof one));
    }

private:
    lk::UniqueFd event_{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
};

TEST(LeaveWait, ends_on_the_apps_event_or_on_a_wake_and_its_copy_outlives_the_app) {
    auto wait = platform::appgroup::make_linux_leave_wait();
    auto app = std::make_unique<EventApp>();
    auto event = wait->copy_event(*app);
    ASSERT_TRUE(event);
    EXPECT_NE(event.get(), app->leave_event());

    wait->wake();
    EXPECT_EQ(wait->wait(event).value(), false) << "a wake before the wait ends it";
    app->leave();
    app.reset();
    EXPECT_EQ(wait->wait(event).value(), true) << "the copy still tells of the dropped app";

    std::thread other([&] { wait->wake(); });
    EXPECT_EQ(wait->wait(lk::UniqueFd{}).value(), false) << "without an event only a wake ends it";
    other.join();
}

}  // namespace
