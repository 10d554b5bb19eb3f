// Only the tunnel owner's app is moved into the app permit's cgroup, by its connect, and it goes
// back when that tunnel ends, whichever way it ends.
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/stat.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "platform/fake_appgroup.h"
#include "platform/fake_identity.h"
#include "platform/fake_pipe.h"
#include "platform/fake_protect.h"
#include "platform/fake_servicemgr.h"
#include "platform/files.h"
#include "service/app_watch.h"
#include "service/lifecycle.h"
#include "service/pending_network_steps.h"
#include "service/pipe_server.h"
#include "support/child_process.h"
#include "support/network_namespace.h"
#include "support/temp_folder.h"

namespace {

using platform::appgroup::Call;
using Moves = std::vector<std::pair<uint32_t, std::string>>;

// Every recorded move carries this image, and the same value is given to the DispatchContext, so
// comparisons against it check what the dispatcher passed.
constexpr const char* app_image = "/opt/larkspire/larkspire_desktop";
// Two distinct user SIDs: owner connects first, and other is refused while owner's tunnel is up.
constexpr const char* owner = "S-1-22-1-1000";
constexpr const char* other = "S-1-22-1-65534";

// SHA-256 of the given bytes, used as the digest of the accepted bridge image.
identity::Sha256 digest_of(const std::string& bytes) {
    identity::Sha256 d{};
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d.data());
    return d;
}

// Steps that bring a tunnel up unless told otherwise, and count teardowns.
struct Steps : service::NetworkSteps {
    // Set to a failure to make connect fail after bring-up, which must then lead to a teardown.
    ipc::Result<> handshake = ipc::Ok{};
    int teardowns = 0;
    ipc::Result<> remove_own_firewall_objects() override { return ipc::Ok{}; }
    ipc::Result<> recover_from_journal(const std::string&, const std::string&) override { return ipc::Ok{}; }
    ipc::Result<> bring_up_session(service::TunnelSession&, const ipc::PeerConfig&) override {
        return ipc::Ok{};
    }
    ipc::Result<> wait_for_handshake(service::TunnelSession&) override { return handshake; }
    ipc::Result<> teardown_session(service::TunnelSession&) override {
        // Counted so a failed connect can be shown to tear down exactly once.
        ++teardowns;
        return ipc::Ok{};
    }
    ipc::TunnelStats read_tunnel_stats(const service::TunnelSession&) override { return {}; }
};

struct Service {
    test_support::TempFolder dir;
    Steps steps;
    platform::appgroup::FakeAppGroup group;
    platform::protect::FakeDataProtector protector;
    identity::KeyStore keys{platform::files::linux_file_system(), protector};
    // Passing &group turns moves on. A case sets ctx.app_group to null to turn them off.
    service::DispatchContext ctx{steps, keys, &group, app_image};
    // The user and journal folders sit inside the temp folder, so key files written by a connect
    // are removed with it.
    service::ServiceStateData state{std::nullopt, dir.path + "/users", "/lib/tun", dir.path + "/journal",
                                    std::nullopt};

    // One command from the bridge with pid `pid` of user `sid`.
    ipc::Response run(ipc::CommandKind kind, const std::string& sid, uint32_t pid) {
        ipc::Request req;
        // Only connect carries a peer config, and an empty one is enough because these steps
        // ignore it.
        req.id = 5;
        req.command.kind = kind;
        if (kind == ipc::CommandKind::connect) req.command.peer_config = ipc::PeerConfig{};
        // The identity carries only the user SID and the bridge's pid. That pid is what
        // move_parent receives and what moves() records.
        return service::dispatch_command(ctx, state, req, identity::ClientIdentity{sid, "", {}, 0, pid});
    }
    // Ends the tunnel outside dispatch, so moving the app back must happen inside
    // disconnect_session itself.
    void end_tunnel() { (void)service::disconnect_session(steps, state.session, state.owner); }
};

class AppPermit : public ::testing::Test {
protected:
    void SetUp() override {
        // Skipped unless running as root, because key files are owned by root.
        if (geteuid() != 0) GTEST_SKIP() << "needs root: key files are owned by root";
    }
    Service s;
};

TEST_F(AppPermit, commands_other_than_connect_move_nothing) {
    for (auto kind : {ipc::CommandKind::health, ipc::CommandKind::status, ipc::CommandKind::stats,
                      ipc::CommandKind::public_key, ipc::CommandKind::disconnect}) {
        // Each of these commands succeeds, yet none may move an app.
        EXPECT_TRUE(s.run(kind, owner, 4242).ok);
    }
    EXPECT_TRUE(s.group.moves().empty());
    // count_of shows that no move was even attempted, not just that none succeeded.
    EXPECT_EQ(s.group.faults.count_of(Call::move_parent), 0);
}

