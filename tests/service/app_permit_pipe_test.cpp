// The pipe server moves the verified bridge's app into the app permit's cgroup, and nobody else's.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "pipe_server.h"
#include "platform/fake_appgroup.h"
#include "platform/fake_identity.h"
#include "platform/fake_pipe.h"
#include "platform/fake_protect.h"
#include "platform/files.h"

namespace {

using platform::appgroup::Call;

identity::Sha256 digest_of(const std::string& bytes) {
    identity::Sha256 d{};
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d.data());
    return d;
}

struct Server {
    platform::pipe::FakePipeServer pipe;
    platform::identity::FakeProcessIdentity os;
    platform::appgroup::FakeAppGroup group;
    std::unique_ptr<service::NetworkSteps> steps = service::pending_network_steps();
    platform::protect::FakeDataProtector protector;
    identity::KeyStore keys{platform::files::linux_file_system(), protector};
    service::PipeServerContext ctx{pipe, os, service::DispatchContext{*steps, keys}, &group,
                                   "/opt/larkspire/larkspire_desktop"};
    service::ServiceState state{service::ServiceStateData{std::nullopt, "/nonexistent/users", "/lib/tun",
                                                          "/nonexistent/journal", std::nullopt}};
    identity::AcceptedClient accepted{"/opt/larkspire/larkspire_desktop_core", digest_of("bridge image")};

    // One health request from the client; the server's result and whether an answer came back.
    std::pair<ipc::Result<>, bool> serve_health() {
        auto client = pipe.client_connects();
        EXPECT_TRUE(ipc::write_frame(client.get(), R"({"version":1,"id":7,"command":"health"})"));
        auto served = service::serve_one_client(ctx, accepted, state);
        const bool answered = bool(ipc::read_frame(client.get()));
        return {std::move(served), answered};
    }
};

TEST(AppPermitPipe, the_verified_bridges_app_is_moved_before_the_answer) {
    Server s;
    s.os.credentials.pid = 4242;
    auto [served, answered] = s.serve_health();
    ASSERT_TRUE(served) << served.error().code;
    EXPECT_TRUE(answered);
    const std::vector<std::pair<uint32_t, std::string>> want{{4242, "/opt/larkspire/larkspire_desktop"}};
    EXPECT_EQ(s.group.moves(), want);
}

TEST(AppPermitPipe, a_refused_client_moves_nothing) {
    struct Case {
        const char* what;
        std::string path;
        std::string image;
    } cases[] = {
        {"another image", "/opt/larkspire/larkspire_desktop_core", "another build"},
        {"another place", "/tmp/larkspire_desktop_core", "bridge image"},
    };
    for (const auto& c : cases) {
        Server s;
        s.os.path = c.path;
        s.os.image = c.image;
        auto [served, answered] = s.serve_health();
        EXPECT_FALSE(served) << c.what;
        EXPECT_FALSE(answered) << c.what;
        EXPECT_TRUE(s.group.moves().empty()) << c.what;
        EXPECT_EQ(s.group.faults.count_of(Call::move_parent), 0) << c.what;
    }
}

TEST(AppPermitPipe, a_failed_move_still_serves_the_bridge) {
    Server s;
    s.group.faults.fail(Call::move_parent, 1168);
    auto [served, answered] = s.serve_health();
    EXPECT_TRUE(served);
    EXPECT_TRUE(answered);
}

TEST(AppPermitPipe, without_an_app_group_nothing_is_moved) {
    Server s;
    s.ctx.app_group = nullptr;
    auto [served, answered] = s.serve_health();
    EXPECT_TRUE(served);
    EXPECT_TRUE(answered);
    EXPECT_EQ(s.group.faults.count_of(Call::move_parent), 0);
}

}  // namespace
