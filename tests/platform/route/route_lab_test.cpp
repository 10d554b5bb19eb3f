// The Linux routing calls against real routes in a namespace of the test's own.
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/netcfg.h"
#include "platform/route.h"
#include "platform/route_watch.h"
#include "support/child_process.h"
#include "support/network_namespace.h"

namespace {
using platform::make_ipv4;
using platform::route::RouteRow;
using test_support::sh;
using test_support::sh_out;

class RouteLab : public ::testing::Test {
protected:
    void SetUp() override {
        LK_REQUIRE_ROOT();
        ns_ = std::make_unique<test_support::NetworkNamespace>("rt");
        ASSERT_TRUE(ns_->ok());
        const std::string ip = ns_->ip();
        ASSERT_EQ(sh(ip + "link add lkv0 type veth peer name lkv1"), 0);
        // The gateway 10.201.0.1 is on lkv0's link but not an address of this namespace.
        ASSERT_EQ(sh(ip + "addr add 10.201.0.2/24 dev lkv0"), 0);
        ASSERT_EQ(sh(ip + "link set lkv0 up && " + ip + "link set lkv1 up"), 0);
        ASSERT_EQ(sh(ip + "tuntap add mode tun name lktun0 && " + ip + "link set lktun0 up"), 0);
        // The route table and interface config are made only after the namespace is entered, so
        // they and the luid lookups below see lkv0 and lktun0 of this namespace.
        ASSERT_TRUE(ns_->enter());
        links_ = platform::netcfg::make_linux_interface_config();
        routes_ = platform::route::make_linux_route_table();
        phys_ = *links_->luid_from_name("lkv0");
        tun_ = *links_->luid_from_name("lktun0");
    }
    // The main IPv4 table in ip's own text, which tests search for substrings and print when a
    // check fails.
    std::string ip_route() { return sh_out(ns_->ip() + "-4 route show table main"); }
    RouteRow bypass(uint32_t metric) {
        RouteRow r;
        r.interface_luid = phys_;
        r.destination = make_ipv4(198, 51, 100, 20);
        r.prefix_length = r.site_prefix_length = 32;
        r.next_hop = make_ipv4(10, 201, 0, 1);
        r.metric = metric;
        return r;
    }
    std::unique_ptr<test_support::NetworkNamespace> ns_;
    std::unique_ptr<platform::netcfg::InterfaceConfig> links_;
    std::unique_ptr<platform::route::RouteTable> routes_;
    uint64_t phys_ = 0, tun_ = 0;
};

TEST_F(RouteLab, best_route_gives_gateway_interface_and_source) {
    // best_route returns the matching row and the source address the kernel would pick, here
    // lkv0's 10.201.0.2.
    ASSERT_EQ(sh(ns_->ip() + "route add default via 10.201.0.1"), 0);
    auto best = routes_->best_route(make_ipv4(198, 51, 100, 20));
    ASSERT_TRUE(best) << best.error().code;
    EXPECT_EQ(best->row.interface_luid, phys_);
    // if_type_from_luid takes the interface type from the luid alone, and the veth lkv0 must read
    // as ethernet.
    EXPECT_EQ(platform::if_type_from_luid(best->row.interface_luid), platform::if_type_ethernet);
    EXPECT_EQ(best->row.next_hop, make_ipv4(10, 201, 0, 1));
    EXPECT_TRUE(best->next_hop_is_ipv4);
    ASSERT_TRUE(best->source_is_ipv4);
    EXPECT_EQ(best->source, make_ipv4(10, 201, 0, 2));
}

TEST_F(RouteLab, on_link_destination_has_no_gateway) {
    auto best = routes_->best_route(make_ipv4(10, 201, 0, 9));
    ASSERT_TRUE(best);
    EXPECT_EQ(best->row.next_hop, platform::Ipv4{});
    EXPECT_EQ(best->row.interface_luid, phys_);
}

TEST_F(RouteLab, no_route_is_network_unreachable) {
    auto best = routes_->best_route(make_ipv4(198, 51, 100, 20));
    ASSERT_FALSE(best);
    EXPECT_EQ(best.error().code, 1231u);
}

TEST_F(RouteLab, added_route_shows_in_ip_route_reads_back_and_goes_away_on_delete) {
    ASSERT_TRUE(routes_->add(bypass(1)));
    // Routes added through the table show protocol 76 in ip's output, the tag that later tests use
    // to tell the service's routes apart.
    EXPECT_NE(ip_route().find("198.51.100.20 via 10.201.0.1 dev lkv0 proto 76 metric 1"), std::string::npos)
        << ip_route();
    auto back = routes_->get(bypass(1));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->metric, 1u);
    EXPECT_EQ(back->interface_luid, phys_);
    EXPECT_EQ(back->prefix_length, 32);
    // A second add of an existing route fails with 5010, and the next check shows that a different
    // metric still counts as the same route.
    EXPECT_EQ(routes_->add(bypass(1)).error().code, 5010u);
    EXPECT_EQ(routes_->add(bypass(7)).error().code, 5010u) << "another metric is the same route";
    ASSERT_TRUE(routes_->remove(bypass(1)));
    EXPECT_EQ(ip_route().find("198.51.100.20"), std::string::npos) << ip_route();
    // Once the route is gone, remove and get both return 1168.
    EXPECT_EQ(routes_->remove(bypass(1)).error().code, 1168u);
    EXPECT_EQ(routes_->get(bypass(1)).error().code, 1168u);
}

