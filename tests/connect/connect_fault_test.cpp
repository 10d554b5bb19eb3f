// The connect sequence, the handshake wait, the teardown and the recovery on a machine of fakes:
// every platform call made to fail in turn, each failure with its exact code, everything done
// before it undone, and the journal removed only when every record was undone.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <fstream>

#include "connect/fake_world.h"
#include "service/journal/journal.h"

namespace connect_test {
namespace {

namespace fw = platform::firewall;
namespace nc = platform::netcfg;
namespace rt = platform::route;
namespace dn = platform::dns;

// The fakes are armed with these codes, and the expected messages show them back as "Win32 error
// 5", "Win32 error 1168" and "WFP error 0x80070005", so a row's armed code and its expected
// message must agree.
constexpr uint32_t access_denied = 5;
constexpr uint32_t not_found = 1168;
constexpr uint32_t wfp_denied = 0x80070005;

// Reduces the journal to one label per record so a whole journal compares as a single vector:
// route records show their prefix, the other kinds a fixed name. A journal that read_journal
// cannot parse gives the lone label "unreadable", which never equals a real journal, so a test
// expecting full_journal fails on it instead of dereferencing nothing.
std::vector<std::string> journal_kinds(const std::string& path) {
    std::vector<std::string> kinds;
    auto records = journal::read_journal(path);
    if (!records) return {"unreadable"};
    for (const auto& r : *records) {
        // std::visit calls the generic lambda with the record's active alternative; each if
        // constexpr branch is compiled only for its own type, so x.prefix is only touched for
        // RouteAdded, and an alternative not named here adds no label and shortens the vector.
        std::visit(
            [&](const auto& x) {
                using T = std::decay_t<decltype(x)>;
                if constexpr (std::is_same_v<T, journal::TunnelStarted>) kinds.push_back("tunnel_started");
                if constexpr (std::is_same_v<T, journal::RouteAdded>) kinds.push_back(x.prefix);
                if constexpr (std::is_same_v<T, journal::DnsSet>) kinds.push_back("dns_set");
                if constexpr (std::is_same_v<T, journal::WfpInstalled>) kinds.push_back("wfp_installed");
            },
            r);
    }
    return kinds;
}

// The records of a connect with peer()'s defaults (kill switch and LAN access on), in write order:
// tunnel, the /32 bypass route to the endpoint, the three LAN routes, the firewall, the two
// half-default tunnel routes, then DNS. Teardown and recovery tests compare against it to show
// that a failed undo kept the journal whole.
const std::vector<std::string> full_journal = {"tunnel_started", "203.0.113.7/32", "10.0.0.0/8",
                                               "172.16.0.0/12",  "192.168.0.0/16", "wfp_installed",
                                               "0.0.0.0/1",      "128.0.0.0/1",    "dns_set"};

// --- the connect sequence

struct ConnectFault {
    // Shown through SCOPED_TRACE so a failing row can be told apart from the others in the loop.
    const char* name;
    // Called on a fresh FakeWorld before the session exists, so the fault counts start with the
    // connect's own calls.
    std::function<void(FakeWorld&)> arm;
    const char* code;
    const char* message;               // empty: the system's own text, not compared
    bool tunnel_left_to_drop = false;  // the rollback found no record of it; dropping the session stops it
    bool private_name_server = false;  // the tunnel's DNS holds 10.66.0.1, which LAN access routes inside
};

// From the next write on, the journal is full: writes past the size limit fail (EFBIG), reads work.
void fill_journal(const std::string& path) {
    // With SIGXFSZ ignored, a write past RLIMIT_FSIZE returns EFBIG instead of the signal's
    // default action ending the whole test process.
    std::signal(SIGXFSZ, SIG_IGN);
    // The soft limit becomes the journal's present size, so the next append fails while reads and
    // the file's bytes stay as they are; the hard limit stays infinite so unfill_journal can raise
    // the soft limit again without privileges.
    const rlimit limit{static_cast<rlim_t>(std::filesystem::file_size(path)), RLIM_INFINITY};
    setrlimit(RLIMIT_FSIZE, &limit);
}
// The journal is full once it holds the record of PREFIX.
void full_after(FakeWorld& w, std::string prefix) {
    w.platform.after_step = [&w, prefix](std::string_view step) {
        w.steps.emplace_back(step);
        if (journal_kinds(w.journal()).back() == prefix) fill_journal(w.journal());
    };
}
// The size limit holds for the whole process, so each row lifts it right after bring_up_session
// and before any ASSERT, which would return early and leave later rows and tests unable to grow
// any file.
void unfill_journal() {
    const rlimit limit{RLIM_INFINITY, RLIM_INFINITY};
    setrlimit(RLIMIT_FSIZE, &limit);
}

TEST(ConnectSequence, every_failing_call_gives_its_code_and_leaves_nothing) {
    // Rows follow the connect's order. Counted faults hit the nth call of that kind: adds run
    // bypass (1), 10/8 (2), 172.16/12 (3), 192.168/16 (4), 0/1 (5), 128/1 (6), and a 7th add or
    // get only happens for the private name-server route, which is why those rows set
    // private_name_server.
    const std::vector<ConnectFault> table = {
        {"resolver", [](FakeWorld& w) { w.resolver_error = "Name or service not known"; },
         "endpoint_resolve_failed", "Name or service not known"},
        {"best route", [](FakeWorld& w) { w.routes.faults.fail(rt::Call::best_route, 1231); },
         "best_route_failed", "Win32 error 1231"},
        {"journal reset",
         [](FakeWorld& w) {
             // A plain file at the path of the journal's folder makes the journal reset fail
             // before the tunnel starts, so the row expects a clean machine and no tunnel.
             std::ofstream(std::filesystem::path(w.folder.path) / "Larkspire")
                 << "a file where the folder goes";
         },
         "recovery_journal_failed", ""},
        {"tunnel start", [](FakeWorld& w) { w.tunnel_start_error = "Failed to create adapter"; },
         "wintun_start_failed", "Failed to create adapter"},
        {"journal append",
         [](FakeWorld& w) {
             // Removing the journal folder while the tunnel starts makes the first append after
             // the start fail; the tunnel is then running with no record of it, so the rollback
             // cannot stop it and the row expects it still held by the session.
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
    // Each row checks the same end state: the given code, a disconnected session, nothing on the
    // machine, no journal and an empty route map.
    for (const auto& row : table) {
        SCOPED_TRACE(row.name);
        // A fresh world per row: faults are one-shot and counted, and the routes, folder and
        // journal of one row must not reach the next.
        FakeWorld w;
        row.arm(w);
        auto s = w.session();
        auto config = FakeWorld::peer();
        if (row.private_name_server) config.dns = {"10.66.0.1", "1.1.1.1"};
        auto r = service::bring_up_session(w.platform, s, config);
        unfill_journal();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code, row.code);
        if (*row.message) {
            EXPECT_EQ(r.error().message, row.message);
        }
        EXPECT_EQ(s.phase, ipc::TunnelPhase::disconnected);
        EXPECT_EQ(s.status.phase, ipc::TunnelPhase::disconnected);
        EXPECT_FALSE(s.status.connected);
        EXPECT_TRUE(w.clean()) << w.routes.routes.size() << " routes, " << w.dns.servers.size() << " DNS";
        EXPECT_FALSE(w.journal_exists());
        // True only for the journal append row: a tunnel that was never recorded is left for the
        // caller to drop with the session.
        EXPECT_EQ(s.tunnel.has_value(), row.tunnel_left_to_drop);
        EXPECT_TRUE(s.network.added_routes.empty());
    }
}

TEST(ConnectSequence, full_success_journals_every_change_in_order) {
    FakeWorld w;
    auto s = w.session();
    ASSERT_TRUE(service::bring_up_session(w.platform, s, FakeWorld::peer()));
    EXPECT_EQ(s.phase, ipc::TunnelPhase::waiting_handshake);
    EXPECT_EQ(s.status.phase, ipc::TunnelPhase::waiting_handshake);
    EXPECT_EQ(journal_kinds(w.journal()), full_journal);
    // after_step runs once per change and is the hook full_after replaces; the three lan_routes
    // steps are the three LAN routes and the two tunnel_routes steps the half-default routes,
    // matching full_journal record for record.
    EXPECT_EQ(w.steps, (std::vector<std::string>{"tunnel_started", "endpoint_route", "lan_routes",
                                                 "lan_routes", "lan_routes", "wfp_installed", "tunnel_routes",
                                                 "tunnel_routes", "dns_set"}));
    // The endpoint's host is resolved exactly once per connect.
    EXPECT_EQ(w.resolved_hosts, std::vector<std::string>{"vpn.example.test"});
    // The tunnel gets the resolved literal, never the host name.
    EXPECT_EQ(w.tunnel_texts, std::vector<std::string>{"203.0.113.7:51820 keepalive 25"});
    EXPECT_EQ(w.tunnel_addresses, std::vector<std::string>{"10.66.0.2"});
    EXPECT_EQ(s.network.tunnel_luid, w.tunnel_luid);
    // MTU, DNS text and mode are kept in the session so the handshake wait can compare the
    // interface against them ("MTU moved", "DNS moved") and the teardown can clear them.
    EXPECT_EQ(s.network.expected_mtu, 1280u);
    // The servers are joined with commas in the order given.
    EXPECT_EQ(s.network.expected_dns, "9.9.9.9,1.1.1.1");
    EXPECT_EQ(s.installed_mode.kill_switch, true);
    EXPECT_EQ(s.installed_mode.allow_lan, true);
    // Six routes: bypass, three LAN routes and the two half-default routes.
    EXPECT_EQ(w.routes.routes.size(), 6u);
}

// With LAN access, 10/8 leaves through the physical gateway, where DNS is blocked: a tunnel name
// server inside it needs its own route into the tunnel.
TEST(ConnectSequence, lan_access_keeps_a_private_tunnel_name_server_in_the_tunnel) {
    // The name-server route must appear with LAN access and be absent without it, and in both
    // cases the teardown must leave nothing.
    for (const bool allow_lan : {true, false}) {
        SCOPED_TRACE(allow_lan ? "LAN access" : "no LAN access");
        FakeWorld w;
        auto s = w.session();
        auto config = FakeWorld::peer(true, allow_lan);
        config.dns = {"10.66.0.1", "1.1.1.1"};
        ASSERT_TRUE(service::bring_up_session(w.platform, s, config));
        const auto kinds = journal_kinds(w.journal());
        // The extra route is found by its journal record, which carries the /32 prefix.
        const bool routed = std::find(kinds.begin(), kinds.end(), "10.66.0.1/32") != kinds.end();
        EXPECT_EQ(routed, allow_lan);
        if (allow_lan) {
            // end()[-2] is the record just before the last one, dns_set.
            EXPECT_EQ(kinds.end()[-2], "10.66.0.1/32") << "after the tunnel routes, before dns_set";
            EXPECT_EQ(s.network.added_routes.at("10.66.0.1/32").interface_luid, w.tunnel_luid);
        }
        // The extra route is undone by the teardown like the others; w.clean() would fail if it
        // stayed.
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
    // Each kept server lies in 10/8 and, with LAN access, gets its own /32 record; counting the
    // labels that start with "10.77." gives exactly those routes, three and not 20000.
    EXPECT_EQ(std::count_if(kinds.begin(), kinds.end(),
                            [](const std::string& k) { return k.rfind("10.77.", 0) == 0; }),
              3);
    // The kept servers are the first three, in the order given.
    EXPECT_EQ(s.network.expected_dns, "10.77.0.1,10.77.0.2,10.77.0.3");
    ASSERT_TRUE(service::teardown_session(w.platform, s));
    EXPECT_TRUE(w.clean());
}

// With kill switch and LAN access off, no LAN route is added, yet the firewall record still
// appears, so filters are installed even without the kill switch.
TEST(ConnectSequence, without_lan_access_six_records_and_no_lan_route) {
    FakeWorld w;
    auto s = w.session();
    ASSERT_TRUE(service::bring_up_session(w.platform, s, FakeWorld::peer(false, false)));
    EXPECT_EQ(journal_kinds(w.journal()),
              (std::vector<std::string>{"tunnel_started", "203.0.113.7/32", "wfp_installed", "0.0.0.0/1",
                                        "128.0.0.0/1", "dns_set"}));
    EXPECT_EQ(s.installed_mode.kill_switch, false);
}

// A route through the physical gateway with metric 1.
rt::RouteRow physical_route(const FakeWorld& w, platform::Ipv4 destination, uint8_t prefix_length) {
    // Built the same way for planting a route and for checking afterwards that this exact row is
    // still there, metric included.
    rt::RouteRow row;
    row.interface_luid = w.physical_luid;
    row.destination = destination;
    row.prefix_length = prefix_length;
    row.next_hop = w.gateway;
    row.metric = 1;
    return row;
}

// A LAN route that already exists is not journaled. Another program's stays after the teardown;
// one of ours that a crash left (it carries our tag) is no route "that existed before" and goes.
TEST(ConnectSequence, existing_lan_route_is_not_journaled_and_stays_unless_it_is_ours) {
    for (const bool ours : {false, true}) {
        SCOPED_TRACE(ours ? "our leftover" : "another program's");
        FakeWorld w;
        const rt::RouteRow existing = physical_route(w, make_ipv4(192, 168, 0, 0), 16);
        if (ours) {
            // Going through w.routes.add gives the row the tag the connect's own adds get; pushing
            // it straight into the list leaves it untagged, as another program's route.
            ASSERT_TRUE(w.routes.add(existing));
        } else {
            w.routes.routes.push_back(existing);
        }
        auto s = w.session();
        ASSERT_TRUE(service::bring_up_session(w.platform, s, FakeWorld::peer()));
        auto kinds = journal_kinds(w.journal());
        // The connect finds the route present and writes no record for it, in both cases.
        EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "192.168.0.0/16"), 0);
        ASSERT_TRUE(service::teardown_session(w.platform, s));
        // Our leftover goes although it was never journaled; another program's route is the one
        // row left, unchanged.
        if (ours) {
            EXPECT_TRUE(w.clean());
        } else {
            ASSERT_EQ(w.routes.routes.size(), 1u);
            EXPECT_EQ(w.routes.routes[0], existing);
        }
    }
}

TEST(ConnectSequence, bypass_route_with_other_metric_fails_and_stays_untouched) {
    FakeWorld w;
    // An endpoint /32 through the gateway already exists but with metric 7 where the connect wants
    // 1, so the read-back does not match; the connect fails, leaves that row as it was and its
    // rollback removes the journal.
    rt::RouteRow existing = physical_route(w, w.endpoint_ip, 32);
    existing.metric = 7;
    w.routes.routes.push_back(existing);
    auto s = w.session();
    auto r = service::bring_up_session(w.platform, s, FakeWorld::peer());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "route_readback_mismatch");
    ASSERT_EQ(w.routes.routes.size(), 1u);
    EXPECT_EQ(w.routes.routes[0], existing);
    EXPECT_FALSE(w.journal_exists());
}

TEST(ConnectSequence, invalid_settings_touch_no_journal) {
    // A journal line left from an earlier run; resetting it would lose a change still to undo, so
    // a refused setting must leave it byte for byte.
    FakeWorld w;
    std::filesystem::create_directories(std::filesystem::path(w.folder.path) / "Larkspire");
    const std::string left = "{\"kind\":\"tunnel_started\",\"interface_luid\":1}\n";
    std::ofstream(w.journal()) << left;
    auto s = w.session();
    auto bad = FakeWorld::peer();
    // MTU 100 is refused as invalid before the journal is touched and before the phase leaves
    // disconnected.
    bad.mtu = 100;
    auto r = service::bring_up_session(w.platform, s, bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(s.phase, ipc::TunnelPhase::disconnected);
    std::ifstream in(w.journal());
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), left);
}

TEST(ConnectSequence, failure_before_reset_undoes_what_an_earlier_rollback_left) {
    // The first session's teardown fails on its first route removal, which leaves
    // recovery_required and the full journal on disk.
    FakeWorld w;
    {
        auto first = w.session();
        ASSERT_TRUE(service::bring_up_session(w.platform, first, FakeWorld::peer()));
        w.routes.faults.fail(rt::Call::remove, access_denied, 1);
        ASSERT_FALSE(service::teardown_session(w.platform, first));
        EXPECT_EQ(first.phase, ipc::TunnelPhase::recovery_required);
    }
    ASSERT_TRUE(w.journal_exists());
    // The second connect then fails at the resolver, which the connect reaches only after it has
    // replayed the old journal.
    w.resolver_error = "Temporary failure in name resolution";
    auto s = w.session();
    auto r = service::bring_up_session(w.platform, s, FakeWorld::peer());
    ASSERT_FALSE(r);
    // The new session has no tunnel LUID: the old DNS record cannot be undone through it.
    EXPECT_EQ(r.error().code, "tunnel_luid_missing");
    EXPECT_EQ(s.phase, ipc::TunnelPhase::recovery_required);
    // The replay still removes every route; the DNS record stays undone, so the whole journal is
    // kept and the session needs recovery.
    EXPECT_TRUE(w.routes.routes.empty());
    EXPECT_EQ(journal_kinds(w.journal()), full_journal);
}

// The text holds exactly these four lines; the endpoint here is already an address:port literal,
// which bring_up_session passes after resolving the host.
TEST(ConnectSequence, tunnel_text_has_only_the_four_keys) {
    FakeWorld w;
    auto s = w.session();
    auto cfg = FakeWorld::peer();
    cfg.endpoint = "203.0.113.7:51820";
    const std::string text = service::tunnel_config_text(s.private_key, cfg);
    EXPECT_EQ(text,
              "private_key=AQBPDPPGJosQGbeWIF8RUIWUAkTEOslSROadLV6rVfP=\n"
              "public_key=" +
                  server_key +
                  "\n"
                  "endpoint=203.0.113.7:51820\n"
                  "persistent_keepalive_interval=25\n");
}

// The prefix length is cut off when there is one; an address that is not IPv4 is refused with
// invalid_tunnel_ip.
TEST(ConnectSequence, tunnel_address_is_the_part_before_the_prefix) {
    EXPECT_EQ(*service::tunnel_address("10.66.0.2/32"), "10.66.0.2");
    EXPECT_EQ(*service::tunnel_address("10.66.0.2"), "10.66.0.2");
    EXPECT_EQ(service::tunnel_address("fd00::2/128").error().code, "invalid_tunnel_ip");
}

// --- the handshake wait and the health check

struct HealthFault {
    const char* name;
    std::function<void(FakeWorld&)> arm;
    const char* code;
    const char* message;
};

TEST(HandshakeWait, every_failing_check_gives_its_code_and_the_rollback_leaves_nothing) {
    const std::vector<HealthFault> table = {
        {"route gone", [](FakeWorld& w) { w.routes.faults.fail(rt::Call::get, not_found, 1); },
         "route_verify_failed", "Win32 error 1168"},
        {"interface row", [](FakeWorld& w) { w.links.faults.fail(nc::Call::get_mtu, not_found); },
         "interface_verify_failed", "Win32 error 1168"},
        {"MTU moved", [](FakeWorld& w) { w.links.reported_mtu = 1500; }, "mtu_readback_mismatch",
         "mtu_readback_mismatch"},
        {"DNS read", [](FakeWorld& w) { w.dns.faults.fail(dn::Call::get_name_servers, access_denied); },
         "dns_read_failed", "Win32 error 5"},
        {"DNS moved", [](FakeWorld& w) { w.dns.reported = std::optional<std::string>("9.9.9.9"); },
         "dns_readback_mismatch", "dns_readback_mismatch"},
        {"firewall engine", [](FakeWorld& w) { w.firewall.faults.fail(fw::Call::open_engine, wfp_denied); },
         "wfp_engine_open_failed", "WFP error 0x80070005"},
        {"firewall provider",
         [](FakeWorld& w) { w.firewall.faults.fail(fw::Call::get_provider, 0x80320005); },
         "wfp_provider_verify_failed", "WFP error 0x80320005"},
        {"firewall filter", [](FakeWorld& w) { w.firewall.faults.fail(fw::Call::get_filter, 0x80320003, 3); },
         "wfp_filter_verify_failed", "WFP error 0x80320003"},
        {"DNS probe",
         [](FakeWorld& w) {
             w.dns_probe_answers.push_back(ipc::fail(ipc::service_error("dns_probe_failed", "Unknown host")));
         },
         "dns_probe_failed", "Unknown host"},
        {"HTTPS probe",
         [](FakeWorld& w) {
             w.https_probe_answers.push_back(
                 ipc::fail(ipc::service_error("https_probe_failed", "Connection timed out")));
         },
         "https_probe_failed", "Connection timed out"},
        {"HTTPS status",
         [](FakeWorld& w) {
             w.https_probe_answers.push_back(
                 ipc::fail(ipc::http_status_error("https_probe_status_failed", 503)));
         },
         "https_probe_status_failed", "HTTP status 503"},
        {"no handshake", [](FakeWorld& w) { w.handshake_after_sleeps = -1; }, "handshake_timeout",
         "WireGuard handshake did not complete before connection timeout"},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.name);
        FakeWorld w;
        // With 0 the handshake is present at the first check, so only the armed fault can make the
        // wait fail.
        w.handshake_after_sleeps = 0;
        auto s = w.session();
        // Faults count from here: the connect's own calls came before.
        std::function<void(FakeWorld&)> arm = row.arm;
        // Most faults are armed after the connect, so their counts start at the wait: get 1 is the
        // first route read of the health check, not of the connect. The no-handshake row is armed
        // before, since its setting counts no calls.
        if (std::string(row.name) != "no handshake") {
            ASSERT_TRUE(service::bring_up_session(w.platform, s, FakeWorld::peer()));
            arm(w);
        } else {
            arm(w);
            ASSERT_TRUE(service::bring_up_session(w.platform, s, FakeWorld::peer()));
        }
        auto r = service::wait_for_handshake(w.platform, s);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code, row.code);
        EXPECT_EQ(r.error().message, row.message);
        // A failed check leaves the phase at waiting_handshake; rolling back is left to the
        // caller, done next.
        EXPECT_EQ(s.phase, ipc::TunnelPhase::waiting_handshake);
        // What the dispatcher does next (the planned faults were one-shot and are spent).
        ASSERT_TRUE(service::teardown_session(w.platform, s));
        EXPECT_EQ(s.phase, ipc::TunnelPhase::disconnected);
        EXPECT_TRUE(w.clean());
        EXPECT_FALSE(w.journal_exists());
        EXPECT_FALSE(s.tunnel);
    }
}

