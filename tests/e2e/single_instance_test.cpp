// One service per machine: a second service started while the first holds a kill-switch tunnel,
// from the same installation or from another one with a ProgramData of its own, leaves at once
// with a message and a failure, and the machine, the tunnel and the first service are as they were.
#include <filesystem>

#include "e2e/e2e_fixture.h"

using namespace e2e;

namespace {

class SingleInstance : public RoadTest {};

TEST_F(SingleInstance, a_second_service_during_a_kill_switch_tunnel_fails_and_changes_nothing) {
    Bridge bridge(inst_);
    const json up = connect(bridge, 1, true);
    ASSERT_TRUE(healthy(up)) << up.dump() << "\n" << service_->log();
    const auto during = client_network(lab_, &inst_);
    const std::string journal = read_text(inst_.journal());
    ASSERT_FALSE(journal.empty());

    // The other installation shares the machine's /run, as every program on one machine does.
    Installation other = install(lab_, E2E_SERVICE);
    other.dns_state = inst_.dns_state;
    for (const Installation* second_of : {&inst_, &other}) {
        SCOPED_TRACE(second_of == &inst_ ? "same installation" : "another ProgramData");
        {
            Service second(lab_, *second_of);
            EXPECT_FALSE(second.start_beside_running());
            EXPECT_EQ(second.start_report(), "EXIT 1");
            EXPECT_EQ(
                second.log(),
                "<3>service_already_running: An instance of the service is already running. (0x80070420)\n");
        }
        const auto after = client_network(lab_, &inst_);
        EXPECT_EQ(after, during) << describe_difference(during, after);
        EXPECT_EQ(read_text(inst_.journal()), journal) << "the journal was not replayed";
        const auto ping = in_ns(lab_.ns_cli, "ping -c 1 -W 3 " + lab_.inside_host);
        EXPECT_EQ(ping.status, 0) << ping.out;
        EXPECT_EQ(phase(bridge.ask(3, "status")), "healthy");
    }
    EXPECT_FALSE(std::filesystem::exists(other.data + "/Larkspire")) << "the second one made nothing";
    EXPECT_EQ(phase(bridge.ask(4, "disconnect")), "disconnected");
}

}  // namespace