TEST_F(RouteLab, route_is_found_and_deleted_whatever_metric_the_system_stored) {
    // The system stores metric 50 while the request carries 5: get and remove still match, and get
    // reports the stored 50.
    ASSERT_EQ(sh(ns_->ip() + "route add 10.0.0.0/8 via 10.201.0.1 dev lkv0 proto 76 metric 50"), 0);
    RouteRow lan = bypass(5);
    lan.destination = make_ipv4(10, 0, 0, 0);
    lan.prefix_length = lan.site_prefix_length = 8;
    auto back = routes_->get(lan);
    ASSERT_TRUE(back) << back.error().code << "\n" << ip_route();
    EXPECT_EQ(back->metric, 50u);
    ASSERT_TRUE(routes_->remove(lan));
    EXPECT_EQ(ip_route().find("10.0.0.0/8"), std::string::npos) << ip_route();
}

TEST_F(RouteLab, route_without_our_tag_is_read_but_never_deleted_nor_listed_as_ours) {
    ASSERT_EQ(sh(ns_->ip() + "route add 10.0.0.0/8 via 10.201.0.1 dev lkv0 metric 1"), 0);
    ASSERT_EQ(sh(ns_->ip() + "route add 172.16.0.0/12 via 10.201.0.1 dev lkv0 proto 76 metric 1"), 0);
    RouteRow lan = bypass(1);
    lan.destination = make_ipv4(10, 0, 0, 0);
    lan.prefix_length = lan.site_prefix_length = 8;
    ASSERT_TRUE(routes_->get(lan));
    // An untagged route can be read, but remove answers it with 1168 as if it were missing, and
    // the route stays in the table.
    EXPECT_EQ(routes_->remove(lan).error().code, 1168u);
    EXPECT_NE(ip_route().find("10.0.0.0/8"), std::string::npos) << ip_route();
    ASSERT_TRUE(routes_->add(bypass(1)));
    auto own = routes_->own_routes();
    ASSERT_TRUE(own) << own.error().code;
    std::vector<std::string> prefixes;
    for (const auto& r : *own) {
        EXPECT_EQ(r.interface_luid, phys_);
        EXPECT_EQ(r.protocol, platform::route::protocol_netmgmt);
        prefixes.push_back(platform::ipv4_text(r.destination) + "/" + std::to_string(r.prefix_length));
    }
    std::sort(prefixes.begin(), prefixes.end());
    EXPECT_EQ(prefixes, (std::vector<std::string>{"172.16.0.0/12", "198.51.100.20/32"}));
}