TEST(HandshakeWait, a_check_fails_at_once_without_retry) {
    FakeWorld w;
    auto s = w.session();
    ASSERT_TRUE(service::bring_up_session(w.platform, s, FakeWorld::peer()));
    // The queued answer is taken by the next HTTPS probe.
    w.https_probe_answers.push_back(ipc::fail(ipc::service_error("https_probe_failed", "refused")));
    ASSERT_FALSE(service::wait_for_handshake(w.platform, s));
    // A failed probe ends the wait at once: no pause is taken and the probe is not repeated.
    EXPECT_EQ(w.sleeps, 0);
    EXPECT_EQ(w.https_probes, 1);
}

TEST(HandshakeWait, healthy_after_a_handshake_five_seconds_in) {
    FakeWorld w;
    // 20 sleeps before the handshake appears; at 250 ms a pause that is 5 s, which gives
    // last_handshake_sec = base + 5.
    w.handshake_after_sleeps = 20;
    auto s = w.session();
    ASSERT_TRUE(service::bring_up_session(w.platform, s, FakeWorld::peer()));
    ASSERT_TRUE(service::wait_for_handshake(w.platform, s));
    EXPECT_EQ(w.sleeps, 20);
    // Each probe runs once, and only after the handshake.
    EXPECT_EQ(w.dns_probes, 1);
    EXPECT_EQ(w.https_probes, 1);
    EXPECT_EQ(s.phase, ipc::TunnelPhase::healthy);
    EXPECT_TRUE(s.status.connected);
    EXPECT_EQ(s.status.phase, ipc::TunnelPhase::healthy);
    EXPECT_EQ(s.status.stats.last_handshake_sec, w.unix_base + 5);
}

