// The recovery after a crash: what the journal lists is undone, the journal stays until all of it
// is, and leftovers the journal does not list are found by their marks.
#include <gtest/gtest.h>

#include "connect/connect_fixture.h"

namespace connect_test {
namespace {

// A connect that ended with the process: the machine keeps its changes, the journal lists them.
void crash_after_connect(FakeWorld& w) {
    auto s = w.session();
    // A full connect with no teardown: routes, DNS, filters and journal stay behind.
    ASSERT_TRUE(service::bring_up_session(w.platform, s, FakeWorld::peer()));
    w.links.interfaces.erase(w.tunnel_luid);  // a TUN device ends with its process
}

// arm plants a fault or a leftover and may replace the library path; undone tells whether routes,
// DNS and filters must be gone even when the recovery fails.
struct RecoveryFault {
    const char* name;
    std::function<void(FakeWorld&, std::string& library)> arm;
    const char* code;  // empty: success
    const char* message;
    bool undone;  // routes, DNS and filters are gone afterwards
};

TEST(Recovery, every_failing_call_gives_its_code_and_the_journal_stays_until_all_is_undone) {
    // Every row ends with no filters and no open adapter. A row with an empty code must succeed,
    // leaving no routes and no journal; otherwise the code must match, the message where given,
    // and the journal must keep every record.
    const std::vector<RecoveryFault> table = {
        {"clean", [](FakeWorld&, std::string&) {}, "", "", true},
        {"leftover adapter is opened and closed",
         [](FakeWorld& w, std::string&) { w.adapter_library.add_adapter("Larkspire"); }, "", "", true},
        {"DNS of a vanished interface (nothing to clear)",
         [](FakeWorld& w, std::string&) { w.dns.faults.fail(dn::Call::set_name_servers, not_found); }, "", "",
         false},
        {"adapter library missing",
         [](FakeWorld&, std::string& library) { library = "/nonexistent/liblktun.so"; }, "wintun_load_failed",
         "", true},
        {"adapter in use",
         [](FakeWorld& w, std::string&) {
             w.adapter_library.add_adapter("Larkspire");
             // The open of the leftover adapter fails with EBUSY, which the recovery reports as
             // wintun_adapter_busy.
             w.adapter_library.faults().fail(LKTUN_FAKE_OPEN, EBUSY);
         },
         "wintun_adapter_busy", "wintun_adapter_busy", true},
        {"route removal",
         [](FakeWorld& w, std::string&) { w.routes.faults.fail(rt::Call::remove, access_denied, 3); },
         "route_delete_failed", "Win32 error 5", false},
        {"DNS clear",
         [](FakeWorld& w, std::string&) { w.dns.faults.fail(dn::Call::set_name_servers, access_denied); },
         "dns_clear_failed", "Win32 error 5", false},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.name);
        FakeWorld w;
        crash_after_connect(w);
        // A local copy, because arm may replace it before it is passed to the recovery.
        std::string library = w.tun_library();
        row.arm(w, library);
        auto r = service::recover_from_journal(w.platform, w.journal(), library);
        EXPECT_EQ(w.firewall.state.filters.size(), 0u);
        EXPECT_EQ(w.adapter_library.count(LKTUN_FAKE_OPEN_ADAPTERS), 0u);
        if (!*row.code) {
            ASSERT_TRUE(r) << r.error().code << ": " << r.error().message;
            EXPECT_TRUE(w.routes.routes.empty());
            EXPECT_FALSE(w.journal_exists());
            continue;
        }
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code.spelling(), row.code);
        // Rows with an empty message check only the code.
        if (*row.message) {
            EXPECT_EQ(r.error().message, row.message);
        }
        // The journal keeps every record the connect wrote, so a later recovery can try all of it
        // again.
        EXPECT_EQ(journal_kinds(w.journal()), full_journal);
        if (row.undone) {
            EXPECT_TRUE(w.clean());
        }
    }
}

// A leftover adapter with the tunnel's name is opened once and closed once.
TEST(Recovery, leftover_adapter_is_closed_by_name) {
    FakeWorld w;
    crash_after_connect(w);
    w.adapter_library.add_adapter("Larkspire");
    ASSERT_TRUE(service::recover_from_journal(w.platform, w.journal(), w.tun_library()));
    EXPECT_EQ(w.adapter_library.count(LKTUN_FAKE_OPEN), 1u);
    EXPECT_EQ(w.adapter_library.count(LKTUN_FAKE_CLOSE), 1u);
    EXPECT_TRUE(w.clean());
}

// When the firewall engine cannot be opened, recovery changes nothing: filters, all 6 routes and
// the journal stay.
TEST(Recovery, engine_failure_changes_nothing) {
    FakeWorld w;
    crash_after_connect(w);
    w.firewall.faults.fail(fw::Call::open_engine, wfp_denied);
    auto r = service::recover_from_journal(w.platform, w.journal(), w.tun_library());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code.spelling(), "wfp_engine_open_failed");
    EXPECT_FALSE(w.firewall.state.filters.empty());
    EXPECT_EQ(w.routes.routes.size(), 6u);
    EXPECT_TRUE(w.journal_exists());
}

