// The pipe server against what a local user can do: strangers are closed before their request is
// read, a slow request is cut at one deadline, nothing is served once the stop has begun, and a
// name someone else holds is retried with a growing pause. The serving loop reads clients side by
// side: a slow one holds nobody else, commands run alone in the order their requests were read,
// a user's connections are bounded, and refusals are summed in the journal.
#include "service/pipe_server.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "platform/fake_identity.h"
#include "platform/fake_pipe.h"
#include "platform/fake_protect.h"
#include "platform/files.h"
#include "service/pending_network_steps.h"
#include "service/refusal_log.h"
#include "support/child_process.h"
#include "support/temp_folder.h"
#include "support/wire_sample.h"

namespace {

using namespace std::chrono_literals;

identity::Sha256 digest_of(const std::string& bytes) {
    identity::Sha256 d{};
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d.data());
    return d;
}

struct Server {
    platform::pipe::FakePipeServer pipe;
    platform::identity::FakeProcessIdentity os;
    std::unique_ptr<service::NetworkSteps> steps = service::pending_network_steps();
    platform::protect::FakeDataProtector protector;
    identity::KeyStore keys{platform::files::linux_file_system(), protector};
    service::PipeServerContext ctx{pipe, os, service::DispatchContext{*steps, keys}};
    service::ServiceState state{service::ServiceStateData{std::nullopt, "/nonexistent/users", "/lib/tun",
                                                          "/nonexistent/journal", std::nullopt}};
    identity::AcceptedClient accepted{"/opt/larkspire/larkspire_desktop_core", digest_of("bridge image")};

    // One health request from the client; the server's result and whether an answer came back.
    std::pair<ipc::Result<>, bool> serve_health(const std::atomic<bool>* stopping = nullptr) {
        auto client = pipe.client_connects();
        EXPECT_TRUE(ipc::write_frame(client.get(), R"({"version":1,"id":7,"command":"health"})"));
        auto served = service::serve_one_client(ctx, accepted, state, stopping);
        const bool answered = bool(ipc::read_frame(client.get()));
        return {std::move(served), answered};
    }
};

// Runs one connection on a thread; the result, or none when it did not end within the limit (the
// server is then stuck on the client, which the test reports instead of hanging).
std::optional<ipc::Result<>> serve_within(Server& s, std::chrono::milliseconds limit) {
    auto done =
        std::async(std::launch::async, [&] { return service::serve_one_client(s.ctx, s.accepted, s.state); });
    if (done.wait_for(limit) != std::future_status::ready) return std::nullopt;
    return done.get();
}

TEST(PipeServer, a_stranger_is_closed_before_any_byte_is_read) {
    Server s;
    s.os.path = "/tmp/larkspire_desktop_core";
    auto client = s.pipe.client_connects();
    // It sends nothing and stays: a server that read first would wait for it.
    auto served = serve_within(s, 5s);
    ASSERT_TRUE(served) << "the server waited for a stranger's request";
    ASSERT_FALSE(*served);
    EXPECT_EQ(served->error().code.spelling(), "client_path_mismatch");
}

TEST(PipeServer, a_request_that_trickles_is_cut_at_the_deadline) {
    Server s;
    s.ctx.request_limit = 300ms;
    auto client = s.pipe.client_connects();
    std::atomic<bool> done{false};
    // A byte every 50 ms: each read is quick, the request never completes.
    std::thread trickle([&] {
        const std::string frame = std::string("\x28\0\0\0", 4) + std::string(40, 'x');
        for (char c : frame) {
            if (done.load() || send(client.get(), &c, 1, MSG_NOSIGNAL) != 1) return;
            std::this_thread::sleep_for(50ms);
        }
    });
    auto served = serve_within(s, 10s);
    done.store(true);
    trickle.join();
    ASSERT_TRUE(served) << "the server waited past its deadline";
    ASSERT_FALSE(*served);
    EXPECT_EQ(served->error().code.spelling(), "pipe_read_failed");
}

