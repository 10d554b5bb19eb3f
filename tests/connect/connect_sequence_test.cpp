// The connect sequence on a machine of fakes: every platform call made to fail in turn, each
// failure with its exact code, everything done before it undone, and the journal in order.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>

#include "connect/connect_fixture.h"

namespace connect_test {
namespace {

// One row of the failure table. `arm` changes a fresh world so that exactly one step of the
// connect fails, `code` is the error spelling the connect must return, and the two flags say what
// the row expects beyond the usual rollback.
struct ConnectFault {
    const char* name;
    std::function<void(FakeWorld&)> arm;
    const char* code;
    const char* message;               // empty: the system's own text, not compared
    bool tunnel_left_to_drop = false;  // the rollback found no record of it; dropping the session stops it
    bool private_name_server = false;  // the tunnel's DNS holds 10.66.0.1, which LAN access routes inside
};

// From the next write on, the journal is full: writes past the size limit fail (EFBIG), reads work.
void fill_journal(const std::string& path) {
    // Growing a file past RLIMIT_FSIZE sends SIGXFSZ, and by default that signal ends the process.
    // With the signal ignored, the write fails with EFBIG instead, so the connect sees an ordinary
    // write error.
    std::signal(SIGXFSZ, SIG_IGN);
    // The soft limit is set to the journal's current size, so any append fails. The hard limit
    // stays infinite so that unfill_journal may raise the soft limit again. The limit covers the
    // whole process, not just this file, until it is lifted.
    const rlimit limit{static_cast<rlim_t>(std::filesystem::file_size(path)), RLIM_INFINITY};
    setrlimit(RLIMIT_FSIZE, &limit);
}
// The journal is full once it holds the record of PREFIX.
void full_after(FakeWorld& w, std::string prefix) {
    // This replaces the world's default hook, so it must still record the step into `steps` as
    // that hook does. It captures `w` by reference, so the world has to outlive the connect that
    // calls it.
    w.platform.after_step = [&w, prefix](std::string_view step) {
        w.steps.emplace_back(step);
        // Also called once the rollback removed the journal.
        const auto kinds = journal_kinds(w.journal());
        if (!kinds.empty() && kinds.back() == prefix) fill_journal(w.journal());
    };
}
// Both limits go back to infinity. Lowering the soft limit is allowed because fill_journal left
// the hard limit infinite.
void unfill_journal() {
    const rlimit limit{RLIM_INFINITY, RLIM_INFINITY};
    setrlimit(RLIMIT_FSIZE, &limit);
}

// Each row runs on a fresh world. Whatever step fails, the session must end disconnected, the
// fakes must hold no route, DNS server or filter state, the journal must be gone, and no added
// route may be left tracked.
TEST(ConnectSequence, every_failing_call_gives_its_code_and_leaves_nothing) {
    // The rows follow the order of the connect steps. For the fault calls, the third argument
    // counts calls of that kind in the order of `full_journal`. Route add 1 is the bypass route,
    // adds 2 to 4 are the three LAN routes, 5 and 6 are the two tunnel halves, and 7 is the
    // private name server's route; read-backs count the same way.
    const std::vector<ConnectFault> table = {
        {"resolver", [](FakeWorld& w) { w.resolver_error = "Name or service not known"; },
         "endpoint_resolve_failed", "Name or service not known"},
        {"best route",
         [](FakeWorld& w) { w.routes.faults.fail(rt::Call::best_route, rt::code::network_unreachable); },
         "best_route_failed", "Win32 error 1231"},
        {"journal reset",
         [](FakeWorld& w) {
             // A plain file stands where the app's folder must be created, so resetting the
             // journal fails. The message comes from the system, so it is left empty and not
             // compared.
             std::ofstream(std::filesystem::path(w.folder.path) / "Larkspire")
                 << "a file where the folder goes";
         },
         "recovery_journal_failed", ""},
        {"tunnel start", [](FakeWorld& w) { w.tunnel_start_error = "Failed to create adapter"; },
         "wintun_start_failed", "Failed to create adapter"},
        {"journal append",
         [](FakeWorld& w) {
             // This runs inside the tunnel start, after the reset has created the folder, so the
             // tunnel_started record cannot be written. The rollback then has no record of the
             // tunnel, which is why this row expects the session to still hold it.
             w.on_tunnel_start = [&w] {
                 std::filesystem::remove_all(std::filesystem::path(w.folder.path) / "Larkspire");
             };
         },
         "recovery_journal_failed", "", true},
        {"bypass route add", [](FakeWorld& w) { w.routes.faults.fail(rt::Call::add, access_denied, 1); },
         "route_create_failed", "Win32 error 5"},
        {"bypass route read-back", [](FakeWorld& w) { w.routes.faults.fail(rt::Call::get, not_found, 1); },
         "route_readback_failed", "Win32 error 1168"},
        {"LAN route 10/8 add", [](FakeWorld& w) { w.routes.faults.fail(rt::Call::add, access_denied, 2); },
         "route_create_failed", "Win32 error 5"},
        {"LAN route 172.16/12 add (10/8 added, not journaled)",
         [](FakeWorld& w) { w.routes.faults.fail(rt::Call::add, access_denied, 3); }, "route_create_failed",
         "Win32 error 5"},
        {"LAN route read-back", [](FakeWorld& w) { w.routes.faults.fail(rt::Call::get, not_found, 3); },
         "route_readback_failed", "Win32 error 1168"},
        {"firewall engine", [](FakeWorld& w) { w.firewall.faults.fail(fw::Call::open_engine, wfp_denied); },
         "wfp_engine_open_failed", "WFP error 0x80070005"},
        {"firewall transaction",
         [](FakeWorld& w) { w.firewall.faults.fail(fw::Call::transaction_begin, wfp_denied); },
         "wfp_transaction_begin_failed", "WFP error 0x80070005"},
        {"firewall provider",
         [](FakeWorld& w) { w.firewall.faults.fail(fw::Call::add_provider, wfp_denied); },
         "wfp_provider_add_failed", "WFP error 0x80070005"},
        {"firewall sublayer",
         [](FakeWorld& w) { w.firewall.faults.fail(fw::Call::add_sublayer, wfp_denied); },
         "wfp_sublayer_add_failed", "WFP error 0x80070005"},
        {"firewall first filter",
         [](FakeWorld& w) { w.firewall.faults.fail(fw::Call::add_filter, wfp_denied, 1); },
         "wfp_filter_add_failed", "WFP error 0x80070005"},
        {"firewall last filter",
         [](FakeWorld& w) { w.firewall.faults.fail(fw::Call::add_filter, wfp_denied, 4); },
         "wfp_filter_add_failed", "WFP error 0x80070005"},
        {"firewall commit",
         [](FakeWorld& w) { w.firewall.faults.fail(fw::Call::transaction_commit, wfp_denied); },
         "wfp_transaction_commit_failed", "WFP error 0x80070005"},
        {"tunnel route 0/1 add", [](FakeWorld& w) { w.routes.faults.fail(rt::Call::add, access_denied, 5); },
         "route_create_failed", "Win32 error 5"},
        {"tunnel route 128/1 add (0/1 added, not journaled)",
         [](FakeWorld& w) { w.routes.faults.fail(rt::Call::add, access_denied, 6); }, "route_create_failed",
         "Win32 error 5"},
        {"tunnel route read-back", [](FakeWorld& w) { w.routes.faults.fail(rt::Call::get, not_found, 6); },
         "route_readback_failed", "Win32 error 1168"},
        {"private name-server route add",
         [](FakeWorld& w) { w.routes.faults.fail(rt::Call::add, access_denied, 7); }, "route_create_failed",
         "Win32 error 5", false, true},
        {"private name-server route read-back",
         [](FakeWorld& w) { w.routes.faults.fail(rt::Call::get, not_found, 7); }, "route_readback_failed",
         "Win32 error 1168", false, true},
        {"private name-server route journal append", [](FakeWorld& w) { full_after(w, "128.0.0.0/1"); },
         "recovery_journal_failed", "", false, true},
        {"MTU set", [](FakeWorld& w) { w.links.faults.fail(nc::Call::set_mtu, access_denied); },
         "interface_update_failed", "Win32 error 5"},
        {"MTU read-back", [](FakeWorld& w) { w.links.faults.fail(nc::Call::get_mtu, not_found); },
         "interface_verify_failed", "Win32 error 1168"},
        {"MTU differs", [](FakeWorld& w) { w.links.reported_mtu = 1400; }, "mtu_readback_mismatch",
         "mtu_readback_mismatch"},
        {"DNS set", [](FakeWorld& w) { w.dns.faults.fail(dn::Call::set_name_servers, access_denied); },
         "dns_set_failed", "Win32 error 5"},
        {"DNS read-back (servers set, no record)",
         [](FakeWorld& w) { w.dns.faults.fail(dn::Call::get_name_servers, access_denied); },
         "dns_read_failed", "Win32 error 5"},
        {"DNS differs (servers set, no record)",
         [](FakeWorld& w) { w.dns.reported = std::optional<std::string>("9.9.9.9"); },
         "dns_readback_mismatch", "DNS interface tidak sesuai; observed=9.9.9.9"},
        {"DNS journal append (servers set, no record)", [](FakeWorld& w) { full_after(w, "128.0.0.0/1"); },
         "recovery_journal_failed", ""},
    };
    // The arming happens before `session()` so that a fault is in place before anything reads the
    // world.
    for (const auto& row : table) {
        SCOPED_TRACE(row.name);
        FakeWorld w;
        row.arm(w);
        auto s = w.session();
        auto config = FakeWorld::peer();
        if (row.private_name_server) config.dns = {"10.66.0.1", "1.1.1.1"};
        auto r = service::bring_up_session(w.platform, s, config);
        // The file-size limit is lifted before any assertion. A failed ASSERT leaves the test at
        // once and would otherwise leave the limit in place.
        unfill_journal();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code.spelling(), row.code);
        // An empty message has '\0' as its first character, so the comparison is skipped.
        if (*row.message) {
            EXPECT_EQ(r.error().message, row.message);
        }
        EXPECT_EQ(s.phase, ipc::TunnelPhase::disconnected);
        EXPECT_EQ(s.status.phase, ipc::TunnelPhase::disconnected);
        EXPECT_FALSE(s.status.connected);
        // On failure, the streamed counts show what the rollback left behind.
        EXPECT_TRUE(w.clean()) << w.routes.routes.size() << " routes, " << w.dns.servers.size() << " DNS";
        EXPECT_FALSE(w.journal_exists());
        EXPECT_EQ(s.tunnel.has_value(), row.tunnel_left_to_drop);
        EXPECT_TRUE(s.network.added_routes.empty());
    }
}

// A complete connect with the default peer (kill switch and LAN access on) ends waiting for the
// handshake, with one journal record per change.
TEST(ConnectSequence, full_success_journals_every_change_in_order) {
    FakeWorld w;
    auto s = w.session();
    ASSERT_TRUE(service::bring_up_session(w.platform, s, FakeWorld::peer()));
    EXPECT_EQ(s.phase, ipc::TunnelPhase::waiting_handshake);
    EXPECT_EQ(s.status.phase, ipc::TunnelPhase::waiting_handshake);
    EXPECT_EQ(journal_kinds(w.journal()), full_journal);
    // `steps` comes from the after_step hook, one entry per journal record. "lan_routes" appears
    // three times for the three private prefixes and "tunnel_routes" twice for the two /1 halves.
    EXPECT_EQ(w.steps, (std::vector<std::string>{"tunnel_started", "endpoint_route", "lan_routes",
                                                 "lan_routes", "lan_routes", "wfp_installed", "tunnel_routes",
                                                 "tunnel_routes", "dns_set"}));
    // Only the host part of "vpn.example.test:51820" is resolved, and only once.
    EXPECT_EQ(w.resolved_hosts, std::vector<std::string>{"vpn.example.test"});
    // The tunnel gets the resolved literal, never the host name.
    EXPECT_EQ(w.tunnel_texts, std::vector<std::string>{"203.0.113.7:51820 keepalive 25"});
    EXPECT_EQ(w.tunnel_addresses, std::vector<std::string>{"10.66.0.2"});
    EXPECT_EQ(s.network.tunnel_luid, w.tunnel_luid);
    EXPECT_EQ(s.network.expected_mtu, 1280u);
    // These are the peer's two name servers, joined with a comma in their given order.
    EXPECT_EQ(s.network.expected_dns, "9.9.9.9,1.1.1.1");
    EXPECT_EQ(s.installed_mode.kill_switch, true);
    EXPECT_EQ(s.installed_mode.allow_lan, true);
    // Six routes: the bypass /32, the three LAN routes and the two tunnel halves.
    EXPECT_EQ(w.routes.routes.size(), 6u);
}

// With LAN access, 10/8 leaves through the physical gateway, where DNS is blocked: a tunnel name
// server inside it needs its own route into the tunnel.
TEST(ConnectSequence, lan_access_keeps_a_private_tunnel_name_server_in_the_tunnel) {
    // The same private name server is used both ways. Without LAN access, 10/8 is not sent outside
    // the tunnel, so no extra route is expected.
    for (const bool allow_lan : {true, false}) {
        SCOPED_TRACE(allow_lan ? "LAN access" : "no LAN access");
        FakeWorld w;
        auto s = w.session();
        auto config = FakeWorld::peer(true, allow_lan);
        config.dns = {"10.66.0.1", "1.1.1.1"};
        ASSERT_TRUE(service::bring_up_session(w.platform, s, config));
        const auto kinds = journal_kinds(w.journal());
        const bool routed = std::find(kinds.begin(), kinds.end(), "10.66.0.1/32") != kinds.end();
        EXPECT_EQ(routed, allow_lan);
        if (allow_lan) {
            // `end()[-2]` is the next-to-last record; the last one is dns_set.
            EXPECT_EQ(kinds.end()[-2], "10.66.0.1/32") << "after the tunnel routes, before dns_set";
            // `added_routes` is keyed by the prefix text. The route must use the tunnel interface,
            // not the physical one.
            EXPECT_EQ(s.network.added_routes.at("10.66.0.1/32").interface_luid, w.tunnel_luid);
        }
        ASSERT_TRUE(service::teardown_session(w.platform, s));
        EXPECT_TRUE(w.clean());
    }
}

// A connect's cost must not grow with the list: the resolver reads three servers, so the routes,
// the journal and the interface's servers stop at three too.
TEST(ConnectSequence, a_long_name_server_list_is_cut_to_what_the_resolver_reads) {
    FakeWorld w;
    auto s = w.session();
    auto config = FakeWorld::peer(true, true);
    config.dns.clear();
    for (int i = 0; i < 20000; ++i)
        config.dns.push_back("10.77." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1));
    ASSERT_TRUE(service::bring_up_session(w.platform, s, config));
    const auto kinds = journal_kinds(w.journal());
    EXPECT_EQ(std::count_if(kinds.begin(), kinds.end(),
                            [](const std::string& k) { return k.rfind("10.77.", 0) == 0; }),
              3);
    EXPECT_EQ(s.network.expected_dns, "10.77.0.1,10.77.0.2,10.77.0.3");
    ASSERT_TRUE(service::teardown_session(w.platform, s));
    EXPECT_TRUE(w.clean());
}