TEST_F(RouteLab, half_default_routes_go_into_the_tunnel_on_link) {
    for (uint8_t first : {uint8_t{0}, uint8_t{128}}) {
        RouteRow r;
        r.interface_luid = tun_;
        r.destination = make_ipv4(first, 0, 0, 0);
        r.prefix_length = r.site_prefix_length = 1;
        r.metric = 5;
        ASSERT_TRUE(routes_->add(r));
        EXPECT_EQ(routes_->get(r)->metric, 5u);
    }
    const std::string table = ip_route();
    EXPECT_NE(table.find("0.0.0.0/1 dev lktun0 proto 76 scope link metric 5"), std::string::npos) << table;
    EXPECT_NE(table.find("128.0.0.0/1 dev lktun0 proto 76 scope link metric 5"), std::string::npos) << table;
    // The tunnel now carries what has no more specific route.
    EXPECT_EQ(routes_->best_route(make_ipv4(198, 51, 100, 20))->row.interface_luid, tun_);
}

TEST_F(RouteLab, a_learned_path_mtu_is_no_route_of_the_table) {
    // A router whose onward link is 1400 answers a full-size DF ping with "fragmentation needed",
    // and the kernel keeps that path MTU as an exception beside the default route.
    test_support::NetworkNamespace router("rtr");
    ASSERT_TRUE(router.ok());
    const std::string rip = router.ip();
    ASSERT_EQ(sh(ns_->ip() + "link set lkv1 netns " + router.name()), 0);
    ASSERT_EQ(sh(rip + "addr add 10.201.0.1/24 dev lkv1 && " + rip + "link set lkv1 up && " + rip +
                 "link add lkd0 mtu 1400 type veth peer name lkd1 && " + rip + "link set lkd0 up && " + rip +
                 "link set lkd1 up && " + rip +
                 "route add 198.51.100.0/24 dev lkd0 && " + router.exec() +
                 "sysctl -qw net.ipv4.ip_forward=1"),
              0);
    ASSERT_EQ(sh(ns_->ip() + "route add default via 10.201.0.1"), 0);
    (void)sh(ns_->exec() + "ping -q -M do -s 1472 -c 3 -i 0.2 -W 1 198.51.100.20 >/dev/null 2>&1");
    const std::string cache = sh_out(ns_->ip() + "-4 route show cache");
    ASSERT_NE(cache.find("198.51.100.20 via 10.201.0.1 dev lkv0"), std::string::npos) << cache;
    ASSERT_NE(cache.find("mtu 1400"), std::string::npos) << cache;

    ASSERT_TRUE(routes_->add(bypass(1)));
    // The /32 bypass and the cached exception name the same destination and gateway; get must
    // return the table's route with its metric 1.
    auto back = routes_->get(bypass(1));
    ASSERT_TRUE(back) << back.error().code;
    EXPECT_EQ(back->metric, 1u) << "the exception was read as the endpoint's route";
    auto own = routes_->own_routes();
    ASSERT_TRUE(own);
    EXPECT_EQ(own->size(), 1u);
    // way_out must pass over both the exception and the service's own /32 and land on the default
    // route, prefix 0.
    auto way = routes_->way_out(make_ipv4(198, 51, 100, 20), tun_);
    ASSERT_TRUE(way);
    EXPECT_EQ(way->row.prefix_length, 0) << "the way out is the default route, not the exception";
    ASSERT_TRUE(routes_->remove(bypass(1)));
    EXPECT_EQ(routes_->get(bypass(1)).error().code, 1168u);
    // The exception went nowhere: only real routes were read and removed.
    EXPECT_NE(sh_out(ns_->ip() + "-4 route show cache").find("mtu 1400"), std::string::npos);
}

