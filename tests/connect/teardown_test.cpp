// The teardown: undone newest first; an undo that fails keeps the whole journal for the next
// replay. And the undo of single records.
#include <gtest/gtest.h>

#include "connect/connect_fixture.h"

namespace connect_test {
namespace {

// One row of the table below. arm injects faults into a fresh world after bring-up. code and
// message are the expected error. routes_left is how many routes remain after the failed teardown,
// and left is the list that the status message must name.
struct TeardownFault {
    const char* name;
    std::function<void(FakeWorld&)> arm;
    const char* code;
    const char* message;
    size_t routes_left;
    const char* left;  // what the status message names as left behind
};

// A route whose removal fails again when the teardown, after the journal, removes every route of
// ours that is left (the 7th and 8th removals).
void removal_keeps_failing(FakeWorld& w, int nth, int again) {
    // Removals are counted from the first one. The journal undo removes six routes, so call 7 (and
    // 8) hit the sweep that runs afterwards. The sweep retries whatever the journal undo failed to
    // remove, so a route armed here stays installed.
    w.routes.faults.fail(rt::Call::remove, access_denied, nth);
    w.routes.faults.fail(rt::Call::remove, access_denied, again);
}

TEST(Teardown, an_undo_that_fails_keeps_the_whole_journal_and_undoes_the_rest) {
    const std::vector<TeardownFault> table = {
        {"128/1 removal", [](FakeWorld& w) { removal_keeps_failing(w, 1, 7); }, "route_delete_failed",
         "Win32 error 5", 1, "route 128.0.0.0/1"},
        {"bypass removal", [](FakeWorld& w) { removal_keeps_failing(w, 6, 7); }, "route_delete_failed",
         "Win32 error 5", 1, "route 203.0.113.7/32"},
        {"128/1 removal that works the second time",
         [](FakeWorld& w) { w.routes.faults.fail(rt::Call::remove, access_denied, 1); },
         "route_delete_failed", "Win32 error 5", 0, "route 128.0.0.0/1"},
        {"DNS clear", [](FakeWorld& w) { w.dns.faults.fail(dn::Call::set_name_servers, access_denied); },
         "dns_clear_failed", "Win32 error 5", 0, "the DNS settings of the tunnel interface"},
        {"firewall engine", [](FakeWorld& w) { w.firewall.faults.fail(fw::Call::open_engine, wfp_denied); },
         "wfp_engine_open_failed", "WFP error 0x80070005", 0, "the firewall filters"},
        {"two failures: the newer is reported",
         [](FakeWorld& w) {
             w.routes.faults.fail(rt::Call::remove, platform::win32::invalid_parameter, 6);
             w.routes.faults.fail(rt::Call::remove, access_denied, 2);
             removal_keeps_failing(w, 7, 8);
         },
         "route_delete_failed", "Win32 error 5", 2, "route 0.0.0.0/1, route 203.0.113.7/32"},
        {"DNS clear, and the sweep after it for another cause",
         [](FakeWorld& w) {
             w.dns.faults.fail(dn::Call::set_name_servers, access_denied);
             // The sweep of vanished interfaces fails with a different error. The reported code
             // stays dns_clear_failed, and the failure only adds "leftovers outside the journal"
             // to the list.
             w.dns.faults.fail(dn::Call::clear_vanished_interfaces, platform::win32::invalid_parameter);
         },
         "dns_clear_failed", "Win32 error 5", 0,
         "the DNS settings of the tunnel interface, leftovers outside the journal"},
    };
    // Each row gets its own world and session, so faults and journal never carry over between
    // rows.
    for (const auto& row : table) {
        SCOPED_TRACE(row.name);
        FakeWorld w;
        auto s = w.session();
        ASSERT_TRUE(service::bring_up_session(w.platform, s, FakeWorld::peer()));
        ASSERT_TRUE(service::wait_for_handshake(w.platform, s));
        // Faults are armed only after bring-up and the handshake, so bring-up itself runs without
        // them.
        row.arm(w);
        auto r = service::teardown_session(w.platform, s);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code.spelling(), row.code);
        EXPECT_EQ(r.error().message, row.message);
        // A partial rollback moves both the session and its published status to recovery_required.
        EXPECT_EQ(s.phase, ipc::TunnelPhase::recovery_required);
        EXPECT_EQ(s.status.phase, ipc::TunnelPhase::recovery_required);
        EXPECT_EQ(s.status.message, "Rollback incomplete, left for the next service start or cleanup: " +
                                        std::string(row.left) + "; " + row.code + ": " + row.message);
        // Even records whose undo succeeded stay in the journal; it is kept whole for the next
        // replay.
        EXPECT_EQ(journal_kinds(w.journal()), full_journal);
        EXPECT_EQ(w.routes.routes.size(), row.routes_left);
        // The tunnel is gone in every row, whichever step failed.
        EXPECT_FALSE(s.tunnel);
        // The next replay finishes the job.
        ASSERT_TRUE(service::teardown_session(w.platform, s));
        EXPECT_TRUE(w.clean());
        EXPECT_FALSE(w.journal_exists());
    }
}

TEST(Teardown, undoes_newest_first) {
    FakeWorld w;
    auto s = w.session();
    ASSERT_TRUE(service::bring_up_session(w.platform, s, FakeWorld::peer()));
    ASSERT_TRUE(service::teardown_session(w.platform, s));
    std::vector<std::string> removed;
    for (const auto& row : w.routes.removed) removed.push_back(platform::ipv4_text(row.destination));
    // Routes come off in reverse order of their journal records. The two halves of the default
    // route go first, then the three private ranges, and the bypass host route goes last.
    EXPECT_EQ(removed, (std::vector<std::string>{"128.0.0.0", "0.0.0.0", "192.168.0.0", "172.16.0.0",
                                                 "10.0.0.0", "203.0.113.7"}));
    const auto fw_calls = w.firewall.faults.calls();
    // The last DNS call sets no servers, which clears the tunnel interface's DNS.
    EXPECT_EQ(w.dns.sets.back().second, std::nullopt);
    // Deleting the provider is the last firewall call, after its filters.
    EXPECT_EQ(fw_calls.back(), fw::Call::delete_provider);
    // The session's record of what it installed is reset along with the world.
    EXPECT_FALSE(s.network.expected_dns);
    EXPECT_FALSE(s.installed_mode.kill_switch);
    EXPECT_TRUE(s.network.added_routes.empty());
}

TEST(Teardown, journal_with_a_bad_line_undoes_nothing_and_stays_rolling_back) {
    FakeWorld w;
    auto s = w.session();
    ASSERT_TRUE(service::bring_up_session(w.platform, s, FakeWorld::peer()));
    // One unreadable line appended to a good journal makes the whole journal unusable.
    std::ofstream(w.journal(), std::ios::app) << "not a record\n";
    auto r = service::teardown_session(w.platform, s);
    // Nothing is undone: all six routes remain, and the session stays rolling_back rather than
    // moving to recovery_required.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code.spelling(), "recovery_journal_failed");
    EXPECT_EQ(s.phase, ipc::TunnelPhase::rolling_back);
    EXPECT_EQ(w.routes.routes.size(), 6u);
}

TEST(Teardown, no_journal_is_nothing_to_undo_and_a_new_session_is_refused) {
    FakeWorld w;
    auto fresh = w.session();
    // A session still disconnected may not enter rolling_back. The error text expected here is in
    // Indonesian.
    auto r = service::teardown_session(w.platform, fresh);
    EXPECT_EQ(r.error().code.spelling(), "illegal_transition");
    EXPECT_EQ(r.error().message, "Transisi Disconnected ke RollingBack tidak diizinkan");
    auto s = w.session();
    // A session already rolling back, with no journal, has nothing to undo and ends disconnected.
    s.phase = ipc::TunnelPhase::rolling_back;
    EXPECT_TRUE(service::teardown_session(w.platform, s));
    EXPECT_EQ(s.phase, ipc::TunnelPhase::disconnected);
}

TEST(Teardown, route_not_in_the_session_is_deleted_through_the_rebuilt_row) {
    FakeWorld w;
    auto s = w.session();
    ASSERT_TRUE(service::bring_up_session(w.platform, s, FakeWorld::peer()));
    // With the session's own route list emptied, teardown can only find the routes through the
    // rows it rebuilds from the journal's RouteAdded records.
    s.network.added_routes.clear();
    ASSERT_TRUE(service::teardown_session(w.platform, s));
    EXPECT_TRUE(w.routes.routes.empty());
}

TEST(Undo, dns_of_a_vanished_interface_counts_as_undone) {
    FakeWorld w;
    auto s = w.session();
    ASSERT_TRUE(service::bring_up_session(w.platform, s, FakeWorld::peer()));
    // not_found on the interface means it has vanished; undo treats that as done and forgets the
    // expected DNS. The DnsSet content is not used.
    w.dns.faults.fail(dn::Call::set_name_servers, not_found);
    EXPECT_TRUE(service::undo_record(w.platform, s, journal::DnsSet{"ignored"}));
    EXPECT_FALSE(s.network.expected_dns);
}

TEST(Undo, route_row_from_record) {
    // A /32 host route gets metric 1 and keeps the record's interface LUID 42. The /8 range below
    // gets metric 5.
    journal::RouteAdded host{2, "203.0.113.7/32", "192.168.1.1", 42};
    auto row = service::route_row_from_record(host);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->metric, 1u);
    EXPECT_EQ(row->prefix_length, 32u);
    EXPECT_EQ(row->interface_luid, 42u);
    journal::RouteAdded lan{2, "10.0.0.0/8", "192.168.1.1", 42};
    EXPECT_EQ(service::route_row_from_record(lan)->metric, 5u);
    // Any record other than RouteAdded is refused.
    EXPECT_EQ(service::route_row_from_record(journal::DnsSet{}).error().code.spelling(),
              "route_record_required");
    // An IPv6 next hop is refused as an invalid record, and a prefix length of 33 is refused as an
    // invalid prefix.
    journal::RouteAdded bad_hop{2, "10.0.0.0/8", "fe80::1", 42};
    EXPECT_EQ(service::route_row_from_record(bad_hop).error().code.spelling(), "route_record_invalid");
    journal::RouteAdded bad_prefix{2, "10.0.0.0/33", "0.0.0.0", 42};
    EXPECT_EQ(service::route_row_from_record(bad_prefix).error().code.spelling(), "route_prefix_invalid");
}

TEST(Undo, tunnel_record_twice_finds_the_slot_empty) {
    FakeWorld w;
    auto s = w.session();
    ASSERT_TRUE(service::bring_up_session(w.platform, s, FakeWorld::peer()));
    // Undoing TunnelStarted a second time finds no tunnel and still succeeds, so replaying a
    // record is harmless.
    ASSERT_TRUE(service::undo_record(w.platform, s, journal::TunnelStarted{}));
    EXPECT_FALSE(s.tunnel);
    EXPECT_TRUE(service::undo_record(w.platform, s, journal::TunnelStarted{}));
}

}  // namespace
}  // namespace connect_test
