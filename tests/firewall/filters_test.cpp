// The firewall objects on the fake filtering engine: both modes as data, install, verify, remove.
#include "firewall/filters.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/socket_mark.h"
#include "platform/fake_firewall.h"

namespace {
using namespace firewall;
using platform::firewall::Call;
using platform::firewall::FakeFilterPlatform;

// The two interface identifiers the bindings carry: rules bound to the tunnel must show the first
// in their conditions, and rules bound to the way out must show the second.
const uint64_t tunnel = platform::luid_from_ifindex(9, 53);
const uint64_t physical = platform::luid_from_ifindex(2, 6);
const Endpoint endpoint{true, platform::make_ipv4(203, 0, 113, 7), 51820};
// Listing this path in a fake's programs lets the app permit be made; its condition then reads
// "app:" followed by the path.
const std::string app = "/opt/larkspire/larkspire_desktop";

// The two characters at offset 35 of a braced key such as "{7CDE1F0A-39EF-4CB7-9D0A-0083427A4113}"
// are its last two hex digits ("13"), the rule key, so this lists the rule keys in the order the
// fake holds the filters.
std::vector<std::string> installed_keys(const FakeFilterPlatform& fw) {
    std::vector<std::string> keys;
    for (const auto& f : fw.state.filters) keys.push_back(platform::guid_text(f.key).substr(35, 2));
    return keys;
}

// The last field is app_in_group; only the kill switch flag varies between tests that use this.
InstallInput input(bool kill_switch) {
    return InstallInput{tunnel, physical, endpoint, kill_switch, app, true};
}

// Pins both tables field by field. Key 0x05 appears in both modes under two names, so switching
// modes reuses one object for the IPv6 block.
TEST(FilterRules, both_modes_as_data) {
    const std::vector<FilterRule> off = {
        {.key = 0x03,
         .name = "Larkspire permit tunnel DNS",
         .local_interface = Interface::tunnel,
         .remote_port = 53,
         .weight = 15},
        {.key = 0x04, .name = "Larkspire block external DNS", .remote_port = 53, .block = true, .weight = 10},
        {.key = 0x05,
         .name = "Larkspire block IPv6 while connected",
         .ipv6 = true,
         .block = true,
         .weight = 10},
    };
    // Without the kill switch only DNS and IPv6 are filtered; ordinary IPv4 traffic has no rule.
    EXPECT_EQ(std::vector<FilterRule>(dns_protection_rules().begin(), dns_protection_rules().end()), off);
    const std::vector<FilterRule> on = {
        {.key = 0x06,
         .name = "Larkspire permit tunnel traffic",
         .local_interface = Interface::tunnel,
         .weight = 15},
        {.key = 0x07,
         .name = "Larkspire permit VPN endpoint",
         .local_interface = Interface::way_out,
         .to_endpoint = true,
         .tunnel_socket = true,
         .weight = 15},
        {.key = 0x08, .name = "Larkspire block external IPv4", .block = true, .weight = 10},
        {.key = 0x05, .name = "Larkspire block external IPv6", .ipv6 = true, .block = true, .weight = 10},
    };
    // Tunnel and endpoint permits weigh 15 and the blocks 10, so the permits are listed ahead of
    // the blocks.
    EXPECT_EQ(std::vector<FilterRule>(kill_switch_rules().begin(), kill_switch_rules().end()), on);
    EXPECT_EQ(
        app_permit_rule(),
        (FilterRule{.key = 0x13, .name = "Larkspire permit app", .desktop_program = true, .weight = 25}));
    // The endpoint permit is the same row as the kill switch table's second, so moving it moves
    // that row.
    EXPECT_EQ(endpoint_permit_rule(), on[1]) << "the rule that follows the way out";
    EXPECT_EQ(dhcp_permit_rule(), (FilterRule{.key = 0x14,
                                              .name = "Larkspire permit DHCP",
                                              .local_interface = Interface::way_out,
                                              .remote_port = 67,
                                              .local_port = 68,
                                              .udp = true,
                                              .weight = 15}));
    EXPECT_EQ(tunnel_arrivals_rule(), (FilterRule{.key = 0x15,
                                                  .name = "Larkspire permit routed from tunnel",
                                                  .local_interface = Interface::tunnel,
                                                  .arriving = true,
                                                  .weight = 15}));
    // The app, DHCP and tunnel arrivals keys come first, then 0x10 to 0x12, then every key of both
    // mode tables; removal walks this list whichever mode was installed.
    EXPECT_EQ(std::vector<uint8_t>(deletion_keys().begin(), deletion_keys().end()),
              (std::vector<uint8_t>{0x13, 0x14, 0x15, 0x10, 0x11, 0x12, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08}));
    // The rule key becomes the last byte of the object key.
    EXPECT_EQ(platform::guid_text(object_key(0x13)), "{7CDE1F0A-39EF-4CB7-9D0A-0083427A4113}");
}

// Shows how each Interface value is bound: tunnel rules take the tunnel identifier, way_out rules
// the physical one, and arriving rules take an arrival interface in place of a local one.
TEST(FilterRules, bound_to_the_tunnel_the_way_out_and_the_endpoint) {
    const RuleBindings b{tunnel, physical, endpoint, "app:" + app};
    const Filter tunnel_dns = filter_record(dns_protection_rules()[0], b);
    EXPECT_EQ(tunnel_dns.conditions.local_interface, tunnel);
    EXPECT_EQ(tunnel_dns.conditions.remote_port, 53);
    EXPECT_FALSE(tunnel_dns.conditions.remote_address);
    EXPECT_EQ(tunnel_dns.layer, platform::firewall::Layer::connect_v4);
    EXPECT_EQ(tunnel_dns.action, platform::firewall::Action::permit);
    const Filter ep = filter_record(endpoint_permit_rule(), b);
    EXPECT_EQ(ep.conditions.local_interface, physical);
    EXPECT_EQ(ep.conditions.remote_address, platform::Ipv4{0xCB007107});
    EXPECT_EQ(ep.conditions.remote_port, 51820);
    // tunnel_socket adds both UDP (17) and the socket mark; the DHCP permit has UDP but no mark,
    // and the tunnel DNS permit has neither.
    EXPECT_EQ(ep.conditions.protocol, 17) << "the tunnel's socket: UDP with its mark";
    EXPECT_EQ(ep.conditions.socket_mark, platform::tunnel_socket_mark);
    EXPECT_FALSE(ep.conditions.app_id);
    const Filter dhcp = filter_record(dhcp_permit_rule(), b);
    EXPECT_EQ(dhcp.conditions.local_interface, physical);
    EXPECT_EQ(dhcp.conditions.protocol, 17);
    EXPECT_EQ(dhcp.conditions.local_port, 68);
    EXPECT_EQ(dhcp.conditions.remote_port, 67);
    EXPECT_FALSE(dhcp.conditions.remote_address);
    EXPECT_FALSE(dhcp.conditions.socket_mark);
    EXPECT_FALSE(tunnel_dns.conditions.socket_mark);
    const Filter arrivals = filter_record(tunnel_arrivals_rule(), b);
    EXPECT_EQ(arrivals.conditions.arrival_interface, tunnel);
    EXPECT_FALSE(arrivals.conditions.local_interface);
    const Filter v6 = filter_record(kill_switch_rules()[3], b);
    EXPECT_EQ(v6.layer, platform::firewall::Layer::connect_v6);
    EXPECT_EQ(v6.action, platform::firewall::Action::block);
    EXPECT_FALSE(v6.conditions.local_interface || v6.conditions.remote_port || v6.conditions.remote_address);
    // Only the app permit carries the binding's app id.
    EXPECT_EQ(filter_record(app_permit_rule(), b).conditions.app_id, "app:" + app);
}

// Walks each set's table: install puts in every row, the read-back misses any row taken out, and
// removal deletes every row's key.
TEST(FilterSet, every_rule_of_a_set_is_installed_verified_and_removed) {
    // A fresh fake for each rule, so erasing one row cannot affect the next case.
    for (bool kill_switch : {false, true}) {
        for (const FilterRule& rule : mode_rules(kill_switch)) {
            FakeFilterPlatform fw;
            fw.programs = {app};
            InstalledMode mode;
            ASSERT_TRUE(apply_wfp(fw, mode, input(kill_switch), false));
            ASSERT_TRUE(mode.app_permit);
            const Filter* f = fw.filter(object_key(rule.key));
            ASSERT_NE(f, nullptr) << int(rule.key);
            // Mode rules have no app condition, so an empty app binding gives the same record as
            // the installed one.
            EXPECT_EQ(*f, filter_record(rule, RuleBindings{tunnel, physical, endpoint, {}})) << int(rule.key);
            ASSERT_TRUE(verify_wfp(fw, kill_switch, true));
            std::erase_if(fw.state.filters, [&](const Filter& x) { return x.key == f->key; });
            // Erasing this one row is enough to make the read-back fail.
            EXPECT_EQ(verify_wfp(fw, kill_switch, true).error().code.spelling(), "wfp_filter_verify_failed")
                << int(rule.key);
        }
        FakeFilterPlatform fw;
        fw.programs = {app};
        ASSERT_TRUE(install_wfp(fw, input(kill_switch)));
        // Mode rules plus app permit, DHCP and tunnel arrivals with the kill switch (4 + 3 = 7
        // keys, as listed in the next test), or plus the app permit alone without it (3 + 1 = 4).
        ASSERT_EQ(fw.state.filters.size(), mode_rules(kill_switch).size() + (kill_switch ? 3 : 1));
        std::erase_if(fw.state.filters,
                      [](const Filter& x) { return x.key == object_key(app_permit_rule().key); });
        EXPECT_EQ(verify_wfp(fw, kill_switch, true).error().code.spelling(), "wfp_filter_verify_failed");
        // The last argument says whether the permit was installed; with false, the missing permit
        // is not asked for.
        EXPECT_TRUE(verify_wfp(fw, kill_switch, false));
        ASSERT_TRUE(install_wfp(fw, input(kill_switch)));
        ASSERT_TRUE(remove_wfp(fw));
        EXPECT_TRUE(fw.state.filters.empty());
    }
}

// Installs kill switch, then off, then kill switch again on the same fake; each install must leave
// only its own mode's set.
TEST(FilterSet, install_leaves_exactly_the_mode_set_whatever_was_there) {
    FakeFilterPlatform fw;
    fw.programs = {app};
    ASSERT_TRUE(install_wfp(fw, input(true)));
    auto off = install_wfp(fw, input(false));
    ASSERT_TRUE(off) << off.error().message;
    // Provider and sublayer share the object key prefix, with the last bytes 01 and 02.
    EXPECT_EQ(off->record.provider_key, "7CDE1F0A-39EF-4CB7-9D0A-0083427A4101");
    EXPECT_EQ(off->record.sublayer_key, "7CDE1F0A-39EF-4CB7-9D0A-0083427A4102");
    EXPECT_TRUE(off->app_permit);
    // The app permit (weight 25) lists ahead of the weight 15 and 10 rules.
    EXPECT_EQ(installed_keys(fw), (std::vector<std::string>{"13", "03", "04", "05"})) << "weight order";
    ASSERT_TRUE(install_wfp(fw, input(true)));
    // The off mode's 03 and 04 are gone, and 05 now holds the kill switch row.
    EXPECT_EQ(installed_keys(fw), (std::vector<std::string>{"13", "06", "07", "14", "15", "08", "05"}));
    EXPECT_EQ(fw.filter(object_key(0x05))->name, "Larkspire block external IPv6");
    const auto* ep = fw.filter(object_key(0x07));
    EXPECT_EQ(ep->conditions.remote_address->value, 0xCB007107u);
    EXPECT_EQ(*ep->conditions.remote_port, 51820);
    EXPECT_EQ(*ep->conditions.local_interface, physical);
    EXPECT_EQ(*fw.filter(object_key(0x13))->conditions.app_id, "app:" + app);
    EXPECT_EQ(fw.state.providers.size(), 1u);
    // One provider survives three installs, and the sublayer keeps the weight 0x7FFF.
    EXPECT_EQ(fw.state.sublayers[0].weight, 0x7FFF);
    EXPECT_EQ(fw.open_engines, 0) << "every engine closed";
}

// The fourth argument of apply_wfp is allow_lan; it is recorded in the mode but leaves the filter
// set the same.
TEST(FilterSet, lan_access_changes_no_filter) {
    FakeFilterPlatform a, b;
    InstalledMode ma, mb;
    ASSERT_TRUE(apply_wfp(a, ma, input(true), true));
    ASSERT_TRUE(apply_wfp(b, mb, input(true), false));
    EXPECT_EQ(installed_keys(a), installed_keys(b));
    EXPECT_EQ(ma.allow_lan, true);
    EXPECT_EQ(ma.kill_switch, true);
}

// No programs in the fake, so no app id can be made and no permit is added.
TEST(FilterSet, without_the_desktop_program_install_and_verify_still_succeed) {
    // Verification asks only for what was installed, so a machine without the app can connect.
    FakeFilterPlatform fw;
    InstalledMode mode;
    ASSERT_TRUE(apply_wfp(fw, mode, input(false), false));
    EXPECT_FALSE(mode.app_permit);
    EXPECT_EQ(installed_keys(fw), (std::vector<std::string>{"03", "04", "05"}));
    EXPECT_TRUE(verify_wfp(fw, false, mode.app_permit));
}

// With app_in_group false the app id is never looked up, which the zero call count shows.
TEST(FilterSet, without_the_owners_app_in_the_group_there_is_no_permit) {
    FakeFilterPlatform fw;
    fw.programs = {app};
    InstallInput in = input(true);
    in.app_in_group = false;
    auto r = install_wfp(fw, in);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->app_permit);
    EXPECT_EQ(installed_keys(fw), (std::vector<std::string>{"06", "07", "14", "15", "08", "05"}));
    EXPECT_EQ(fw.faults.count_of(Call::app_id_from_file_name), 0);
}