TEST(PipeServer, nothing_is_served_once_the_stop_has_begun) {
    Server s;
    const std::atomic<bool> stopping{true};
    auto [served, answered] = s.serve_health(&stopping);
    EXPECT_FALSE(served);
    EXPECT_FALSE(answered);
    const std::atomic<bool> running{false};
    auto [served_again, answered_again] = s.serve_health(&running);
    EXPECT_TRUE(served_again);
    EXPECT_TRUE(answered_again);
}

TEST(PipeServer, a_name_held_elsewhere_is_retried_with_a_growing_pause) {
    Server s;
    for (int nth = 1; nth <= 8; ++nth) s.pipe.faults.fail(platform::pipe::Call::create_instance, 5, nth);
    std::vector<std::chrono::milliseconds> pauses;
    std::atomic<bool> shutdown{false};
    s.ctx.create_retry_first = 100ms;
    s.ctx.create_retry_most = 1000ms;
    s.ctx.pause_before_retry = [&](std::chrono::milliseconds pause, const std::atomic<bool>&) {
        pauses.push_back(pause);
        if (pauses.size() == 6) shutdown.store(true);
    };
    service::serve_loop(s.ctx, s.accepted, shutdown, s.state);
    EXPECT_EQ(pauses, (std::vector<std::chrono::milliseconds>{100ms, 200ms, 400ms, 800ms, 1000ms, 1000ms}));
}

// Connects whose start records its tunnel address; the first one can be held there.
struct RecordingSteps : service::NetworkSteps {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> started;
    int inside = 0;
    bool overlapped = false;
    bool hold_first = false;
    bool released = false;

    ipc::Result<> remove_own_firewall_objects() override { return ipc::Ok{}; }
    ipc::Result<> recover_from_journal(const std::string&, const std::string&) override { return ipc::Ok{}; }
    ipc::Result<> bring_up_session(service::TunnelSession&, const ipc::PeerConfig& config) override {
        std::unique_lock lock(mutex);
        if (inside++ > 0) overlapped = true;
        started.push_back(config.tunnel_ip);
        changed.notify_all();
        if (hold_first && started.size() == 1) changed.wait(lock, [&] { return released; });
        --inside;
        return ipc::fail(errors::wire_error("connect_unavailable"));
    }
    ipc::Result<> wait_for_handshake(service::TunnelSession&) override { return ipc::Ok{}; }
    ipc::Result<> teardown_session(service::TunnelSession&) override { return ipc::Ok{}; }
    ipc::TunnelStats read_tunnel_stats(const service::TunnelSession&) override { return {}; }

    bool wait_started(size_t n) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, test_support::event_limit, [&] { return started.size() >= n; });
    }
    void release() {
        std::lock_guard lock(mutex);
        released = true;
        changed.notify_all();
    }
};

