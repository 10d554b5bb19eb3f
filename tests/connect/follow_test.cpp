// A healthy tunnel on a network that changes: the endpoint route back through the way out that
// exists now (journaled once), the kill switch's endpoint permit on its interface, the socket tied
// to it and sending from the address there; nothing changes without a way out. And `status`: not
// healthy while the handshake is stale, healthy again once it is fresh.
#include <gtest/gtest.h>

#include "connect/connect_fixture.h"

namespace connect_test {
namespace {

// The key of the kill switch's endpoint permit rule, read once; permit_interface looks up the
// installed filter under this key to learn which interface the permit is bound to.
const uint8_t endpoint_permit = firewall::endpoint_permit_rule().key;

// A FakeWorld whose session is up and has completed its handshake, plus a second interface to move
// to. Members are initialized in declaration order, so s is taken from w after w is built, and
// second_luid stays 0 until the constructor adds the interface.
struct Healthy {
    FakeWorld w;
    service::TunnelSession s = w.session();
    uint64_t second_luid = 0;

    // Bring-up and wait use EXPECT rather than ASSERT, since a constructor cannot return early; a
    // failure is recorded and the test goes on. The way out is then set to the physical interface
    // and gateway, so each test changes only what it varies.
    explicit Healthy(bool kill_switch, bool allow_lan = false) {
        EXPECT_TRUE(service::bring_up_session(w.platform, s, FakeWorld::peer(kill_switch, allow_lan)));
        EXPECT_TRUE(service::wait_for_handshake(w.platform, s));
        second_luid = w.links.add("wlan0", 3, platform::if_type_ethernet, 1500);
        way_through(w.physical_luid, w.gateway, platform::make_ipv4(192, 168, 1, 20));
    }
    // Sets the fake route table's best route: the interface and next hop that follow_network
    // should route the endpoint through, and the source address the socket should send from.
    void way_through(uint64_t luid, platform::Ipv4 gateway, platform::Ipv4 source) {
        rt::BestRoute way;
        way.row.interface_luid = luid;
        way.row.next_hop = gateway;
        way.source = source;
        w.routes.way = way;
    }
    // Builds the endpoint's /32 key as physical_route makes it, then swaps in the given interface
    // and gateway, so one helper finds the route on either network; null when the table has no
    // such route.
    const rt::RouteRow* endpoint_route(uint64_t luid, platform::Ipv4 gateway) {
        rt::RouteRow key = physical_route(w, w.endpoint_ip, 32);
        key.interface_luid = luid;
        key.next_hop = gateway;
        return w.routes.find(key);
    }
    // Empty both when the filter is absent and when it carries no local interface condition.
    std::optional<uint64_t> permit_interface() {
        const auto* f = w.firewall.filter(firewall::object_key(endpoint_permit));
        return f ? f->conditions.local_interface : std::nullopt;
    }
    // The kernel dropped the endpoint route with its link.
    void link_lost() {
        // Matched with rt::same_route against the key on the physical interface, so only the
        // endpoint's /32 route goes and the LAN routes stay.
        rt::RouteRow key = physical_route(w, w.endpoint_ip, 32);
        std::erase_if(w.routes.routes, [&](const rt::RouteRow& r) { return rt::same_route(r, key); });
    }
    // And every other route through it (the LAN ranges).
    void every_route_lost(uint64_t luid) {
        // Removes by interface alone, so the endpoint route goes as well as the LAN ranges.
        std::erase_if(w.routes.routes, [&](const rt::RouteRow& r) { return r.interface_luid == luid; });
    }
    // The LAN ranges' routes through `luid`.
    size_t lan_routes(uint64_t luid) {
        return static_cast<size_t>(
            std::count_if(w.routes.routes.begin(), w.routes.routes.end(), [&](const rt::RouteRow& r) {
                // Prefix lengths 2 to 31 only: this leaves out the endpoint's /32 and any route
                // with prefix 0 or 1.
                return r.interface_luid == luid && r.prefix_length < 32 && r.prefix_length > 1;
            }));
    }
};

// tied_to records each interface the socket was tied to; one entry, the physical one, shows the
// tie happened once during the connect, and an empty reconnected_through shows no reconnect
// followed.
TEST(Follow, the_connect_ties_the_socket_to_the_physical_interface_before_the_routes) {
    Healthy h(false);
    EXPECT_EQ(h.w.tied_to, std::vector<uint64_t>{h.w.physical_luid});
    EXPECT_TRUE(h.w.reconnected_through.empty());
}

// Three flaps in a row: each time the endpoint route is dropped and follow_network restores it on
// the same interface and gateway. The journal kinds must stay as they were after the connect, so
// re-adding a route already journaled writes nothing.
TEST(Follow, a_lost_endpoint_route_comes_back_through_the_same_network_journaled_once) {
    Healthy h(true);
    const auto journal_before = journal_kinds(h.w.journal());
    for (int flap = 0; flap < 3; ++flap) {
        h.link_lost();
        ASSERT_TRUE(service::follow_network(h.w.platform, h.s));
        EXPECT_NE(h.endpoint_route(h.w.physical_luid, h.w.gateway), nullptr) << flap;
    }
    EXPECT_EQ(journal_kinds(h.w.journal()), journal_before) << "the same route needs no second line";
    EXPECT_EQ(h.permit_interface(), h.w.physical_luid);
    EXPECT_TRUE(h.w.reconnected_through.empty()) << "same interface, same source";
}

// Run with and without the kill switch. With the best route moved to the second interface,
// follow_network must remove the old endpoint route, add one on the new network and reconnect the
// socket from the new source.
TEST(Follow, a_new_way_out_moves_route_permit_and_socket_and_teardown_undoes_both_routes) {
    for (const bool kill_switch : {false, true}) {
        SCOPED_TRACE(kill_switch ? "kill switch" : "open");
        Healthy h(kill_switch);
        const platform::Ipv4 second_gateway = platform::make_ipv4(10, 1, 0, 1);
        h.way_through(h.second_luid, second_gateway, platform::make_ipv4(10, 1, 0, 5));
        const size_t filters_before = h.w.firewall.state.filters.size();
        ASSERT_TRUE(service::follow_network(h.w.platform, h.s));
        EXPECT_EQ(h.endpoint_route(h.w.physical_luid, h.w.gateway), nullptr);
        EXPECT_NE(h.endpoint_route(h.second_luid, second_gateway), nullptr);
        auto kinds = journal_kinds(h.w.journal());
        // The endpoint route is listed twice: once from the connect and once for the route through
        // the second network, so teardown can remove both.
        EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "203.0.113.7/32"), 2);
        if (kill_switch) {
            EXPECT_EQ(h.permit_interface(), h.second_luid);
            EXPECT_EQ(h.w.firewall.state.filters.size(), filters_before)
                << "the set is whole: one permit replaced";
        } else {
            // Without the kill switch there is no endpoint permit to move.
            EXPECT_EQ(h.permit_interface(), std::nullopt);
        }
        EXPECT_EQ(h.w.reconnected_through, std::vector<uint64_t>{h.second_luid});
        EXPECT_EQ(h.w.socket_source, platform::make_ipv4(10, 1, 0, 5).value);