// A pause ends as soon as the tunnel reports its handshake, not after the full 250 ms.
TEST(HandshakeWait, a_reported_handshake_ends_the_pause_early) {
    FakeWorld w;
    w.handshake_after_sleeps = -1;
    std::vector<uint64_t> seen;
    // Replaces the clock's pause: records the handshake time seen at each pause and moves the fake
    // clock forward itself.
    w.platform.clock.pause_for_handshake = [&](std::chrono::milliseconds pause, lkwg::TunnelCounters& c,
                                               uint64_t last) {
        EXPECT_EQ(pause, service::health_check_pause);
        seen.push_back(last);
        // The handshake comes 10 ms into the second pause, which then ends.
        w.steady_now += seen.size() == 2 ? std::chrono::milliseconds(10) : pause;
        if (seen.size() == 2) lkwg::publish_last_handshake(c, w.unix_now());
    };
    auto s = w.session();
    ASSERT_TRUE(service::bring_up_session(w.platform, s, FakeWorld::peer()));
    ASSERT_TRUE(service::wait_for_handshake(w.platform, s));
    // Both pauses saw no handshake yet (0); the wait ends after the second pause without a third.
    EXPECT_EQ(seen, (std::vector<uint64_t>{0, 0}));
    EXPECT_EQ(w.sleeps, 0);  // no plain sleep beside the pauses
    EXPECT_EQ(s.phase, ipc::TunnelPhase::healthy);
    EXPECT_EQ(w.https_probes, 1);
}

