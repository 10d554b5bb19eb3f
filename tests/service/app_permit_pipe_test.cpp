// The pipe server moves the verified bridge's app into the app permit's cgroup, and nobody else's.
#include "pipe_server_fixture.h"

namespace {

using pipe_server_test::Server;
using platform::appgroup::Call;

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