// With neither kill switch nor LAN access, the journal still holds wfp_installed, but no private
// prefix appears.
TEST(ConnectSequence, without_lan_access_six_records_and_no_lan_route) {
    FakeWorld w;
    auto s = w.session();
    ASSERT_TRUE(service::bring_up_session(w.platform, s, FakeWorld::peer(false, false)));
    EXPECT_EQ(journal_kinds(w.journal()),
              (std::vector<std::string>{"tunnel_started", "203.0.113.7/32", "wfp_installed", "0.0.0.0/1",
                                        "128.0.0.0/1", "dns_set"}));
    EXPECT_EQ(s.installed_mode.kill_switch, false);
}

// A LAN route that already exists is not journaled. Another program's stays after the teardown;
// one of ours that a crash left (it carries our tag) is no route "that existed before" and goes.
TEST(ConnectSequence, existing_lan_route_is_not_journaled_and_stays_unless_it_is_ours) {
    for (const bool ours : {false, true}) {
        SCOPED_TRACE(ours ? "our leftover" : "another program's");
        FakeWorld w;
        const rt::RouteRow existing = physical_route(w, make_ipv4(192, 168, 0, 0), 16);
        // `routes.add` marks the row the way the service's own routes are marked, while a row
        // pushed straight into the table carries no mark.
        if (ours) {
            ASSERT_TRUE(w.routes.add(existing));
        } else {
            w.routes.routes.push_back(existing);
        }
        auto s = w.session();
        ASSERT_TRUE(service::bring_up_session(w.platform, s, FakeWorld::peer()));
        auto kinds = journal_kinds(w.journal());
        // In both cases the route already existed when the connect ran, so it gets no record.
        EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "192.168.0.0/16"), 0);
        ASSERT_TRUE(service::teardown_session(w.platform, s));
        if (ours) {
            EXPECT_TRUE(w.clean());
        } else {
            ASSERT_EQ(w.routes.routes.size(), 1u);
            EXPECT_EQ(w.routes.routes[0], existing);
        }
    }
}