        // Teardown after the move must remove the route on each network and the journal.
        EXPECT_TRUE(service::teardown_session(h.w.platform, h.s));
        EXPECT_TRUE(h.w.clean());
        EXPECT_FALSE(h.w.journal_exists());
    }
}

// With allow_lan on, the connect adds three LAN routes through the physical interface. Two flaps
// that drop every route on it must bring all three back with no new journal lines; moving the way
// out then puts all three on the second interface and none on the old.
TEST(Follow, lan_routes_come_back_after_their_link_and_move_with_the_way_out) {
    Healthy h(true, true);
    ASSERT_EQ(h.lan_routes(h.w.physical_luid), 3u);
    const auto journal_before = journal_kinds(h.w.journal());
    for (int flap = 0; flap < 2; ++flap) {
        h.every_route_lost(h.w.physical_luid);
        ASSERT_TRUE(service::follow_network(h.w.platform, h.s));
        EXPECT_EQ(h.lan_routes(h.w.physical_luid), 3u) << flap;
    }
    EXPECT_EQ(journal_kinds(h.w.journal()), journal_before) << "the same routes need no second line";

    const platform::Ipv4 second_gateway = platform::make_ipv4(10, 1, 0, 1);
    h.way_through(h.second_luid, second_gateway, platform::make_ipv4(10, 1, 0, 5));
    ASSERT_TRUE(service::follow_network(h.w.platform, h.s));
    EXPECT_EQ(h.lan_routes(h.w.physical_luid), 0u) << "the old network's are not kept";
    EXPECT_EQ(h.lan_routes(h.second_luid), 3u);

    EXPECT_TRUE(service::teardown_session(h.w.platform, h.s));
    EXPECT_TRUE(h.w.clean());
    EXPECT_FALSE(h.w.journal_exists());
}