TEST_F(AppPermit, the_owners_connect_moves_its_app_until_the_tunnel_ends) {
    ASSERT_TRUE(s.run(ipc::CommandKind::connect, owner, 4242).ok);
    EXPECT_EQ(s.group.moves(), (Moves{{4242, app_image}}));
    EXPECT_EQ(s.group.in_group(), 1u);

    // Another user's bridge, while the tunnel is someone else's: refused, and its app stays out.
    EXPECT_FALSE(s.run(ipc::CommandKind::connect, other, 777).ok);
    EXPECT_FALSE(s.run(ipc::CommandKind::disconnect, other, 777).ok);
    EXPECT_EQ(s.group.moves(), (Moves{{4242, app_image}}));
    EXPECT_EQ(s.group.in_group(), 1u);

    // A disconnect from another pid of the owner still moves back 4242, the pid recorded at
    // connect.
    ASSERT_TRUE(s.run(ipc::CommandKind::disconnect, owner, 4243).ok);
    EXPECT_EQ(s.group.moved_back(), std::vector<uint32_t>{4242});
    EXPECT_EQ(s.group.in_group(), 0u);

    // The next tunnel is the other user's: only now is that user's app moved.
    ASSERT_TRUE(s.run(ipc::CommandKind::connect, other, 777).ok);
    // Moves accumulate in order, so 777 is appended after 4242.
    EXPECT_EQ(s.group.moves(), (Moves{{4242, app_image}, {777, app_image}}));
    s.end_tunnel();  // as the service's stop does it
    EXPECT_EQ(s.group.moved_back(), (std::vector<uint32_t>{4242, 777}));
}

TEST_F(AppPermit, a_connect_that_fails_moves_the_app_back) {
    // The handshake failure comes after bring-up and the move.
    s.steps.handshake = ipc::fail(errors::wire_error("handshake_timeout"));
    EXPECT_FALSE(s.run(ipc::CommandKind::connect, owner, 4242).ok);
    EXPECT_EQ(s.steps.teardowns, 1);
    // One move happened and was undone, leaving the group empty after the single teardown.
    EXPECT_EQ(s.group.moves().size(), 1u);
    EXPECT_EQ(s.group.in_group(), 0u);
}

TEST_F(AppPermit, a_failed_move_still_connects) {
    // move_parent fails once. The connect still succeeds and stores its session, but with nothing
    // in the group.
    s.group.faults.fail(Call::move_parent, 1168);
    auto r = s.run(ipc::CommandKind::connect, owner, 4242);
    ASSERT_TRUE(r.ok);
    EXPECT_TRUE(s.state.session);
    EXPECT_EQ(s.group.in_group(), 0u);
}

TEST_F(AppPermit, without_an_app_group_nothing_is_moved) {
    s.ctx.app_group = nullptr;
    ASSERT_TRUE(s.run(ipc::CommandKind::connect, owner, 4242).ok);
    // With no group, the fake sees no move attempt at all.
    EXPECT_EQ(s.group.faults.count_of(Call::move_parent), 0);
}