// A journal that cannot be read keeps its answer and stays byte for byte, but what is ours goes:
// filters, tagged routes, the DNS servers of the vanished adapter. A route of another program stays.
TEST(Recovery, unreadable_journal_stays_and_what_is_ours_goes_all_the_same) {
    // Two unreadable tails: an object with no kind, and a record cut off inside a string.
    for (const char* tail : {"{}\n", "{\"kind\":\"route_ad"}) {
        SCOPED_TRACE(tail);
        FakeWorld w;
        // A route of another program through the physical interface, which must survive.
        const rt::RouteRow theirs = physical_route(w, make_ipv4(10, 0, 0, 0), 8);
        w.routes.routes.push_back(theirs);
        crash_after_connect(w);
        std::ofstream(w.journal(), std::ios::app) << tail;
        const std::string before = file_text(w.journal());
        auto r = service::recover_from_journal(w.platform, w.journal(), w.tun_library());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code.spelling(), "recovery_journal_failed");
        EXPECT_EQ(file_text(w.journal()), before);
        EXPECT_TRUE(w.firewall.state.filters.empty());
        EXPECT_TRUE(w.dns.servers.empty());
        // Only the other program's route is left, so the tunnel's routes are found without the
        // journal.
        ASSERT_EQ(w.routes.routes.size(), 1u);
        EXPECT_EQ(w.routes.routes[0], theirs);
    }
}

// The next connect does not empty a journal nobody could read: it keeps it beside the new one.
TEST(Recovery, next_connect_keeps_an_unreadable_journal_aside) {
    FakeWorld w;
    crash_after_connect(w);
    std::ofstream(w.journal(), std::ios::app) << "{\"kind\":\"dns";
    const std::string unread = file_text(w.journal());
    ASSERT_FALSE(service::recover_from_journal(w.platform, w.journal(), w.tun_library()));
    auto s = w.session();
    // The connect keeps the unreadable journal aside instead of emptying it, and writes a fresh
    // full journal.
    ASSERT_TRUE(service::bring_up_session(w.platform, s, FakeWorld::peer()));
    const auto aside = journal::unreadable_journal_path(w.journal());
    EXPECT_EQ(aside.filename(), "recovery.unreadable.jsonl");
    EXPECT_EQ(file_text(aside), unread);
    EXPECT_EQ(journal_kinds(w.journal()), full_journal);
    ASSERT_TRUE(service::teardown_session(w.platform, s));
    EXPECT_TRUE(w.clean());
    // Teardown removes the new journal but leaves the one kept aside as it was.
    EXPECT_EQ(file_text(aside), unread);
}

// Without any journal: a crash before the first record, or between a change and its record.
TEST(Recovery, leftovers_the_journal_does_not_list_are_found_by_their_marks) {
    // One case leaves a journal holding only the tunnel record, the other no journal at all;
    // recovery must find every leftover either way.
    for (const bool journal_left : {false, true}) {
        SCOPED_TRACE(journal_left ? "journal holding the tunnel only" : "no journal");
        FakeWorld w;
        crash_after_connect(w);
        ASSERT_TRUE(journal::reset_journal(w.journal()));
        if (journal_left) {
            ASSERT_TRUE(journal::append_journal(w.journal(), journal::TunnelStarted{w.tunnel_luid}));
        } else {
            std::filesystem::remove(w.journal());
        }
        ASSERT_FALSE(w.clean());
        ASSERT_TRUE(service::recover_from_journal(w.platform, w.journal(), w.tun_library()));
        EXPECT_TRUE(w.clean());
        EXPECT_FALSE(w.journal_exists());
    }
}

// After reset the journal is empty; recovery still removes the filters and the empty file, and a
// second recovery with no file succeeds.
TEST(Recovery, empty_or_missing_journal_removes_the_filters_and_the_empty_file) {
    FakeWorld w;
    auto s = w.session();
    ASSERT_TRUE(service::bring_up_session(w.platform, s, FakeWorld::peer()));
    ASSERT_TRUE(journal::reset_journal(w.journal()));
    ASSERT_TRUE(service::recover_from_journal(w.platform, w.journal(), w.tun_library()));
    EXPECT_TRUE(w.firewall.state.filters.empty());
    EXPECT_FALSE(w.journal_exists());
    EXPECT_TRUE(service::recover_from_journal(w.platform, w.journal(), w.tun_library()));
}

// The journal is rewritten without its TunnelStarted record; recovery undoes the routes, then
// reports recovery_luid_missing and keeps the journal.
TEST(Recovery, dns_record_without_tunnel_record_is_reported_after_the_rest) {
    FakeWorld w;
    crash_after_connect(w);
    auto records = *journal::read_journal(w.journal());
    ASSERT_TRUE(journal::reset_journal(w.journal()));
    for (const auto& r : records) {
        if (!std::holds_alternative<journal::TunnelStarted>(r)) {
            ASSERT_TRUE(journal::append_journal(w.journal(), r));
        }
    }
    auto r = service::recover_from_journal(w.platform, w.journal(), w.tun_library());
    EXPECT_EQ(r.error().code.spelling(), "recovery_luid_missing");
    EXPECT_TRUE(w.routes.routes.empty());
    EXPECT_TRUE(w.journal_exists());
}

TEST(Recovery, two_tunnel_records_clear_dns_of_the_older) {
    FakeWorld w;
    crash_after_connect(w);
    const uint64_t older = w.tunnel_luid;
    // A second tunnel record with another LUID is appended; the last DNS set must be for the older
    // interface, named by the GUID derived from its LUID.
    ASSERT_TRUE(journal::append_journal(w.journal(), journal::TunnelStarted{older + (uint64_t{1} << 24)}));
    ASSERT_TRUE(service::recover_from_journal(w.platform, w.journal(), w.tun_library()));
    EXPECT_EQ(w.dns.sets.back().first, platform::guid_text(platform::guid_from_luid(older)));
}

}  // namespace
}  // namespace connect_test
