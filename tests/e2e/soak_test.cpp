// Connect/disconnect cycles through one bridge, as an app that keeps running would make them. The
// service's open descriptors, threads, memory, and the client's routes and nft rules are compared
// between the end of the first cycle and the end of the last. LK_SOAK_CYCLES sets the number of
// cycles (200 by default; bench/soak/soak.sh runs 1,000 and prints the figures).
#include <chrono>
#include <cstdlib>

#include "e2e/e2e_fixture.h"

using namespace e2e;

namespace {

int cycles() {
    const char* v = std::getenv("LK_SOAK_CYCLES");
    const int n = v ? std::atoi(v) : 200;
    return n > 0 ? n : 200;
}

class Soak : public RoadTest {};

}  // namespace

TEST_F(Soak, connect_disconnect_cycles_leave_nothing_behind) {
    const int n = cycles();
    Bridge bridge(inst_);
    const json key = bridge.ask(1, "public_key");
    ASSERT_TRUE(key.value("ok", false)) << key.dump();
    ASSERT_TRUE(add_server_peer(lab_, key["result"].value("public_key", "")));
    const json config = peer_config(lab_, /*kill_switch=*/true, /*allow_lan=*/false);

    ProcessFigures first{};
    NetworkSnapshot after_first;
    const auto start = std::chrono::steady_clock::now();
    uint64_t id = 10;
    for (int i = 0; i < n; ++i) {
        const json up = bridge.ask(id++, "connect", config);
        ASSERT_TRUE(healthy(up)) << "cycle " << i << ": " << up.dump() << "\n" << service_->log();
        const json down = bridge.ask(id++, "disconnect");
        ASSERT_EQ(phase(down), "disconnected") << "cycle " << i;
        if (i == 0) {
            first = process_figures(service_->pid());
            after_first = client_network(lab_);
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const ProcessFigures last = process_figures(service_->pid());
    const NetworkSnapshot after_last = client_network(lab_);
    std::printf(
        "soak cycles=%d seconds=%.1f cycles_per_s=%.2f fds %d -> %d threads %d -> %d rss_kib %ld -> %ld "
        "(%+ld) routes_same=%d rules_same=%d\n",
        n, seconds, n / seconds, first.open_fds, last.open_fds, first.threads, last.threads, first.rss_kib,
        last.rss_kib, last.rss_kib - first.rss_kib, after_last.routes == after_first.routes,
        after_last.rules == after_first.rules);
    // At either count the last answer's connection may still be closing in the service, and the
    // network follower may not yet have let go of its watch (a netlink socket and an eventfd),
    // which it drops on its own thread after a disconnect; the pipe server keeps the readers it
    // made for later clients, one or two for a bridge that asks one thing at a time. A leak per
    // cycle would show as hundreds.
    EXPECT_LE(std::abs(last.open_fds - first.open_fds), 3);
    EXPECT_LE(std::abs(last.threads - first.threads), 2);
    EXPECT_EQ(after_last, after_first) << describe_difference(after_first, after_last);
    EXPECT_EQ(after_last, baseline_) << describe_difference(baseline_, after_last);
    // A leak per cycle would show as growth; the allocator's own caches stay far below this.
    EXPECT_LT(last.rss_kib - first.rss_kib, 8 * 1024);
}