// A service killed while its tunnel was up never moved its owner's app back: the next start
// releases the group before it serves anyone.
TEST(AppPermitStart, a_start_releases_what_a_killed_service_left_in_the_group) {
    // Skipped unless running as root, because paths_from accepts only an installation owned by
    // root.
    if (geteuid() != 0) GTEST_SKIP() << "needs root: the installation must be root's alone";
    test_support::TempFolder dir;
    const std::string service_dir = dir.path + "/svc";
    ASSERT_EQ(::mkdir(service_dir.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((dir.path + "/data").c_str(), 0755), 0);
    // A manifest line of 64 hex digits followed by the core's name, so that paths_from can resolve
    // the installation.
    std::ofstream(service_dir + "/manifest.sha256") << std::string(64, 'a') << "  larkspire_desktop_core\n";
    auto paths = service::paths_from(service_dir + "/larkspire_vpn_service", dir.path + "/data");
    ASSERT_TRUE(paths);

    platform::servicemgr::FakeServiceHost host;
    Steps steps;
    platform::identity::FakeProcessIdentity os;
    platform::appgroup::FakeAppGroup group;
    service::ServiceEnvironment env{host, steps, os, platform::files::linux_file_system(),
                                    [] { return std::make_unique<platform::pipe::FakePipeServer>(); }};
    env.paths = [&] { return *paths; };
    // A unique pipe name keeps parallel runs apart.
    env.pipe_name = "lk-start-" + test_support::unique_suffix();
    env.app_group = &group;
    // service_main runs inside the host's dispatcher on its own thread, as a real service start
    // would.
    std::thread dispatcher([&] { (void)host.run_dispatcher([&] { (void)service::service_main(env); }); });
    const bool running = host.wait_running();
    // By the time the host reports running, release_all has been called exactly once, before any
    // client is served.
    EXPECT_EQ(group.faults.count_of(Call::release_all), 1);
    (void)host.send_control(platform::servicemgr::control::stop);
    dispatcher.join();
    // running is checked only after the join, so a failed wait still stops the service and joins
    // the thread.
    EXPECT_TRUE(running);
}

// The pipe server itself moves nobody, not even the verified bridge's app.
TEST(AppPermitPipe, a_verified_bridge_is_served_without_a_move) {
    platform::pipe::FakePipeServer pipe;
    platform::identity::FakeProcessIdentity os;
    platform::appgroup::FakeAppGroup group;
    // No network step can run here, which is enough for a health request.
    auto steps = service::pending_network_steps();
    platform::protect::FakeDataProtector protector;
    identity::KeyStore keys{platform::files::linux_file_system(), protector};
    service::PipeServerContext ctx{pipe, os, service::DispatchContext{*steps, keys, &group, app_image}};
    service::ServiceState state{service::ServiceStateData{std::nullopt, "/nonexistent/users", "/lib/tun",
                                                          "/nonexistent/journal", std::nullopt}};
    identity::AcceptedClient accepted{"/opt/larkspire/larkspire_desktop_core", digest_of("bridge image")};
    // The pid a move would use, if the pipe server made one.
    os.credentials.pid = 4242;
    auto client = pipe.client_connects();
    ASSERT_TRUE(ipc::write_frame(client.get(), R"({"version":1,"id":7,"command":"health"})"));
    // Serves the single health frame written above.
    auto served = service::serve_one_client(ctx, accepted, state);
    ASSERT_TRUE(served) << served.error().code;
    // A response frame came back, yet no move was attempted.
    EXPECT_TRUE(ipc::read_frame(client.get()));
    EXPECT_EQ(group.faults.count_of(Call::move_parent), 0);
}

// The owner's app leaves the permit's group while its tunnel is stored (it ended, or the group
// emptied): the permit ends then, not with the tunnel, and the group with it.
struct LeaveSteps : Steps {
    std::mutex mutex;
    std::condition_variable cv;
    int ended = 0;
    // Called from the watch's thread. It ends the permit through the base class, then counts the
    // call under the mutex and wakes any waiter.
    void end_app_permit(service::TunnelSession& session) override {
        service::NetworkSteps::end_app_permit(session);
        std::lock_guard lock(mutex);
        ++ended;
        cv.notify_all();
    }
    bool wait_ended(int count) {
        std::unique_lock lock(mutex);
        // Waits at most event_limit, returning false if count calls never arrive.
        return cv.wait_for(lock, test_support::event_limit, [&] { return ended >= count; });
    }
};

class AppPermitWatch : public ::testing::Test {
protected:
    // A stored tunnel whose owner's app (the bridge's parent of PID) is in the group.
    void store(uint32_t pid) {
        // The test moves the app itself, so the dispatcher plays no part in these cases.
        auto moved = group.move_parent(pid, app_image);
        ASSERT_TRUE(moved);
        auto guard = state.lock();
        guard->session = service::TunnelSession{};
        // The moved handle belongs to the session, and the watch ends the permit through it.
        guard->session->app_in_group = std::move(*moved);
        // Must follow the store, so the watch sees the new session.
        watch.tunnel_changed();
    }

    LeaveSteps steps;
    platform::appgroup::FakeAppGroup group;
    service::ServiceState state{service::ServiceStateData{std::nullopt, "/nonexistent/users", "/lib/tun",
                                                          "/nonexistent/journal", std::nullopt}};
    service::AppWatch watch{state, steps};
};

TEST_F(AppPermitWatch, the_permit_ends_when_the_owners_app_leaves_its_group) {
    store(4242);
    // The fake empties the group as if the app had left.
    group.app_leaves();
    ASSERT_TRUE(steps.wait_ended(1));
    EXPECT_EQ(group.in_group(), 0u);
    EXPECT_EQ(group.moved_back(), std::vector<uint32_t>{4242});
    auto guard = state.lock();
    // Only the permit ends: the tunnel stays stored, and its app_in_group is cleared.
    ASSERT_TRUE(guard->session) << "the tunnel stays";
    EXPECT_FALSE(guard->session->app_in_group);
}

TEST_F(AppPermitWatch, a_tunnel_dropped_meanwhile_is_left_alone) {
    store(100);
    {
        auto guard = state.lock();
        // The session is reset, and the watch is told, before the next tunnel is stored.
        guard->session.reset();  // disconnected before its app left
        watch.tunnel_changed();
    }
    store(101);
    group.app_leaves();
    ASSERT_TRUE(steps.wait_ended(1));
    EXPECT_EQ(steps.ended, 1) << "only the stored tunnel's app";
    // Both pids are moved back in order, while end_app_permit ran only once, for the stored tunnel
    // 101.
    EXPECT_EQ(group.moved_back(), (std::vector<uint32_t>{100, 101}));
}

}  // namespace