TEST(HandshakeWait, gives_up_at_the_first_stale_check_past_thirty_seconds) {
    FakeWorld w;
    w.handshake_after_sleeps = -1;
    auto s = w.session();
    ASSERT_TRUE(service::bring_up_session(w.platform, s, FakeWorld::peer()));
    // Traffic without a handshake still counts as stale; the stored counters show it.
    w.counters->rx_bytes = 7;
    auto r = service::wait_for_handshake(w.platform, s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "handshake_timeout");
    // 120 pauses of 250 ms: the check at 30 s is the last.
    EXPECT_EQ(w.sleeps, 120);
    // No probe runs while the handshake is stale.
    EXPECT_EQ(w.dns_probes, 0);
    // Each stale result stores the counters.
    EXPECT_EQ(s.status.stats.rx_bytes, 7u);
}

// Fresh means at most 180 s old, both ends counted: 1000 at 1180 is fresh, at 1181 stale. A time
// of 0 is no handshake, and a time after now is stale.
TEST(HealthCheck, freshness_edges) {
    struct Row {
        uint64_t last, now;
        bool fresh;
    };
    for (const Row& r : std::vector<Row>{{1000, 1180, true},
                                         {1000, 1181, false},
                                         {1000, 1000, true},
                                         {1001, 1000, false},
                                         {0, 100, false},
                                         {5, 0, false}}) {
        EXPECT_EQ(service::handshake_fresh(r.last, r.now), r.fresh) << r.last << " at " << r.now;
    }
}