// Same interface and gateway but a new source address: follow_network reconnects through the same
// interface so the socket sends from the new address.
TEST(Follow, a_source_address_that_went_away_is_chosen_again_on_the_same_network) {
    Healthy h(false);
    h.way_through(h.w.physical_luid, h.w.gateway, platform::make_ipv4(192, 168, 1, 33));
    ASSERT_TRUE(service::follow_network(h.w.platform, h.s));
    EXPECT_EQ(h.w.reconnected_through, std::vector<uint64_t>{h.w.physical_luid});
    EXPECT_EQ(h.w.socket_source, platform::make_ipv4(192, 168, 1, 33).value);
    h.w.socket_source.reset();  // a connect that found no way then
    ASSERT_TRUE(service::follow_network(h.w.platform, h.s));
    // The second call reconnects because the socket has no recorded source, although the way is
    // unchanged.
    EXPECT_EQ(h.w.reconnected_through.size(), 2u);
}

// With the endpoint route lost and no best route known, follow_network still succeeds but adds no
// route, leaves the permit on the physical interface and does not reconnect.
TEST(Follow, without_a_way_out_nothing_changes) {
    Healthy h(true);
    h.link_lost();
    const auto routes_before = h.w.routes.routes;
    h.w.routes.way.reset();
    ASSERT_TRUE(service::follow_network(h.w.platform, h.s));
    EXPECT_EQ(h.w.routes.routes, routes_before);
    EXPECT_EQ(h.permit_interface(), h.w.physical_luid);
    EXPECT_TRUE(h.w.reconnected_through.empty());
}

TEST(Follow, a_refused_route_is_the_failure_and_leaves_the_old_way_for_the_next_change) {
    Healthy h(true);
    h.link_lost();
    // A one-shot failure of the route add: follow_network returns route_create_failed with the
    // route still missing, and the next call, with the fault spent, adds it through the same way.
    h.w.routes.faults.fail(rt::Call::add, access_denied);
    EXPECT_EQ(service::follow_network(h.w.platform, h.s).error().code.spelling(), "route_create_failed");
    EXPECT_EQ(h.endpoint_route(h.w.physical_luid, h.w.gateway), nullptr);
    ASSERT_TRUE(service::follow_network(h.w.platform, h.s));
    EXPECT_NE(h.endpoint_route(h.w.physical_luid, h.w.gateway), nullptr);
}