// The owner's app left its group: its permit goes alone, and the read-back no longer asks for it.
TEST(FilterSet, the_app_permit_goes_alone) {
    FakeFilterPlatform fw;
    fw.programs = {app};
    InstalledMode mode;
    ASSERT_TRUE(apply_wfp(fw, mode, input(true), false));
    ASSERT_TRUE(remove_app_permit(fw, mode));
    EXPECT_EQ(installed_keys(fw), (std::vector<std::string>{"06", "07", "14", "15", "08", "05"}));
    EXPECT_TRUE(verify_wfp(fw, true, false));
    EXPECT_FALSE(verify_wfp(fw, true, true));
    EXPECT_TRUE(keep_wfp(fw, mode)->empty()) << "a set without the permit is the set in force now";
    // A second removal finds no permit and still succeeds.
    EXPECT_TRUE(remove_app_permit(fw, mode)) << "one that is gone is no failure";
    // An engine that cannot be opened is reported, and the count of open engines still returns to
    // zero.
    fw.faults.fail(Call::open_engine, 0x80070005u);
    EXPECT_EQ(remove_app_permit(fw, mode).error().code.spelling(), "wfp_engine_open_failed");
    EXPECT_EQ(fw.open_engines, 0);
}

// A failing app permit does not fail the install: the result records no permit, and the three DNS
// mode rules stay.
TEST(FilterSet, a_failed_app_permit_is_ignored) {
    FakeFilterPlatform fw;
    fw.programs = {app};
    fw.faults.fail(Call::add_filter, 0x80320035u, 4);  // the fourth add is the app permit
    auto r = install_wfp(fw, input(false));
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->app_permit);
    EXPECT_EQ(installed_keys(fw), (std::vector<std::string>{"03", "04", "05"}));
}