TEST(HealthCheck, wrong_state_and_missing_tunnel) {
    FakeWorld w;
    auto s = w.session();
    // A session not waiting for a handshake is refused before any check runs.
    auto r = service::health_check(w.platform, s, w.unix_now());
    EXPECT_EQ(r.error(), ipc::service_error("health_check_wrong_state",
                                            "Health check is only valid while waiting for handshake"));
    ASSERT_TRUE(service::bring_up_session(w.platform, s, FakeWorld::peer()));
    // Moving the handle out and resetting leaves the session waiting for a handshake but with no
    // tunnel.
    auto handle = std::move(s.tunnel);
    s.tunnel.reset();
    EXPECT_EQ(service::health_check(w.platform, s, w.unix_now()).error().code, "tunnel_missing");
}

TEST(HealthCheck, a_handshake_in_the_future_is_stale_until_the_time_out) {
    FakeWorld w;
    w.handshake_after_sleeps = -1;
    auto s = w.session();
    ASSERT_TRUE(service::bring_up_session(w.platform, s, FakeWorld::peer()));
    // One hour after the fake clock: by freshness_edges a time after now is stale, so the wait
    // runs out to handshake_timeout.
    w.counters->last_handshake_sec = w.unix_base + 3600;
    EXPECT_EQ(service::wait_for_handshake(w.platform, s).error().code, "handshake_timeout");
}

// --- teardown

struct TeardownFault {
    const char* name;
    std::function<void(FakeWorld&)> arm;
    const char* code;
    const char* message;
    // How many routes the first, failing teardown leaves on the machine.
    size_t routes_left;
};

// A route whose removal fails again when the teardown, after the journal, removes every route of
// ours that is left (the 7th and 8th removals).
void removal_keeps_failing(FakeWorld& w, int nth, int again) {
    // Removals 1 to 6 follow the journal newest first (128/1 to bypass); 7 and 8 are the sweep.
    // Failing nth and again leaves that route; failing only nth lets the sweep remove it.
    w.routes.faults.fail(rt::Call::remove, access_denied, nth);
    w.routes.faults.fail(rt::Call::remove, access_denied, again);
}

