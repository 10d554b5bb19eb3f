// The nftables filtering calls in a namespace of the test's own.
#include <gtest/gtest.h>

#include "platform/firewall.h"
#include "support/child_process.h"
#include "support/network_namespace.h"

namespace {
using namespace platform::firewall;
using test_support::sh;
using test_support::sh_out;

platform::Guid key(uint8_t nn) {
    platform::Guid g{0x7CDE1F0A, 0x39EF, 0x4CB7, {0x9D, 0x0A, 0x00, 0x83, 0x42, 0x7A, 0x41, nn}};
    return g;
}

Filter filter(uint8_t nn, const char* name, uint8_t weight, Action action, Conditions c = {},
              Layer layer = Layer::connect_v4) {
    return Filter{key(nn), name, key(1), key(2), layer, weight, std::move(c), action};
}

class FirewallLab : public ::testing::Test {
protected:
    void SetUp() override {
        LK_REQUIRE_ROOT();
        ns_ = std::make_unique<test_support::NetworkNamespace>("fw");
        ASSERT_TRUE(ns_->ok());
        ASSERT_TRUE(ns_->enter());
        fw_ = make_linux_filter_platform();
        auto e = fw_->open_engine();
        ASSERT_TRUE(e) << std::hex << e.error().code;
        engine_ = std::move(*e);
    }
    std::string table() { return sh_out(ns_->exec() + "nft list table inet larkspire 2>&1"); }
    void install_base() {
        ASSERT_TRUE(engine_->add_provider({key(1), "Larkspire VPN"}));
        ASSERT_TRUE(engine_->add_sublayer({key(2), key(1), "Larkspire VPN network protection", 0x7FFF}));
    }
    std::unique_ptr<test_support::NetworkNamespace> ns_;
    std::unique_ptr<FilterPlatform> fw_;
    std::unique_ptr<Engine> engine_;
};

TEST_F(FirewallLab, transaction_adds_everything_in_weight_order_with_keys_in_comments) {
    ASSERT_TRUE(engine_->transaction_begin());
    install_base();
    Conditions dns;
    dns.remote_port = 53;
    dns.local_interface = platform::luid_from_ifindex(1, 24);
    ASSERT_TRUE(engine_->add_filter(filter(3, "Larkspire permit tunnel DNS", 15, Action::permit, dns)));
    Conditions port53;
    port53.remote_port = 53;
    ASSERT_TRUE(engine_->add_filter(filter(4, "Larkspire block external DNS", 10, Action::block, port53)));
    ASSERT_TRUE(
        engine_->add_filter(filter(5, "Larkspire block IPv6", 10, Action::block, {}, Layer::connect_v6)));
    Conditions endpoint;
    endpoint.remote_address = platform::make_ipv4(203, 0, 113, 7);
    ASSERT_TRUE(
        engine_->add_filter(filter(7, "Larkspire permit VPN endpoint", 25, Action::permit, endpoint)));
    EXPECT_EQ(table().find("larkspire {"), std::string::npos) << "nothing before the commit";
    ASSERT_TRUE(engine_->transaction_commit());

    const std::string t = table();
    const auto pos = [&](const char* s) { return t.find(s); };
    ASSERT_NE(pos("hook output"), std::string::npos) << t;
    EXPECT_NE(pos("policy accept"), std::string::npos);
    EXPECT_NE(pos("{7CDE1F0A-39EF-4CB7-9D0A-0083427A4101} Larkspire VPN"), std::string::npos) << t;
    const auto lo = pos("oifname \"lo\" accept"), k7 = pos("4107}"), k3 = pos("4103}"), k4 = pos("4104}"),
               k5 = pos("4105}");
    ASSERT_TRUE(lo != std::string::npos && k7 != std::string::npos && k3 != std::string::npos &&
                k4 != std::string::npos && k5 != std::string::npos)
        << t;
    EXPECT_TRUE(lo < k7 && k7 < k3 && k3 < k4 && k4 < k5) << t;
    EXPECT_NE(pos("ip daddr 203.0.113.7"), std::string::npos);
    EXPECT_NE(pos("th dport 53 oif \"lo\" ct state new"), std::string::npos) << t;

    auto f = engine_->get_filter(key(4));
    ASSERT_TRUE(f);
    EXPECT_EQ(f->name, "Larkspire block external DNS");
    EXPECT_EQ(f->weight, 10);
    EXPECT_TRUE(engine_->get_provider(key(1)));
}

TEST_F(FirewallLab, a_filter_added_later_takes_its_place_by_weight) {
    install_base();
    ASSERT_TRUE(engine_->add_filter(filter(8, "block", 10, Action::block)));
    ASSERT_TRUE(engine_->add_filter(filter(6, "permit", 15, Action::permit)));
    ASSERT_TRUE(engine_->add_filter(filter(0x13, "app", 25, Action::permit)));
    const std::string t = table();
    EXPECT_TRUE(t.find("4113}") < t.find("4106}") && t.find("4106}") < t.find("4108}")) << t;
}

TEST_F(FirewallLab, abort_and_a_failed_commit_leave_nothing) {
    ASSERT_TRUE(engine_->transaction_begin());
    install_base();
    ASSERT_TRUE(engine_->add_filter(filter(8, "block", 10, Action::block)));
    ASSERT_TRUE(engine_->transaction_abort());
    EXPECT_NE(table().find("No such file"), std::string::npos) << table();

    ASSERT_TRUE(engine_->transaction_begin());
    install_base();
    ASSERT_TRUE(engine_->add_filter(filter(8, "block", 10, Action::block)));
    // Someone else takes the chain's name with another hook: the batch cannot apply.
    ASSERT_EQ(sh(ns_->exec() + "nft add table inet larkspire && " + ns_->exec() +
                 "nft 'add chain inet larkspire output { type filter hook input priority 0; }'"),
              0);
    auto commit = engine_->transaction_commit();
    ASSERT_FALSE(commit);
    const std::string t = table();
    EXPECT_EQ(t.find("Larkspire"), std::string::npos) << t;
    EXPECT_EQ(t.find("41"), std::string::npos) << t;
}

TEST_F(FirewallLab, deletes_by_key_and_reports_fwp_codes) {
    install_base();
    ASSERT_TRUE(engine_->add_filter(filter(8, "block", 10, Action::block)));
    EXPECT_EQ(engine_->delete_sublayer(key(2)).error().code, fwp::in_use);
    EXPECT_EQ(engine_->delete_provider(key(1)).error().code, fwp::in_use);
    EXPECT_EQ(engine_->add_provider({key(1), "again"}).error().code, fwp::already_exists);
    EXPECT_EQ(engine_->add_filter(filter(8, "block", 10, Action::block)).error().code, fwp::already_exists);
    ASSERT_TRUE(engine_->delete_filter(key(8)));
    EXPECT_EQ(table().find("4108}"), std::string::npos);
    EXPECT_EQ(engine_->delete_filter(key(8)).error().code, 0x80320003u);
    EXPECT_EQ(engine_->get_filter(key(8)).error().code, 0x80320003u);
    ASSERT_TRUE(engine_->delete_sublayer(key(2)));
    ASSERT_TRUE(engine_->delete_provider(key(1)));
    EXPECT_EQ(engine_->get_provider(key(1)).error().code, fwp::provider_not_found);
    EXPECT_EQ(engine_->delete_provider(key(1)).error().code, fwp::provider_not_found);
    EXPECT_EQ(engine_->add_filter(filter(8, "block", 10, Action::block)).error().code,
              fwp::sublayer_not_found);
}

TEST_F(FirewallLab, app_id_needs_the_program_file) {
    EXPECT_EQ(fw_->app_id_from_file_name("/nonexistent/larkspire_desktop").error().code, fwp::file_not_found);
}

}  // namespace