// Each case first installs the kill switch set and then fails an off mode install at one call; no
// provider, sublayer or filter remains afterwards, not even from the earlier set.
TEST(FilterSet, install_failures_leave_no_objects) {
    struct Case {
        Call call;
        const char* code;
    } cases[] = {
        {Call::transaction_begin, "wfp_transaction_begin_failed"},
        {Call::add_provider, "wfp_provider_add_failed"},
        {Call::add_sublayer, "wfp_sublayer_add_failed"},
        {Call::add_filter, "wfp_filter_add_failed"},
        {Call::transaction_commit, "wfp_transaction_commit_failed"},
    };
    for (const auto& c : cases) {
        FakeFilterPlatform fw;
        fw.programs = {app};
        ASSERT_TRUE(install_wfp(fw, input(true)));
        fw.faults.fail(c.call, 0x80320009u);
        auto r = install_wfp(fw, input(false));
        ASSERT_FALSE(r) << c.code;
        // The message holds the fault's value in hex after "WFP error".
        EXPECT_EQ(r.error(), errors::wire_error(c.code, "WFP error 0x80320009"));
        EXPECT_TRUE(fw.state.filters.empty() && fw.state.sublayers.empty() && fw.state.providers.empty())
            << c.code;
        EXPECT_EQ(fw.open_engines, 0);
    }
    FakeFilterPlatform fw;
    fw.faults.fail(Call::open_engine, 0x80070005u);
    EXPECT_EQ(install_wfp(fw, input(false)).error(),
              errors::wire_error("wfp_engine_open_failed", "WFP error 0x80070005"));
    // An IPv6 endpoint is refused with its own code, and no provider is made.
    InstallInput v6 = input(true);
    v6.endpoint.ipv4 = false;
    EXPECT_EQ(install_wfp(fw, v6).error(), errors::wire_error("endpoint_ipv4_required"));
    EXPECT_TRUE(fw.state.providers.empty());
}