// A /32 to the endpoint already exists with metric 7, while the connect reads back expecting
// metric 1. The connect fails, and because the route was never its own, the rollback leaves it in
// place.
TEST(ConnectSequence, bypass_route_with_other_metric_fails_and_stays_untouched) {
    FakeWorld w;
    rt::RouteRow existing = physical_route(w, w.endpoint_ip, 32);
    existing.metric = 7;
    w.routes.routes.push_back(existing);
    auto s = w.session();
    auto r = service::bring_up_session(w.platform, s, FakeWorld::peer());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code.spelling(), "route_readback_mismatch");
    ASSERT_EQ(w.routes.routes.size(), 1u);
    EXPECT_EQ(w.routes.routes[0], existing);
    EXPECT_FALSE(w.journal_exists());
}

// An MTU of 100 fails validation before the journal is touched. A record left by an earlier run
// must still be there byte for byte.
TEST(ConnectSequence, invalid_settings_touch_no_journal) {
    FakeWorld w;
    std::filesystem::create_directories(std::filesystem::path(w.folder.path) / "Larkspire");
    const std::string left = "{\"kind\":\"tunnel_started\",\"interface_luid\":1}\n";
    std::ofstream(w.journal()) << left;
    auto s = w.session();
    auto bad = FakeWorld::peer();
    bad.mtu = 100;
    auto r = service::bring_up_session(w.platform, s, bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(s.phase, ipc::TunnelPhase::disconnected);
    std::ifstream in(w.journal());
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), left);
}