// Another program removed the set while the tunnel is up: it comes back as installed, one warning
// line names what was missing and the journal still lists the set once; a set that cannot be put
// back makes `status` say the protection is gone, until a later try puts it back.
TEST(KeepFilters, a_removed_set_comes_back_and_one_that_cannot_shows_in_status) {
    // Both with the kill switch and with DNS protection alone; each installs a filter set that
    // keep_filters must guard.
    for (const bool kill_switch : {false, true}) {
        SCOPED_TRACE(kill_switch ? "kill switch" : "dns protection");
        Healthy h(kill_switch);
        const auto installed = h.w.firewall.state.filters;
        const auto journal_before = journal_kinds(h.w.journal());
        // keep_filters reports on stderr; a set still in place produces no output at all.
        testing::internal::CaptureStderr();
        service::keep_filters(h.w.platform, h.s);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "a set in place is left alone";

        // Clearing the whole fake firewall state removes table, chains and rules at once, so one
        // warning line must name all of them.
        h.w.firewall.state = {};
        testing::internal::CaptureStderr();
        service::keep_filters(h.w.platform, h.s);
        const std::string line = testing::internal::GetCapturedStderr();
        // rfind with position 0 returns 0 only when the output begins with this text.
        EXPECT_EQ(line.rfind("<4>filters restored: missing or changed: table, chains, rule \"", 0), 0u) << line;
        EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
        EXPECT_EQ(h.w.firewall.state.filters, installed);
        EXPECT_EQ(journal_kinds(h.w.journal()), journal_before) << "the set is listed once";
        EXPECT_TRUE(service::reported_status(h.w.platform, h.s).connected);

        // One filter removed while the commit fails, so the repair itself fails.
        h.w.firewall.state.filters.erase(h.w.firewall.state.filters.begin() + 1);
        h.w.firewall.faults.fail(platform::firewall::Call::transaction_commit, wfp_denied);
        testing::internal::CaptureStderr();
        service::keep_filters(h.w.platform, h.s);
        EXPECT_EQ(testing::internal::GetCapturedStderr().rfind("<3>filters not restored: wfp_transaction_commit_failed", 0),
                  0u);
        // reported_status reports recovery_required with a message carrying the failed code, while
        // the session's own phase below stays healthy, so a disconnect still goes through the
        // normal teardown.
        const ipc::TunnelStatus lost = service::reported_status(h.w.platform, h.s);
        EXPECT_FALSE(lost.connected);
        EXPECT_EQ(lost.phase, ipc::TunnelPhase::recovery_required);
        EXPECT_EQ(lost.message,
                  "The firewall filters were removed and could not be put back; the connection is not protected: "
                  "wfp_transaction_commit_failed: WFP error 0x80070005");
        EXPECT_EQ(h.s.phase, ipc::TunnelPhase::healthy) << "a disconnect still rolls it back";

        // The commit fault was one-shot, so this try restores the set and status is connected
        // again.
        testing::internal::CaptureStderr();
        service::keep_filters(h.w.platform, h.s);
        EXPECT_NE(testing::internal::GetCapturedStderr().find("<4>filters restored"), std::string::npos);
        EXPECT_EQ(h.w.firewall.state.filters, installed);
        EXPECT_TRUE(service::reported_status(h.w.platform, h.s).connected);
        ASSERT_TRUE(service::teardown_session(h.w.platform, h.s));
        // Teardown removes the restored set as well.
        EXPECT_TRUE(h.w.firewall.state.filters.empty());
    }
}

TEST(ReportedStatus, healthy_only_while_the_handshake_is_fresh) {
    Healthy h(false);
    const uint64_t last = h.w.counters->last_handshake_sec;
    struct Row {
        uint64_t age;
        bool healthy;
    };
    for (const Row& r : std::vector<Row>{{0, true}, {180, true}, {181, false}, {600, false}, {10, true}}) {
        // Chosen so that unix_base plus the steady clock's seconds equals last + age: ages 0 to
        // 180 are healthy, 181 on are not, and the final row, age 10, shows a stale report turning
        // healthy again once fresh.
        h.w.unix_base =
            last + r.age -
            static_cast<uint64_t>(
                std::chrono::duration_cast<std::chrono::seconds>(h.w.steady_now.time_since_epoch()).count());
        const ipc::TunnelStatus st = service::reported_status(h.w.platform, h.s);
        SCOPED_TRACE(r.age);
        EXPECT_EQ(st.connected, r.healthy);
        EXPECT_EQ(st.phase, r.healthy ? ipc::TunnelPhase::healthy : ipc::TunnelPhase::waiting_handshake);
        EXPECT_EQ(st.message, r.healthy ? std::nullopt
                                        : std::optional<std::string>(
                                              "WireGuard handshake not authenticated or has expired"));
        EXPECT_EQ(st.stats.last_handshake_sec, last);
        EXPECT_EQ(h.s.phase, ipc::TunnelPhase::healthy) << "the session itself stays as it was";
    }
    // A last handshake of 0 is never healthy, whatever the clock says.
    h.w.counters->last_handshake_sec = 0;
    EXPECT_FALSE(service::reported_status(h.w.platform, h.s).connected);
}

}  // namespace
}  // namespace connect_test