TEST(Teardown, an_undo_that_fails_keeps_the_whole_journal_and_undoes_the_rest) {
    // Two failures: removal 6 fails with 87 and removal 2 with 5, then the sweep's removals 7 and
    // 8 fail with 5, so two routes stay and the newest failure, error 5, is the one reported.
    const std::vector<TeardownFault> table = {
        {"128/1 removal", [](FakeWorld& w) { removal_keeps_failing(w, 1, 7); }, "route_delete_failed",
         "Win32 error 5", 1},
        {"bypass removal", [](FakeWorld& w) { removal_keeps_failing(w, 6, 7); }, "route_delete_failed",
         "Win32 error 5", 1},
        {"128/1 removal that works the second time",
         [](FakeWorld& w) { w.routes.faults.fail(rt::Call::remove, access_denied, 1); },
         "route_delete_failed", "Win32 error 5", 0},
        {"DNS clear", [](FakeWorld& w) { w.dns.faults.fail(dn::Call::set_name_servers, access_denied); },
         "dns_clear_failed", "Win32 error 5", 0},
        {"firewall engine", [](FakeWorld& w) { w.firewall.faults.fail(fw::Call::open_engine, wfp_denied); },
         "wfp_engine_open_failed", "WFP error 0x80070005", 0},
        {"two failures: the newer is reported",
         [](FakeWorld& w) {
             w.routes.faults.fail(rt::Call::remove, 87, 6);
             w.routes.faults.fail(rt::Call::remove, access_denied, 2);
             removal_keeps_failing(w, 7, 8);
         },
         "route_delete_failed", "Win32 error 5", 2},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.name);
        FakeWorld w;
        auto s = w.session();
        ASSERT_TRUE(service::bring_up_session(w.platform, s, FakeWorld::peer()));
        // The wait completes, so the teardown starts from a healthy session.
        ASSERT_TRUE(service::wait_for_handshake(w.platform, s));
        row.arm(w);
        auto r = service::teardown_session(w.platform, s);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code, row.code);
        EXPECT_EQ(r.error().message, row.message);
        EXPECT_EQ(s.phase, ipc::TunnelPhase::recovery_required);
        EXPECT_EQ(s.status.phase, ipc::TunnelPhase::recovery_required);
        // Most records were undone, yet the journal stays whole so a replay can finish the rest.
        EXPECT_EQ(journal_kinds(w.journal()), full_journal);
        EXPECT_EQ(w.routes.routes.size(), row.routes_left);
        // The tunnel is dropped even when the teardown fails.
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
    // Routes come off in the reverse of the journal's order: 128/1 first, the bypass route last.
    EXPECT_EQ(removed, (std::vector<std::string>{"128.0.0.0", "0.0.0.0", "192.168.0.0", "172.16.0.0",
                                                 "10.0.0.0", "203.0.113.7"}));
    const auto fw_calls = w.firewall.faults.calls();
    // The last DNS write sets no servers, and the firewall's provider is the last firewall object
    // deleted.
    EXPECT_EQ(w.dns.sets.back().second, std::nullopt);
    EXPECT_EQ(fw_calls.back(), fw::Call::delete_provider);
    EXPECT_FALSE(s.network.expected_dns);
    EXPECT_FALSE(s.installed_mode.kill_switch);
    EXPECT_TRUE(s.network.added_routes.empty());
}

TEST(Teardown, journal_with_a_bad_line_undoes_nothing_and_stays_rolling_back) {
    FakeWorld w;
    auto s = w.session();
    ASSERT_TRUE(service::bring_up_session(w.platform, s, FakeWorld::peer()));
    // A line that is no record makes the journal unreadable.
    std::ofstream(w.journal(), std::ios::app) << "not a record\n";
    auto r = service::teardown_session(w.platform, s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "recovery_journal_failed");
    // Nothing is undone: all six routes remain and the phase stays rolling_back rather than
    // recovery_required.
    EXPECT_EQ(s.phase, ipc::TunnelPhase::rolling_back);
    EXPECT_EQ(w.routes.routes.size(), 6u);
}

TEST(Teardown, no_journal_is_nothing_to_undo_and_a_new_session_is_refused) {
    FakeWorld w;
    auto fresh = w.session();
    auto r = service::teardown_session(w.platform, fresh);
    // A disconnected session cannot move to rolling_back; the message is the state machine's own
    // text.
    EXPECT_EQ(r.error().code, "illegal_transition");
    EXPECT_EQ(r.error().message, "Transisi Disconnected ke RollingBack tidak diizinkan");
    auto s = w.session();
    // A session already rolling back with no journal has nothing to undo and ends disconnected.
    s.phase = ipc::TunnelPhase::rolling_back;
    EXPECT_TRUE(service::teardown_session(w.platform, s));
    EXPECT_EQ(s.phase, ipc::TunnelPhase::disconnected);
}

TEST(Teardown, route_not_in_the_session_is_deleted_through_the_rebuilt_row) {
    FakeWorld w;
    auto s = w.session();
    ASSERT_TRUE(service::bring_up_session(w.platform, s, FakeWorld::peer()));
    // With the session's own route map empty, each route must be removed through the row rebuilt
    // from its journal record.
    s.network.added_routes.clear();
    ASSERT_TRUE(service::teardown_session(w.platform, s));
    EXPECT_TRUE(w.routes.routes.empty());
}

// --- recovery

// A connect that ended with the process: the machine keeps its changes, the journal lists them.
void crash_after_connect(FakeWorld& w) {
    // No teardown is called: the fakes keep every change and the journal lists them all.
    auto s = w.session();
    ASSERT_TRUE(service::bring_up_session(w.platform, s, FakeWorld::peer()));
    w.links.interfaces.erase(w.tunnel_luid);  // a TUN device ends with its process
}

struct RecoveryFault {
    const char* name;
    // The path of the adapter library handed to recover_from_journal; a row may replace it.
    std::function<void(FakeWorld&, std::string& library)> arm;
    const char* code;  // empty: success
    const char* message;
    bool undone;  // routes, DNS and filters are gone afterwards
};

TEST(Recovery, every_failing_call_gives_its_code_and_the_journal_stays_until_all_is_undone) {
    // A row whose code is empty takes the success branch, where undone is not read; for failing
    // rows undone says whether routes, DNS and filters are gone despite the error.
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
             w.adapter_library.fail_next(LKTUN_FAKE_OPEN, EBUSY);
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
        // The fake library's own path unless the row replaces it.
        std::string library = w.tun_library();
        row.arm(w, library);
        auto r = service::recover_from_journal(w.platform, w.journal(), library);
        // On every row, failing ones included, filters are gone and no adapter is left open.
        EXPECT_EQ(w.firewall.state.filters.size(), 0u);
        EXPECT_EQ(w.adapter_library.count(LKTUN_FAKE_OPEN_ADAPTERS), 0u);
        // Success: nothing is left and the journal is deleted.
        if (!*row.code) {
            ASSERT_TRUE(r) << r.error().code << ": " << r.error().message;
            EXPECT_TRUE(w.routes.routes.empty());
            EXPECT_FALSE(w.journal_exists());
            continue;
        }
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code, row.code);
        if (*row.message) {
            EXPECT_EQ(r.error().message, row.message);
        }
        // A failure keeps the journal whole so a later recovery can replay it.
        EXPECT_EQ(journal_kinds(w.journal()), full_journal);
        if (row.undone) {
            EXPECT_TRUE(w.clean());
        }
    }
}

