// The pipe server against what a local user can do: strangers are closed before their request is
// read, a slow request is cut at one deadline, nothing is served once the stop has begun, and a
// name someone else holds is retried with a growing pause.
#include "service/pipe_server.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <future>
#include <thread>

#include "platform/fake_identity.h"
#include "platform/fake_pipe.h"
#include "platform/fake_protect.h"
#include "platform/files.h"
#include "service/pending_network_steps.h"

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

}  // namespace