// Verifying against the other mode fails on a filter that mode would need.
TEST(FilterSet, verify_reports_the_first_missing_object) {
    FakeFilterPlatform fw;
    fw.programs = {app};
    InstalledMode mode;
    ASSERT_TRUE(apply_wfp(fw, mode, input(true), false));
    ASSERT_TRUE(verify_wfp(fw, true, mode.app_permit));
    EXPECT_EQ(verify_wfp(fw, false, mode.app_permit).error(),
              errors::wire_error("wfp_filter_verify_failed", "WFP error 0x80320003"));
    // Index 5 in the order 13, 06, 07, 14, 15, 08, 05 is filter 08.
    fw.state.filters.erase(fw.state.filters.begin() + 5);  // filter 08
    EXPECT_EQ(verify_wfp(fw, true, mode.app_permit).error(),
              errors::wire_error("wfp_filter_verify_failed", "WFP error 0x80320003"));
    // Filter 08 is still missing, yet the provider error is the one reported, so the provider is
    // checked before the filters.
    fw.state.providers.clear();
    EXPECT_EQ(verify_wfp(fw, true, mode.app_permit).error(),
              errors::wire_error("wfp_provider_verify_failed", "WFP error 0x80320005"));
}

// Another program took objects away or changed them: the set comes back as installed, in one
// transaction, and what was missing is named; a set in place is left alone.
TEST(FilterSet, keep_puts_back_what_was_removed_or_changed) {
    // Each change alters the fake state after an install. The expected names come in the order the
    // set lists its objects: table and chains first, then the rules.
    struct Case {
        const char* what;
        bool kill_switch;
        std::function<void(platform::firewall::FakeFirewallState&)> change;
        std::vector<std::string> named;
    } cases[] = {
        {"everything gone", true, [](auto& s) { s = {}; },
         {"table", "chains", "rule \"Larkspire permit app\"", "rule \"Larkspire permit tunnel traffic\"",
          "rule \"Larkspire permit VPN endpoint\"", "rule \"Larkspire permit DHCP\"",
          "rule \"Larkspire permit routed from tunnel\"", "rule \"Larkspire block external IPv4\"", "rule \"Larkspire block external IPv6\""}},
        {"a rule deleted", true, [](auto& s) { s.filters.erase(s.filters.begin() + 5); },
         {"rule \"Larkspire block external IPv4\""}},
        {"a rule changed", true,
         [](auto& s) { s.filters[2].conditions.socket_mark.reset(); },
         {"rule \"Larkspire permit VPN endpoint\""}},
        {"the dns block gone", false, [](auto& s) { s.filters.erase(s.filters.begin() + 2); },
         {"rule \"Larkspire block external DNS\""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeFilterPlatform fw;
        fw.programs = {app};
        InstalledMode mode;
        ASSERT_TRUE(apply_wfp(fw, mode, input(c.kill_switch), false));
        const auto installed = fw.state.filters;
        auto same = keep_wfp(fw, mode);
        ASSERT_TRUE(same);
        EXPECT_TRUE(same->empty());
        c.change(fw.state);
        // The count of transaction begins before the repair; exactly one more afterwards shows all
        // repairs went into a single transaction.
        const auto begun = fw.faults.count_of(Call::transaction_begin);
        auto kept = keep_wfp(fw, mode);
        ASSERT_TRUE(kept) << kept.error().message;
        EXPECT_EQ(*kept, c.named);
        // The repaired filters equal the ones first installed, including the changed one.
        EXPECT_EQ(fw.state.filters, installed);
        EXPECT_EQ(fw.faults.count_of(Call::transaction_begin), begun + 1) << "one transaction";
        EXPECT_TRUE(keep_wfp(fw, mode)->empty());
        EXPECT_EQ(fw.open_engines, 0);
    }
}

// Without programs no app permit is installed, so the restored set has no permit.
TEST(FilterSet, keep_reports_what_it_cannot_put_back_and_tries_again) {
    FakeFilterPlatform fw;
    InstalledMode mode;
    ASSERT_TRUE(apply_wfp(fw, mode, input(true), false));
    const auto installed = fw.state.filters;
    fw.state = {};
    fw.faults.fail(Call::transaction_commit, 0x80070005u);
    auto failed = keep_wfp(fw, mode);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), errors::wire_error("wfp_transaction_commit_failed", "WFP error 0x80070005"));
    // A failed commit puts back nothing; the next keep tries again and restores the whole set.
    EXPECT_TRUE(fw.state.filters.empty());
    auto kept = keep_wfp(fw, mode);
    ASSERT_TRUE(kept);
    EXPECT_FALSE(kept->empty());
    EXPECT_EQ(fw.state.filters, installed);
    // A default mode has nothing installed, so there is nothing to compare and nothing to report.
    InstalledMode none;
    EXPECT_TRUE(keep_wfp(fw, none)->empty()) << "nothing installed, nothing kept";
}