// The old journal's DNS record is undone through the interface it names (the new session has no
// tunnel yet), so what the earlier run left goes and the connect reports its own cause.
TEST(ConnectSequence, failure_before_reset_undoes_what_an_earlier_rollback_left) {
    FakeWorld w;
    {
        auto first = w.session();
        ASSERT_TRUE(service::bring_up_session(w.platform, first, FakeWorld::peer()));
        // Failing the first route removal, the DNS reset and the clearing of vanished interfaces
        // makes the teardown fail and keep the journal. The session ends in recovery_required with
        // DNS servers still set.
        w.routes.faults.fail(rt::Call::remove, access_denied, 1);
        w.dns.faults.fail(dn::Call::set_name_servers, access_denied);
        w.dns.faults.fail(dn::Call::clear_vanished_interfaces, access_denied);
        ASSERT_FALSE(service::teardown_session(w.platform, first));
        EXPECT_EQ(first.phase, ipc::TunnelPhase::recovery_required);
    }
    ASSERT_TRUE(w.journal_exists());
    ASSERT_FALSE(w.dns.servers.empty());
    // The new connect fails at resolving. It must still replay the old journal first and clear
    // what it names, yet report its own cause.
    w.resolver_error = "Temporary failure in name resolution";
    auto s = w.session();
    auto r = service::bring_up_session(w.platform, s, FakeWorld::peer());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code.spelling(), "endpoint_resolve_failed") << r.error().message;
    EXPECT_EQ(s.phase, ipc::TunnelPhase::disconnected);
    EXPECT_TRUE(w.clean());
    EXPECT_FALSE(w.journal_exists());
}

TEST(ConnectSequence, tunnel_text_has_only_the_four_keys) {
    FakeWorld w;
    auto s = w.session();
    auto cfg = FakeWorld::peer();
    cfg.endpoint = "203.0.113.7:51820";
    // The private key comes from the fixed bytes in `session()`, and the public key is
    // `server_key` from the default peer.
    const std::string text = service::tunnel_config_text(s.private_key, cfg);
    EXPECT_EQ(text,
              "private_key=AQBPDPPGJosQGbeWIF8RUIWUAkTEOslSROadLV6rVfP=\n"
              "public_key=" +
                  server_key +
                  "\n"
                  "endpoint=203.0.113.7:51820\n"
                  "persistent_keepalive_interval=25\n");
}

TEST(ConnectSequence, tunnel_address_is_the_part_before_the_prefix) {
    EXPECT_EQ(*service::tunnel_address("10.66.0.2/32"), "10.66.0.2");
    EXPECT_EQ(*service::tunnel_address("10.66.0.2"), "10.66.0.2");
    // An IPv6 tunnel address is refused instead of being cut at the slash.
    EXPECT_EQ(service::tunnel_address("fd00::2/128").error().code.spelling(), "invalid_tunnel_ip");
}

}  // namespace
}  // namespace connect_test