// The serving loop on a thread of its own, with clients of the users a test names.
class Loop : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root: key files are owned by root";
        pipe.waits_for_clients = true;
        os.credentials_of = [this](int connection) {
            std::lock_guard lock(mutex);
            const auto at = uid_of.find(connection);
            return platform::identity::PeerCredentials{at == uid_of.end() ? 1000u : at->second, 4242};
        };
        ctx.journal = [this](const std::string& line) {
            std::lock_guard lock(mutex);
            journal.push_back(line);
            changed.notify_all();
        };
        ctx.request_read = [this] {
            std::lock_guard lock(mutex);
            ++read_whole;
            changed.notify_all();
        };
    }
    void TearDown() override { stop(); }

    void start() {
        server = std::thread([this] { service::serve_loop(ctx, accepted, shutdown, state); });
    }
    void stop() {
        if (!server.joinable()) return;
        shutdown.store(true);
        pipe.wake();
        server.join();
    }
    // A client of user UID; its end.
    lk::UniqueFd connect_as(uint32_t uid) {
        std::lock_guard lock(mutex);
        int server_end = -1;
        auto client = pipe.client_connects(&server_end);
        uid_of[server_end] = uid;
        return client;
    }
    bool wait_read_whole(int n) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, test_support::event_limit, [&] { return read_whole >= n; });
    }
    std::vector<std::string> journal_lines() {
        std::lock_guard lock(mutex);
        return journal;
    }
    // Whether the server closed the client's connection without an answer.
    static bool closed_unanswered(int client) {
        auto answer = ipc::read_frame(client, std::chrono::steady_clock::now() + test_support::event_limit);
        return !answer && answer.error().code.spelling() == "pipe_closed_early";
    }
    static bool answered(int client) {
        return bool(ipc::read_frame(client, std::chrono::steady_clock::now() + test_support::event_limit));
    }
    static void ask_health(int client) {
        EXPECT_TRUE(ipc::write_frame(client, R"({"version":1,"id":7,"command":"health"})"));
    }

    test_support::TempFolder dir;
    platform::pipe::FakePipeServer pipe;
    platform::identity::FakeProcessIdentity os;
    RecordingSteps steps;
    platform::protect::FakeDataProtector protector;
    identity::KeyStore keys{platform::files::linux_file_system(), protector};
    service::PipeServerContext ctx{pipe, os, service::DispatchContext{steps, keys}};
    service::ServiceState state{service::ServiceStateData{std::nullopt, dir.path + "/users", "/lib/tun",
                                                          dir.path + "/journal", std::nullopt}};
    identity::AcceptedClient accepted{"/opt/larkspire/larkspire_desktop_core", digest_of("bridge image")};
    std::atomic<bool> shutdown{false};
    std::thread server;

    std::mutex mutex;
    std::condition_variable changed;
    std::map<int, uint32_t> uid_of;
    std::vector<std::string> journal;
    int read_whole = 0;
};

TEST_F(Loop, a_client_that_sends_slowly_holds_nobody_but_itself) {
    // Long enough that a server serving one client at a time would keep the owner past the wait.
    ctx.request_limit = std::chrono::minutes(10);
    start();
    std::vector<lk::UniqueFd> slow;
    for (uint32_t uid : {2001u, 2001u, 2002u}) {
        slow.push_back(connect_as(uid));
        // Half a header, then nothing.
        ASSERT_EQ(send(slow.back().get(), "\x28\0", 2, MSG_NOSIGNAL), 2);
    }
    auto owner = connect_as(1000);
    ask_health(owner.get());
    EXPECT_TRUE(answered(owner.get()));
    stop();
    // The stop cut off what was still being read.
    for (auto& c : slow) EXPECT_TRUE(closed_unanswered(c.get()));
}

TEST_F(Loop, commands_run_alone_under_the_state_lock_in_the_order_their_requests_were_read) {
    steps.hold_first = true;
    start();
    auto connect_frame = [](int n) {
        std::string body = test_support::wire_sample("service-connect-request.json");
        const std::string ip = "10.66.0.2/32";
        body.replace(body.find(ip), ip.size(), "10.66.0." + std::to_string(n) + "/32");
        return body;
    };
    std::vector<lk::UniqueFd> clients;
    clients.push_back(connect_as(1001));
    ASSERT_TRUE(ipc::write_frame(clients.back().get(), connect_frame(1)));
    ASSERT_TRUE(steps.wait_started(1));
    // While the first command runs, the others are read whole, one after another.
    for (int n = 2; n <= 5; ++n) {
        clients.push_back(connect_as(1000 + static_cast<uint32_t>(n)));
        ASSERT_TRUE(ipc::write_frame(clients.back().get(), connect_frame(n)));
        ASSERT_TRUE(wait_read_whole(n));
    }
    // The state lock is the running command's: nobody else gets it before the command ends.
    auto taken = std::async(std::launch::async, [&] {
        auto guard = state.lock();
        std::lock_guard lock(steps.mutex);
        return steps.started.size();
    });
    EXPECT_EQ(taken.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    steps.release();
    for (auto& c : clients) EXPECT_TRUE(answered(c.get()));
    taken.wait();
    std::lock_guard lock(steps.mutex);
    EXPECT_EQ(steps.started, (std::vector<std::string>{"10.66.0.1/32", "10.66.0.2/32", "10.66.0.3/32",
                                                       "10.66.0.4/32", "10.66.0.5/32"}));
    EXPECT_FALSE(steps.overlapped);
}

TEST_F(Loop, a_users_connections_past_the_limit_are_refused_and_others_are_served) {
    ctx.connections_per_user = 2;
    start();
    auto held1 = connect_as(2001);
    auto held2 = connect_as(2001);
    auto refused1 = connect_as(2001);
    auto refused2 = connect_as(2001);
    EXPECT_TRUE(closed_unanswered(refused1.get()));
    EXPECT_TRUE(closed_unanswered(refused2.get()));
    auto owner = connect_as(1000);
    ask_health(owner.get());
    EXPECT_TRUE(answered(owner.get()));
    stop();
    const auto lines = journal_lines();
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "<3>client refused: client_limit_reached: client_limit_reached\n",
                         "<3>client refused: client_limit_reached: client_limit_reached: 1 more from uid 2001 in 60 s\n"}));
}