TEST_F(RouteLab, route_on_a_missing_interface_fails) {
    RouteRow r = bypass(1);
    // An ifindex that names no link in the namespace; add reports 1168.
    r.interface_luid = platform::luid_from_ifindex(0xFFFFF0, platform::if_type_ethernet);
    EXPECT_EQ(routes_->add(r).error().code, 1168u);
}

}  // namespace

TEST_F(RouteLab, way_out_is_the_route_without_the_services_own_and_not_through_the_tunnel) {
    ASSERT_EQ(sh(ns_->ip() + "route add default via 10.201.0.1"), 0);
    // What a connect adds: the halves of the default into the tunnel and the endpoint's bypass.
    ASSERT_EQ(sh(ns_->ip() + "route add 0.0.0.0/1 dev lktun0 proto 76 && " + ns_->ip() +
                 "route add 128.0.0.0/1 dev lktun0 proto 76 && " + ns_->ip() +
                 "route add 198.51.100.20/32 via 10.201.0.9 dev lkv0 proto 76"),
              0);
    // Another program's more specific route through the tunnel is no way out either.
    ASSERT_EQ(sh(ns_->ip() + "route add 198.51.100.0/24 dev lktun0"), 0);
    auto way = routes_->way_out(make_ipv4(198, 51, 100, 20), tun_);
    ASSERT_TRUE(way) << way.error().code;
    EXPECT_EQ(way->row.interface_luid, phys_);
    EXPECT_EQ(way->row.next_hop, make_ipv4(10, 201, 0, 1));
    ASSERT_TRUE(way->source_is_ipv4);
    EXPECT_EQ(way->source, make_ipv4(10, 201, 0, 2));

    // The more specific of two ways, and the lower metric of two equal ones.
    ASSERT_EQ(sh(ns_->ip() + "route add 198.51.0.0/16 via 10.201.0.7 metric 20 && " + ns_->ip() +
                 "route add 198.51.0.0/16 via 10.201.0.8 metric 10"),
              0);
    // Both /16 routes beat the /0 default on prefix length; between the two, metric 10 beats 20,
    // so the next hop is 10.201.0.8.
    way = routes_->way_out(make_ipv4(198, 51, 100, 20), tun_);
    ASSERT_TRUE(way);
    EXPECT_EQ(way->row.next_hop, make_ipv4(10, 201, 0, 8));

    // Flushing lkv0 drops every route through it: the default, the /16s and the connected /24.
    // Only tunnel and tagged routes remain, all of them left out, so way_out gives not_found.
    ASSERT_EQ(sh(ns_->ip() + "route flush dev lkv0"), 0);
    way = routes_->way_out(make_ipv4(198, 51, 100, 20), tun_);
    ASSERT_FALSE(way);
    EXPECT_EQ(way.error().code, platform::route::code::not_found);
}

TEST_F(RouteLab, the_change_watch_wakes_on_a_route_an_address_a_link_the_ruleset_and_on_wake) {
    // Each change must make the next wait() return true; wake() then makes wait() return false,
    // which is how a wake is told apart from a change.
    auto watch = platform::route::open_linux_change_watch();
    ASSERT_TRUE(watch) << watch.error().code;
    for (const std::string& change :
         {ns_->ip() + "route add 10.9.0.0/16 via 10.201.0.1", ns_->ip() + "addr add 10.201.0.3/24 dev lkv0",
          ns_->ip() + "link set lkv1 down", ns_->exec() + "nft add table inet lkwatch",
          ns_->exec() + "nft add chain inet lkwatch c", ns_->exec() + "nft flush ruleset"}) {
        // One change and then one wait, so each wake-up is tied to the change named in the failure
        // message.
        ASSERT_EQ(sh(change), 0);
        auto seen = (*watch)->wait();
        ASSERT_TRUE(seen) << change;
        EXPECT_TRUE(*seen) << change;
    }
    (*watch)->wake();
    auto woken = (*watch)->wait();
    ASSERT_TRUE(woken);
    EXPECT_FALSE(*woken);
}