TEST(Recovery, leftover_adapter_is_closed_by_name) {
    FakeWorld w;
    crash_after_connect(w);
    w.adapter_library.add_adapter("Larkspire");
    ASSERT_TRUE(service::recover_from_journal(w.platform, w.journal(), w.tun_library()));
    // The leftover adapter is found by name, opened once and closed once.
    EXPECT_EQ(w.adapter_library.count(LKTUN_FAKE_OPEN), 1u);
    EXPECT_EQ(w.adapter_library.count(LKTUN_FAKE_CLOSE), 1u);
    EXPECT_TRUE(w.clean());
}

TEST(Recovery, engine_failure_changes_nothing) {
    FakeWorld w;
    crash_after_connect(w);
    // Opening the firewall engine fails before any undo: filters, all six routes and the journal
    // stay.
    w.firewall.faults.fail(fw::Call::open_engine, wfp_denied);
    auto r = service::recover_from_journal(w.platform, w.journal(), w.tun_library());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "wfp_engine_open_failed");
    EXPECT_FALSE(w.firewall.state.filters.empty());
    EXPECT_EQ(w.routes.routes.size(), 6u);
    EXPECT_TRUE(w.journal_exists());
}

std::string file_text(const std::string& path) {
    // Read in binary so the appended tail compares byte for byte.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A journal that cannot be read keeps its answer and stays byte for byte, but what is ours goes:
// filters, tagged routes, the DNS servers of the vanished adapter. A route of another program stays.
TEST(Recovery, unreadable_journal_stays_and_what_is_ours_goes_all_the_same) {
    // Two tails: a complete line that is no record, and a record cut in mid-word.
    for (const char* tail : {"{}\n", "{\"kind\":\"route_ad"}) {
        SCOPED_TRACE(tail);
        FakeWorld w;
        // 10/8 through the gateway, untagged: another program's route, which must survive.
        const rt::RouteRow theirs = physical_route(w, make_ipv4(10, 0, 0, 0), 8);
        w.routes.routes.push_back(theirs);
        crash_after_connect(w);
        std::ofstream(w.journal(), std::ios::app) << tail;
        const std::string before = file_text(w.journal());
        auto r = service::recover_from_journal(w.platform, w.journal(), w.tun_library());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code, "recovery_journal_failed");
        // The unreadable journal is not rewritten or removed, yet the filters, our tagged routes
        // and the DNS servers go.
        EXPECT_EQ(file_text(w.journal()), before);
        EXPECT_TRUE(w.firewall.state.filters.empty());
        EXPECT_TRUE(w.dns.servers.empty());
        ASSERT_EQ(w.routes.routes.size(), 1u);
        EXPECT_EQ(w.routes.routes[0], theirs);
    }
}

// The next connect does not empty a journal nobody could read: it keeps it beside the new one.
TEST(Recovery, next_connect_keeps_an_unreadable_journal_aside) {
    FakeWorld w;
    crash_after_connect(w);
    // A cut record makes the journal unreadable, so the recovery fails and leaves it as it is.
    std::ofstream(w.journal(), std::ios::app) << "{\"kind\":\"dns";
    const std::string unread = file_text(w.journal());
    ASSERT_FALSE(service::recover_from_journal(w.platform, w.journal(), w.tun_library()));
    auto s = w.session();
    ASSERT_TRUE(service::bring_up_session(w.platform, s, FakeWorld::peer()));
    // The connect keeps the unreadable file aside before its reset; the new journal is complete,
    // and its teardown leaves the aside file untouched.
    const auto aside = journal::unreadable_journal_path(w.journal());
    EXPECT_EQ(aside.filename(), "recovery.unreadable.jsonl");
    EXPECT_EQ(file_text(aside), unread);
    EXPECT_EQ(journal_kinds(w.journal()), full_journal);
    ASSERT_TRUE(service::teardown_session(w.platform, s));
    EXPECT_TRUE(w.clean());
    EXPECT_EQ(file_text(aside), unread);
}

// Without any journal: a crash before the first record, or between a change and its record.
TEST(Recovery, leftovers_the_journal_does_not_list_are_found_by_their_marks) {
    for (const bool journal_left : {false, true}) {
        SCOPED_TRACE(journal_left ? "journal holding the tunnel only" : "no journal");
        FakeWorld w;
        crash_after_connect(w);
        // After the reset the journal is an empty file; one row writes only the tunnel record into
        // it, the other removes it.
        ASSERT_TRUE(journal::reset_journal(w.journal()));
        if (journal_left) {
            ASSERT_TRUE(journal::append_journal(w.journal(), journal::TunnelStarted{w.tunnel_luid}));
        } else {
            std::filesystem::remove(w.journal());
        }
        // The crash left changes that the journal no longer lists, so recovery must find them by
        // their marks.
        ASSERT_FALSE(w.clean());
        ASSERT_TRUE(service::recover_from_journal(w.platform, w.journal(), w.tun_library()));
        EXPECT_TRUE(w.clean());
        EXPECT_FALSE(w.journal_exists());
    }
}

TEST(Recovery, empty_or_missing_journal_removes_the_filters_and_the_empty_file) {
    FakeWorld w;
    auto s = w.session();
    ASSERT_TRUE(service::bring_up_session(w.platform, s, FakeWorld::peer()));
    // An empty journal lists nothing, yet the recovery still clears the filters and removes the
    // empty file.
    ASSERT_TRUE(journal::reset_journal(w.journal()));
    ASSERT_TRUE(service::recover_from_journal(w.platform, w.journal(), w.tun_library()));
    EXPECT_TRUE(w.firewall.state.filters.empty());
    EXPECT_FALSE(w.journal_exists());
    // A second run finds no journal at all, which is also a success.
    EXPECT_TRUE(service::recover_from_journal(w.platform, w.journal(), w.tun_library()));
}