TEST_F(Loop, at_the_total_a_user_with_fewer_connections_takes_the_place_of_the_one_with_most) {
    ctx.connections_per_user = 4;
    ctx.connections_in_all = 4;
    // Nobody's place ends by itself while the test runs.
    ctx.request_limit = std::chrono::minutes(10);
    start();
    auto a1 = connect_as(2001);
    auto a2 = connect_as(2001);
    auto b1 = connect_as(2002);
    auto b2 = connect_as(2002);
    // All places are taken: the owner takes the oldest place of a user with most.
    auto owner = connect_as(1000);
    EXPECT_TRUE(closed_unanswered(a1.get()));
    // The user who lost it now has fewer than the other one, and takes that one's oldest.
    auto a3 = connect_as(2001);
    EXPECT_TRUE(closed_unanswered(b1.get()));
    // A user as heavy as any other gets no place.
    auto a4 = connect_as(2001);
    EXPECT_TRUE(closed_unanswered(a4.get()));
    ask_health(owner.get());
    EXPECT_TRUE(answered(owner.get()));
}

TEST_F(Loop, repeated_refusals_of_a_user_are_summed_and_name_nothing_of_the_client) {
    os.path = "/home/someone/secret-name/larkspire_desktop_core";
    start();
    for (uint32_t uid : {2001u, 2001u, 2002u, 2001u, 2001u}) {
        auto c = connect_as(uid);
        EXPECT_TRUE(closed_unanswered(c.get()));
    }
    stop();
    const std::string refused = "<3>client refused: client_path_mismatch: IPC client bukan core Larkspire yang terpasang";
    EXPECT_EQ(journal_lines(), (std::vector<std::string>{refused + "\n", refused + "\n",
                                                         refused + ": 3 more from uid 2001 in 60 s\n"}));
}

TEST(RefusalLog, a_window_that_ends_writes_its_sum_by_itself) {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> lines;
    service::RefusalLog log(std::chrono::milliseconds(20), [&](const std::string& line) {
        std::lock_guard lock(mutex);
        lines.push_back(line);
        changed.notify_all();
    });
    const auto error = errors::wire_error("client_hash_mismatch", "Hash IPC client tidak sesuai manifest instalasi");
    for (int i = 0; i < 3; ++i) log.refused(7, error);
    log.refused(8, error);
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, test_support::event_limit, [&] { return lines.size() >= 3; }));
    const std::string refused = "<3>client refused: client_hash_mismatch: Hash IPC client tidak sesuai manifest instalasi";
    EXPECT_EQ(lines, (std::vector<std::string>{refused + "\n", refused + "\n",
                                               refused + ": 2 more from uid 7 in 20 ms\n"}));
}

}  // namespace