// The way out moved: the endpoint's and DHCP's permits go to the new interface together, and the
// set there is the one kept from then on.
TEST(FilterSet, the_way_out_permits_move_together) {
    FakeFilterPlatform fw;
    InstalledMode mode;
    ASSERT_TRUE(apply_wfp(fw, mode, input(true), false));
    const uint64_t second = platform::luid_from_ifindex(3, 6);
    ASSERT_TRUE(move_endpoint_permit(fw, mode, second));
    EXPECT_EQ(*fw.filter(object_key(0x07))->conditions.local_interface, second);
    EXPECT_EQ(*fw.filter(object_key(0x14))->conditions.local_interface, second);
    EXPECT_EQ(*fw.filter(object_key(0x06))->conditions.local_interface, tunnel);
    // The mode records the new interface, so the moved set counts as intact.
    EXPECT_TRUE(keep_wfp(fw, mode)->empty());
    fw.state = {};
    ASSERT_TRUE(keep_wfp(fw, mode));
    // After everything is gone, keep rebuilds the DHCP permit on the new interface.
    EXPECT_EQ(*fw.filter(object_key(0x14))->conditions.local_interface, second) << "put back where it moved";
}

// Removal with nothing installed succeeds.
TEST(FilterSet, remove_deletes_everything_in_order_and_succeeds_when_nothing_is_there) {
    FakeFilterPlatform fw;
    EXPECT_TRUE(remove_wfp(fw));
    fw.programs = {app};
    ASSERT_TRUE(install_wfp(fw, input(true)));
    auto before = fw.faults.calls().size();
    ASSERT_TRUE(remove_wfp(fw));
    EXPECT_TRUE(fw.state.filters.empty() && fw.state.sublayers.empty() && fw.state.providers.empty());
    auto calls = fw.faults.calls();
    // Skips the first call the removal makes; the rest is one delete_filter per deletion key, then
    // the sublayer, then the provider.
    std::vector<Call> tail(calls.begin() + static_cast<long>(before) + 1, calls.end());
    std::vector<Call> want(deletion_keys().size(), Call::delete_filter);
    want.push_back(Call::delete_sublayer);
    want.push_back(Call::delete_provider);
    EXPECT_EQ(tail, want);
    // A failing engine open still fails removal with its own code.
    fw.faults.fail(Call::open_engine, 0x80070005u);
    EXPECT_EQ(remove_wfp(fw).error().code.spelling(), "wfp_engine_open_failed");
}

}  // namespace