TEST(Recovery, dns_record_without_tunnel_record_is_reported_after_the_rest) {
    FakeWorld w;
    crash_after_connect(w);
    auto records = *journal::read_journal(w.journal());
    ASSERT_TRUE(journal::reset_journal(w.journal()));
    // Every record is kept except the tunnel's, so the DNS record has no LUID to clear through.
    for (const auto& r : records) {
        if (!std::holds_alternative<journal::TunnelStarted>(r)) {
            ASSERT_TRUE(journal::append_journal(w.journal(), r));
        }
    }
    auto r = service::recover_from_journal(w.platform, w.journal(), w.tun_library());
    // The routes are still undone before the error is returned, and the journal is kept.
    EXPECT_EQ(r.error().code, "recovery_luid_missing");
    EXPECT_TRUE(w.routes.routes.empty());
    EXPECT_TRUE(w.journal_exists());
}

TEST(Recovery, two_tunnel_records_clear_dns_of_the_older) {
    FakeWorld w;
    crash_after_connect(w);
    const uint64_t older = w.tunnel_luid;
    // A second tunnel record with a LUID 1 << 24 higher; the DNS clear goes to the interface of
    // the older one, the first in the journal.
    ASSERT_TRUE(journal::append_journal(w.journal(), journal::TunnelStarted{older + (uint64_t{1} << 24)}));
    ASSERT_TRUE(service::recover_from_journal(w.platform, w.journal(), w.tun_library()));
    EXPECT_EQ(w.dns.sets.back().first, platform::guid_text(platform::guid_from_luid(older)));
}

// --- the dns undo of the session on a vanished interface

TEST(Undo, dns_of_a_vanished_interface_counts_as_undone) {
    FakeWorld w;
    auto s = w.session();
    ASSERT_TRUE(service::bring_up_session(w.platform, s, FakeWorld::peer()));
    // not_found on clearing DNS counts as undone, and the session forgets the servers it expected.
    w.dns.faults.fail(dn::Call::set_name_servers, not_found);
    EXPECT_TRUE(service::undo_record(w.platform, s, journal::DnsSet{"ignored"}));
    EXPECT_FALSE(s.network.expected_dns);
}

TEST(Undo, route_row_from_record) {
    // A /32 record rebuilds to metric 1 and a 10/8 record to metric 5, with the record's interface
    // LUID; a record of another kind, an IPv6 next hop or a /33 prefix is refused, each with its
    // own code.
    journal::RouteAdded host{2, "203.0.113.7/32", "192.168.1.1", 42};
    auto row = service::route_row_from_record(host);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->metric, 1u);
    EXPECT_EQ(row->prefix_length, 32u);
    EXPECT_EQ(row->interface_luid, 42u);
    journal::RouteAdded lan{2, "10.0.0.0/8", "192.168.1.1", 42};
    EXPECT_EQ(service::route_row_from_record(lan)->metric, 5u);
    EXPECT_EQ(service::route_row_from_record(journal::DnsSet{}).error().code, "route_record_required");
    journal::RouteAdded bad_hop{2, "10.0.0.0/8", "fe80::1", 42};
    EXPECT_EQ(service::route_row_from_record(bad_hop).error().code, "route_record_invalid");
    journal::RouteAdded bad_prefix{2, "10.0.0.0/33", "0.0.0.0", 42};
    EXPECT_EQ(service::route_row_from_record(bad_prefix).error().code, "route_prefix_invalid");
}

TEST(Undo, tunnel_record_twice_finds_the_slot_empty) {
    FakeWorld w;
    auto s = w.session();
    ASSERT_TRUE(service::bring_up_session(w.platform, s, FakeWorld::peer()));
    // Undoing the tunnel record empties the tunnel slot; a second undo finds it empty and still
    // succeeds, so a record replayed twice does no harm.
    ASSERT_TRUE(service::undo_record(w.platform, s, journal::TunnelStarted{}));
    EXPECT_FALSE(s.tunnel);
    EXPECT_TRUE(service::undo_record(w.platform, s, journal::TunnelStarted{}));
}

// --- every call of every layer, in turn

// Fails the nth call of one layer (counted over connect, wait and teardown), then checks that the
// teardown, or the recovery after a failed teardown, leaves nothing.
TEST(FaultWalk, whatever_call_fails_nothing_is_left_after_teardown_and_recovery) {
    // For each layer, n counts up from 1 and fail_any fails that layer's nth call of any kind; the
    // walk stops at the first n where connect, wait and teardown all succeed.
    enum Layer { routes, links, dns, firewall };
    for (Layer layer : {routes, links, dns, firewall}) {
        for (int n = 1;; ++n) {
            SCOPED_TRACE("layer " + std::to_string(layer) + " call " + std::to_string(n));
            FakeWorld w;
            switch (layer) {
                case routes:
                    w.routes.faults.fail_any(access_denied, n);
                    break;
                case links:
                    w.links.faults.fail_any(access_denied, n);
                    break;
                case dns:
                    w.dns.faults.fail_any(access_denied, n);
                    break;
                case firewall:
                    w.firewall.faults.fail_any(wfp_denied, n);
                    break;
            }
            auto s = w.session();
            auto up = service::bring_up_session(w.platform, s, FakeWorld::peer());
            // failed holds the connect's result, then the wait's when the connect succeeded.
            bool failed = !up;
            if (up) failed = !service::wait_for_handshake(w.platform, s);
            // The teardown runs after the wait whatever its result, as the dispatcher would.
            if (up) {
                auto torn = service::teardown_session(w.platform, s);
                failed = failed || !torn;
                if (!torn) {
                    EXPECT_EQ(s.phase, ipc::TunnelPhase::recovery_required);
                }
            } else {
                EXPECT_TRUE(s.phase == ipc::TunnelPhase::disconnected ||
                            s.phase == ipc::TunnelPhase::recovery_required);
            }
            // Whatever a failed teardown or rollback kept in the journal is replayed; the recovery
            // must succeed and leave nothing.
            if (w.journal_exists()) {
                EXPECT_TRUE(service::recover_from_journal(w.platform, w.journal(), w.tun_library()));
            }
            EXPECT_TRUE(w.clean());
            EXPECT_FALSE(w.journal_exists());
            if (!failed) break;  // n passed the last call of this layer
        }
    }
}

}  // namespace
}  // namespace connect_test
