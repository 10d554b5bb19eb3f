// The network module on the fake layers: route plan, every failure code and message, read-back.
#include "network/network.h"

#include <gtest/gtest.h>

#include "network/probes.h"
#include "platform/fake_dns.h"
#include "platform/fake_lookup.h"
#include "platform/fake_netcfg.h"
#include "platform/fake_route.h"

namespace {
using namespace network;
using platform::make_ipv4;
using platform::route::RouteRow;
namespace route = platform::route;
using namespace std::chrono_literals;
// Fixed address the fake name servers return in the DNS probe cases; a passing probe must hand
// back exactly this list.
const platform::IpAddress site = platform::IpAddress::of(make_ipv4(10, 77, 0, 1));

// Wraps make_ipv4 into an IpAddress so tests can write addresses as four octets.
IpAddress v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    return IpAddress::of(make_ipv4(a, b, c, d));
}
// Builds a non-IPv4 address by clearing the ipv4 flag and setting only the last of the 16 bytes.
// Tests use it wherever an IPv6 input must be refused or skipped.
IpAddress v6_address() {
    IpAddress a;
    a.ipv4 = false;
    a.v6[15] = 1;
    return a;
}

// Members initialise in declaration order. That is why p can bind to links, routes and dns, which
// are declared above it, and why physical can use phys, which links.add has already filled in.
struct NetworkOnFakes : ::testing::Test {
    platform::netcfg::FakeInterfaceConfig links;
    route::FakeRouteTable routes;
    platform::dns::FakeDnsSettings dns;
    Platform p{links, routes, dns};
    SessionNetwork s;
    uint64_t phys = links.add("eth0", 2);
    // The tunnel interface is added with the tunnel type and an MTU of 1420. configure_interface
    // later overwrites that MTU with the config's value.
    uint64_t tun = links.add("larkspire", 9, platform::if_type_tunnel, 1420);
    PhysicalRoute physical{phys, v4(192, 168, 1, 1)};
};

// The resolver lambda counts its calls. That lets the test prove a literal address never reaches
// it, while host names always do.
TEST(ResolveEndpoint, literals_and_lookups) {
    int lookups = 0;
    auto resolver = [&](const std::string& host) -> lk::Expected<std::vector<IpAddress>, std::string> {
        ++lookups;
        if (host == "both.example")
            return std::vector<IpAddress>{v6_address(), v4(203, 0, 113, 7), v4(203, 0, 113, 8)};
        if (host == "v6only.example") return std::vector<IpAddress>{v6_address()};
        return lk::unexpected(std::string("Name or service not known"));
    };
    auto literal = resolve_endpoint("198.51.100.20:51820", resolver);
    ASSERT_TRUE(literal);
    EXPECT_EQ(*literal, (SocketAddressV4{make_ipv4(198, 51, 100, 20), 51820}));
    EXPECT_EQ(lookups, 0) << "a literal is not looked up";
    auto both = resolve_endpoint("both.example:443", resolver);
    ASSERT_TRUE(both);
    EXPECT_EQ(endpoint_text(*both), "203.0.113.7:443");

    // An IPv6 result, whether a literal or the only answer, gives endpoint_ipv4_not_found. A
    // resolver failure passes its own text through as the message. Parse failures use fixed texts:
    // for example, 65536 and -1 fall outside the 16-bit port range, and a missing port or host is
    // an invalid socket address.
    struct Case {
        const char* endpoint;
        ipc::ServiceError error;
    } cases[] = {
        {"[2001:db8::1]:51820", errors::wire_error("endpoint_ipv4_not_found", "endpoint_ipv4_not_found")},
        {"v6only.example:51820", errors::wire_error("endpoint_ipv4_not_found", "endpoint_ipv4_not_found")},
        {"nowhere.example:51820", errors::wire_error("endpoint_resolve_failed", "Name or service not known")},
        {"no-port.example", errors::wire_error("endpoint_resolve_failed", "invalid socket address")},
        {"host:65536", errors::wire_error("endpoint_resolve_failed", "invalid port value")},
        {"host:-1", errors::wire_error("endpoint_resolve_failed", "invalid port value")},
        {":51820", errors::wire_error("endpoint_resolve_failed", "invalid socket address")},
    };
    for (const auto& c : cases) {
        auto r = resolve_endpoint(c.endpoint, resolver);
        ASSERT_FALSE(r) << c.endpoint;
        EXPECT_EQ(r.error(), c.error) << c.endpoint;
    }
}

// Every port form the endpoint check passes resolves to that port.
TEST(ResolveEndpoint, port_forms_the_check_passes_resolve) {
    auto resolver = [](const std::string&) -> lk::Expected<std::vector<IpAddress>, std::string> {
        return std::vector<IpAddress>{v4(203, 0, 113, 7)};
    };
    // A leading '+' and leading zeros are accepted, so "051820" and "0051820" both parse to 51820.
    for (const char* endpoint : {"vpn.example:+51820", "vpn.example:051820", "198.51.100.20:0051820",
                                 "198.51.100.20:+51820", "[2001:db8::1]:51820"}) {
        ipc::PeerConfig config;
        config.tunnel_ip = "10.0.0.2/32";
        config.dns = {"1.1.1.1"};
        config.endpoint = endpoint;
        config.server_public_key = "HIgo9xNzJMWLKASShiTqIybxZ0U3wGLiUeJ1PKf8ykw=";
        config.allowed_ips = {"0.0.0.0/0"};
        config.mtu = 1420;
        // Validation runs first, so the loop only covers endpoint texts the config check lets
        // through.
        ASSERT_TRUE(ipc::validate_peer_config(config)) << endpoint;
        auto r = resolve_endpoint(endpoint, resolver);
        // A bracketed IPv6 literal passes validation but cannot yield an IPv4 endpoint, so
        // resolving it fails with endpoint_ipv4_not_found instead.
        if (std::string_view(endpoint).front() == '[') {
            EXPECT_EQ(r.error().code.spelling(), "endpoint_ipv4_not_found");  // resolved, but IPv6
            continue;
        }
        ASSERT_TRUE(r) << endpoint << ": " << r.error().message;
        EXPECT_EQ(r->port, 51820) << endpoint;
    }
}

// Uses the default system resolver, so this case needs the host to resolve localhost to 127.0.0.1.
TEST(ResolveEndpoint, system_resolver_finds_localhost) {
    auto r = resolve_endpoint("localhost:51820");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->address, make_ipv4(127, 0, 0, 1));
}

// Each ServerAnswer kind maps to one outcome. Only a list of addresses passes. An empty list, a
// resolver that could not start, and a failure with text each give their own code and message.
TEST(DnsProbe, each_answer_of_the_name_servers_has_its_code_and_text) {
    using platform::lookup::Answer;
    struct Case {
        platform::lookup::ServerAnswer told;
        bool passes;
        const char* code;
        const char* message;
    } cases[] = {
        {{Answer::addresses, {}, {site}}, true, "", ""},
        {{Answer::no_addresses, {}, {}}, false, "dns_probe_empty", "dns_probe_empty"},
        {{Answer::no_resolver, {}, {}}, false, "dns_probe_failed", "resolver could not start"},
        {{Answer::failed, "Unknown host", {}}, false, "dns_probe_failed", "Unknown host"},
    };
    for (const auto& c : cases) {
        // A fresh fake is made per case, so asked holds only this probe's questions.
        platform::lookup::FakeNameLookup lookup;
        lookup.server_answer = c.told;
        auto r = dns_probe(lookup, "larkspire.test", 10s);
        // Every answer in this table is final, so the name is asked exactly once; only a no_answer
        // result leads to another question.
        EXPECT_EQ(lookup.asked, std::vector<std::string>{"larkspire.test"}) << "a real answer is not asked again";
        ASSERT_EQ(r.has_value(), c.passes) << c.code;
        if (c.passes) {
            EXPECT_EQ(*r, std::vector<platform::IpAddress>{site}) << "what it found, for the HTTPS probe";
            continue;
        }
        EXPECT_EQ(r.error().code.spelling(), c.code);
        EXPECT_EQ(r.error().message, c.message);
    }
}

// A planned fault on ask_name_servers with code 7 surfaces as dns_probe_failed with the text
// "lookup fault 7". The fault fires once, so the next probe passes.
TEST(DnsProbe, a_failed_question_is_the_resolvers_failure) {
    platform::lookup::FakeNameLookup lookup;
    lookup.server_answer.addresses = {site};
    lookup.faults.fail(platform::lookup::Call::ask_name_servers, 7);
    auto r = dns_probe(lookup, "larkspire.test", 10s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code.spelling(), "dns_probe_failed");
    EXPECT_EQ(r.error().message, "lookup fault 7");
    EXPECT_TRUE(dns_probe(lookup, "larkspire.test", 10s)) << "only the planned call fails";
}

TEST(DnsProbe, a_question_without_an_answer_is_asked_again_within_the_limit) {
    using platform::lookup::Answer;
    const platform::lookup::ServerAnswer lost{Answer::no_answer, "Host name lookup failure", {}};
    {
        platform::lookup::FakeNameLookup lookup;
        // Answers in first_answers are used before server_answer. Here two lost answers come
        // first, and the third question gets site. waits records the time given to each of the
        // three questions: 1s, 1s, then 2s.
        lookup.first_answers = {lost, lost};
        lookup.server_answer.addresses = {site};
        auto r = dns_probe(lookup, "larkspire.test", 10s);
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(*r, std::vector<platform::IpAddress>{site});
        EXPECT_EQ(lookup.waits, (std::vector<std::chrono::seconds>{1s, 1s, 2s}));
    }
    {
        // Never an answer: the waits fill the limit, then a sentence for the person.
        platform::lookup::FakeNameLookup lookup;
        lookup.server_answer = lost;
        auto r = dns_probe(lookup, "larkspire.test", 10s);
        ASSERT_FALSE(r);
        // Waits of 1+1+2+2+2+2 add up to exactly the 10s limit. After the sixth question the probe
        // stops and returns the fixed sentence meant for the user.
        EXPECT_EQ(lookup.waits, (std::vector<std::chrono::seconds>{1s, 1s, 2s, 2s, 2s, 2s}));
        EXPECT_EQ(r.error().code.spelling(), "dns_probe_failed");
        EXPECT_EQ(r.error().message,
                  "Name lookups through the VPN got no answer. Check your internet connection and try again.");
    }
    {
        // No time left still makes one try.
        platform::lookup::FakeNameLookup lookup;
        lookup.server_answer = lost;
        // With a zero limit the probe still asks once and then fails.
        EXPECT_FALSE(dns_probe(lookup, "larkspire.test", 0s));
        EXPECT_EQ(lookup.asked.size(), 1u);
    }
}

TEST(ResolveEndpoint, a_lookup_through_the_layer_keeps_its_order_and_its_error_text) {
    platform::lookup::FakeNameLookup lookup;
    lookup.hosts["vpn.test"] = {v6_address(), v4(198, 51, 100, 7), v4(198, 51, 100, 8)};
    auto resolver = [&](const std::string& host) { return lookup.host_addresses(host); };
    auto r = resolve_endpoint("vpn.test:51820", resolver);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->address, make_ipv4(198, 51, 100, 7));
    lookup.faults.fail(platform::lookup::Call::host_addresses, 11);
    auto failed = resolve_endpoint("vpn.test:51820", resolver);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code.spelling(), "endpoint_resolve_failed");
    EXPECT_EQ(failed.error().message, "lookup fault 11");
}

TEST_F(NetworkOnFakes, best_route_and_its_failures) {
    routes.best = route::BestRoute{RouteRow{phys, {}, 0, make_ipv4(192, 168, 1, 1)}, true,
                                   make_ipv4(192, 168, 1, 5), true};
    auto r = best_route_to(routes, v4(198, 51, 100, 20));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->interface_luid, phys);
    EXPECT_EQ(r->gateway, v4(192, 168, 1, 1));

    EXPECT_EQ(best_route_to(routes, v6_address()).error(), errors::wire_error("ipv4_address_required"));
    // Turning off either IPv4 flag, or asking for an IPv6 destination, gives
    // ipv4_address_required.
    routes.best->source_is_ipv4 = false;
    EXPECT_EQ(best_route_to(routes, v4(1, 2, 3, 4)).error(), errors::wire_error("ipv4_address_required"));
    routes.best->source_is_ipv4 = true;
    routes.best->next_hop_is_ipv4 = false;
    EXPECT_EQ(best_route_to(routes, v4(1, 2, 3, 4)).error(), errors::wire_error("ipv4_address_required"));
    // With no best route in the fake, the call reports best_route_failed with the code text the
    // fake returns.
    routes.best.reset();
    EXPECT_EQ(best_route_to(routes, v4(1, 2, 3, 4)).error(),
              errors::wire_error("best_route_failed", "Win32 error 1231"));
}

TEST(RoutePlan, plans_bypass_and_half_defaults) {
    // Arguments are endpoint, physical luid, gateway and tunnel luid. Entry 0 is the endpoint's
    // /32 on the physical interface at metric 1 via the gateway. Entries 1 and 2 are the two /1
    // halves, which together cover all IPv4 space, on the tunnel at metric 5 with next hop
    // 0.0.0.0.
    auto plan = plan_routes(v4(198, 51, 100, 20), 7, v4(192, 168, 1, 1), 9);
    ASSERT_TRUE(plan);
    EXPECT_EQ((*plan)[0].prefix, "198.51.100.20/32");
    EXPECT_EQ((*plan)[0].interface_luid, 7u);
    EXPECT_EQ((*plan)[0].metric, 1u);
    EXPECT_EQ((*plan)[0].next_hop, v4(192, 168, 1, 1));
    EXPECT_EQ((*plan)[1].prefix, "0.0.0.0/1");
    EXPECT_EQ((*plan)[2].prefix, "128.0.0.0/1");
    for (int i : {1, 2}) {
        EXPECT_EQ((*plan)[i].interface_luid, 9u);
        EXPECT_EQ((*plan)[i].metric, 5u);
        EXPECT_EQ((*plan)[i].next_hop, v4(0, 0, 0, 0));
    }
    // An IPv6 endpoint and an IPv6 gateway are refused with the same code and message.
    const auto refused = errors::wire_error("ipv4_endpoint_required", "Endpoint dan gateway VPN harus IPv4");
    EXPECT_EQ(plan_routes(v6_address(), 7, v4(1, 1, 1, 1), 9).error(), refused);
    EXPECT_EQ(plan_routes(v4(1, 1, 1, 1), 7, v6_address(), 9).error(), refused);
}

TEST(RoutePlan, prefix_texts) {
    // Refused forms: a length over 32, no slash, three octets, an empty length, trailing
    // characters, no address, and a negative length.
    for (const char* bad :
         {"10.0.0.0/33", "10.0.0.0", "10.0.0/8", "10.0.0.0/", "10.0.0.0/8x", "/8", "10.0.0.0/-1"}) {
        EXPECT_EQ(parse_route_prefix(bad).error(), errors::wire_error("route_prefix_invalid")) << bad;
    }
    auto p = parse_route_prefix("172.16.0.0/12");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->address, make_ipv4(172, 16, 0, 0));
    EXPECT_EQ(p->length, 12);
    // route_row turns a planned route into a table row. "/1" becomes site_prefix_length 1, and the
    // lifetimes and protocol get the fixed values asserted below.
    auto row = route_row(PlannedRoute{"0.0.0.0/1", 9, 5, v4(0, 0, 0, 0)});
    ASSERT_TRUE(row);
    EXPECT_EQ(row->site_prefix_length, 1);
    EXPECT_EQ(row->valid_lifetime, 0xFFFFFFFFu);
    EXPECT_EQ(row->preferred_lifetime, 0xFFFFFFFFu);
    EXPECT_EQ(row->protocol, 3u);
    // A non-IPv4 next hop cannot become a row.
    EXPECT_EQ(route_row(PlannedRoute{"0.0.0.0/1", 9, 5, v6_address()}).error(),
              errors::wire_error("ipv4_address_required"));
}

TEST_F(NetworkOnFakes, bypass_route_is_added_read_back_recorded_and_journaled) {
    // The result records the prefix, the next hop as text and the interface. The route also lands
    // in the fake table at metric 1, and the session keeps it keyed by its prefix.
    auto r = add_endpoint_bypass_route(p, s, physical, v4(198, 51, 100, 20));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, (AddedRoute{2, "198.51.100.20/32", "192.168.1.1", phys}));
    ASSERT_EQ(routes.routes.size(), 1u);
    EXPECT_EQ(routes.routes[0].metric, 1u);
    EXPECT_TRUE(s.added_routes.count("198.51.100.20/32"));
}

TEST_F(NetworkOnFakes, on_link_endpoint_has_next_hop_zero) {
    auto r = add_endpoint_bypass_route(p, s, PhysicalRoute{phys, v4(0, 0, 0, 0)}, v4(192, 168, 1, 40));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->next_hop, "0.0.0.0");
}

TEST_F(NetworkOnFakes, existing_bypass_route_is_adopted_with_its_metric_else_mismatch) {
    // A row identical to the planned one is adopted without adding a duplicate. Once its metric is
    // changed to 30, a fresh session gets route_readback_mismatch, the table still holds the
    // single row, and nothing is recorded.
    RouteRow existing = *route_row(PlannedRoute{"198.51.100.20/32", phys, 1, v4(192, 168, 1, 1)});
    routes.routes.push_back(existing);
    EXPECT_TRUE(add_endpoint_bypass_route(p, s, physical, v4(198, 51, 100, 20)));
    routes.routes[0].metric = 30;
    SessionNetwork fresh;
    EXPECT_EQ(add_endpoint_bypass_route(p, fresh, physical, v4(198, 51, 100, 20)).error(),
              errors::wire_error("route_readback_mismatch"));
    EXPECT_EQ(routes.routes.size(), 1u) << "left untouched";
    EXPECT_TRUE(fresh.added_routes.empty());
}

TEST_F(NetworkOnFakes, lan_routes_skip_those_that_exist) {
    routes.routes.push_back(*route_row(PlannedRoute{"192.168.0.0/16", phys, 1, v4(192, 168, 1, 1)}));
    auto r = add_lan_routes(p, s, physical);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->size(), 2u);
    EXPECT_EQ((*r)[0].prefix, "10.0.0.0/8");
    EXPECT_EQ((*r)[1].prefix, "172.16.0.0/12");
    EXPECT_FALSE(s.added_routes.count("192.168.0.0/16"));
    // An IPv6 gateway is refused before any LAN route is added.
    EXPECT_EQ(add_lan_routes(p, s, PhysicalRoute{phys, v6_address()}).error(),
              errors::wire_error("ipv4_gateway_required", "Gateway LAN harus IPv4"));
}

TEST_F(NetworkOnFakes, tunnel_routes_and_the_luid_is_known_even_when_the_first_fails) {
    // Both /1 halves go onto the tunnel with next hop 0.0.0.0.
    auto r = add_tunnel_routes(p, s, tun);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->size(), 2u);
    EXPECT_EQ((*r)[0], (AddedRoute{2, "0.0.0.0/1", "0.0.0.0", tun}));
    EXPECT_EQ((*r)[1].prefix, "128.0.0.0/1");

    SessionNetwork other;
    // Code 5 is planned for the next add. The tunnel luid is stored in the session before the
    // first add fails, so the session still knows which interface it touched.
    routes.faults.fail(route::Call::add, 5);
    EXPECT_EQ(add_tunnel_routes(p, other, tun).error(),
              errors::wire_error("route_create_failed", "Win32 error 5"));
    EXPECT_EQ(other.tunnel_luid, tun);
}

TEST_F(NetworkOnFakes, name_servers_inside_private_ranges_get_host_routes_into_the_tunnel) {
    auto r = add_dns_routes(p, s, tun,
                            {"1.1.1.1", "10.66.0.1", "2606:4700:4700::1111", "172.31.255.1", "172.32.0.1",
                             "192.168.7.53", "10.66.0.1"});
    ASSERT_TRUE(r);
    ASSERT_EQ(r->size(), 3u) << "public, IPv6 and repeated servers get none";
    EXPECT_EQ((*r)[0], (AddedRoute{2, "10.66.0.1/32", "0.0.0.0", tun}));
    EXPECT_EQ((*r)[1].prefix, "172.31.255.1/32");
    EXPECT_EQ((*r)[2].prefix, "192.168.7.53/32");
    EXPECT_EQ(s.added_routes.at("10.66.0.1/32").interface_luid, tun);

    SessionNetwork other;
    routes.routes.clear();
    routes.faults.fail(route::Call::add, 5);
    EXPECT_EQ(add_dns_routes(p, other, tun, {"10.66.0.1"}).error(),
              errors::wire_error("route_create_failed", "Win32 error 5"));
    EXPECT_TRUE(add_dns_routes(p, other, tun, {"8.8.8.8"})->empty());
}

TEST_F(NetworkOnFakes, route_step_failures_carry_their_codes) {
    // In both the bypass and the LAN steps, an add fault maps to route_create_failed and a
    // read-back fault maps to route_readback_failed, each with the code in its message.
    struct Case {
        route::Call call;
        uint32_t code;
        ipc::ServiceError error;
    } cases[] = {
        {route::Call::add, 87, errors::wire_error("route_create_failed", "Win32 error 87")},
        {route::Call::get, 1168, errors::wire_error("route_readback_failed", "Win32 error 1168")},
    };
    for (const auto& c : cases) {
        SessionNetwork fresh;
        routes.routes.clear();
        routes.faults.fail(c.call, c.code);
        EXPECT_EQ(add_endpoint_bypass_route(p, fresh, physical, v4(198, 51, 100, 20)).error(), c.error);
        // The fault is planned again because the bypass call has used it up. The table is cleared
        // again so the LAN step must add its routes rather than adopt them.
        routes.faults.fail(c.call, c.code);
        routes.routes.clear();
        EXPECT_EQ(add_lan_routes(p, fresh, physical).error(), c.error);
    }
}

// Sets only the DNS list and the MTU, which are the two fields configure_interface reads in these
// tests; the MTU defaults to 1280.
ipc::PeerConfig config(std::vector<std::string> dns_list, uint32_t mtu = 1280) {
    ipc::PeerConfig c;
    c.dns = std::move(dns_list);
    c.mtu = mtu;
    return c;
}

TEST_F(NetworkOnFakes, configure_interface_sets_and_reads_back_mtu_and_dns) {
    // The tunnel's MTU goes from 1420 to 1280. The session stores the expected MTU and the DNS
    // list joined by commas, which verify_network later compares against.
    auto r = configure_interface(p, s, tun, config({"1.1.1.1", "8.8.8.8"}));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(links.interfaces[tun].mtu, 1280u);
    EXPECT_EQ(s.expected_mtu, 1280u);
    EXPECT_EQ(s.expected_dns, "1.1.1.1,8.8.8.8");
    // The returned GUID is the journal text of the GUID derived from the tunnel luid: 36
    // characters, beginning with '4' for this luid.
    EXPECT_EQ(r->interface_guid, journal_guid_text(platform::guid_from_luid(tun)));
    EXPECT_EQ(r->interface_guid.size(), 36u);
    EXPECT_EQ(r->interface_guid.front(), '4');
}

TEST_F(NetworkOnFakes, dns_entries_are_written_in_canonical_form) {
    ASSERT_TRUE(
        configure_interface(p, s, tun, config({"2001:0db8:0000:0000:0000:0000:0000:0001", "9.9.9.9"})));
    EXPECT_EQ(s.expected_dns, "2001:db8::1,9.9.9.9");
}

TEST_F(NetworkOnFakes, configure_interface_failures) {
    struct Case {
        const char* what;
        std::function<void()> arrange;
        ipc::PeerConfig cfg;
        ipc::ServiceError error;
    } cases[] = {
        {"mtu refused", [&] { links.faults.fail(platform::netcfg::Call::set_mtu, 87); }, config({"1.1.1.1"}),
         errors::wire_error("interface_update_failed", "Win32 error 87")},
        {"mtu unreadable", [&] { links.faults.fail(platform::netcfg::Call::get_mtu, 1168); },
         config({"1.1.1.1"}), errors::wire_error("interface_verify_failed", "Win32 error 1168")},
        {"mtu differs", [&] { links.reported_mtu = 1500; }, config({"1.1.1.1"}),
         errors::wire_error("mtu_readback_mismatch")},
        {"bad entry", [] {}, config({"1.1.1.1", "dns.example"}), errors::wire_error("invalid_dns")},
        {"empty list", [] {}, config({}),
         errors::wire_error("invalid_dns", "Daftar DNS tunnel tidak boleh kosong")},
        {"dns refused", [&] { dns.faults.fail(platform::dns::Call::set_name_servers, 5); },
         config({"1.1.1.1"}), errors::wire_error("dns_set_failed", "Win32 error 5")},
        {"dns unreadable", [&] { dns.faults.fail(platform::dns::Call::get_name_servers, 31); },
         config({"1.1.1.1"}), errors::wire_error("dns_read_failed", "Win32 error 31")},
        {"dns reordered", [&] { dns.reported = std::optional<std::string>("8.8.8.8;1.1.1.1"); },
         config({"1.1.1.1", "8.8.8.8"}),
         errors::wire_error("dns_readback_mismatch", "DNS interface tidak sesuai; observed=8.8.8.8;1.1.1.1")},
        {"dns gone", [&] { dns.reported = std::optional<std::string>(); }, config({"1.1.1.1"}),
         errors::wire_error("dns_readback_mismatch", "DNS interface tidak sesuai; observed=")},
        {"dns not text", [&] { dns.reported = std::optional<std::string>("1.1.1.1\xff"); },
         config({"1.1.1.1"}), errors::wire_error("dns_decode_failed", "name-server text is not valid UTF-8")},
    };
    // Each case arranges one fault or one fake report. The reports are reset first so an earlier
    // case cannot leak into the next. On every failure the fresh session must not hold
    // expected_dns.
    for (auto& c : cases) {
        links.reported_mtu.reset();
        dns.reported.reset();
        c.arrange();
        SessionNetwork fresh;
        auto r = configure_interface(p, fresh, tun, c.cfg);
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error(), c.error) << c.what;
        EXPECT_FALSE(fresh.expected_dns) << c.what;
    }
    // A luid that links.add never returned cannot be updated, so the MTU step fails with
    // interface_update_failed.
    EXPECT_EQ(configure_interface(p, s, platform::luid_from_ifindex(0, 53), config({"1.1.1.1"}))
                  .error()
                  .code.spelling(),
              "interface_update_failed");
}

TEST_F(NetworkOnFakes, verify_network_finds_each_change_gone) {
    ASSERT_TRUE(add_endpoint_bypass_route(p, s, physical, v4(198, 51, 100, 20)));
    ASSERT_TRUE(add_tunnel_routes(p, s, tun));
    ASSERT_TRUE(configure_interface(p, s, tun, config({"1.1.1.1", "8.8.8.8"})));
    int firewall_checks = 0;
    auto firewall = [&]() -> ipc::Result<> {
        ++firewall_checks;
        return ipc::Ok{};
    };
    // With all three steps applied, verification passes and calls the firewall check exactly once.
    ASSERT_TRUE(verify_network(p, s, firewall));
    EXPECT_EQ(firewall_checks, 1);

    // Each change below is undone before the next, so each error comes from one changed piece: the
    // DNS text, then the MTU, then a removed route.
    dns.servers[platform::guid_text(platform::guid_from_luid(tun))] = "9.9.9.9";
    EXPECT_EQ(verify_network(p, s, firewall).error(), errors::wire_error("dns_readback_mismatch"));
    dns.servers[platform::guid_text(platform::guid_from_luid(tun))] = "1.1.1.1,8.8.8.8";
    links.interfaces[tun].mtu = 1400;
    EXPECT_EQ(verify_network(p, s, firewall).error(), errors::wire_error("mtu_readback_mismatch"));
    links.interfaces[tun].mtu = 1280;
    routes.routes.erase(routes.routes.begin());
    EXPECT_EQ(verify_network(p, s, firewall).error(),
              errors::wire_error("route_verify_failed", "Win32 error 1168"));

    // The session fields are checked in order: an empty session lacks the tunnel luid; with only
    // the luid, the MTU is unknown; with the MTU set, the DNS is unknown. Once expected_mtu is
    // set, a get_mtu fault gives interface_verify_failed rather than the DNS error, so the MTU is
    // read before the DNS is compared.
    SessionNetwork empty;
    EXPECT_EQ(verify_network(p, empty, firewall).error(), errors::wire_error("tunnel_luid_missing"));
    SessionNetwork no_mtu;
    no_mtu.tunnel_luid = tun;
    EXPECT_EQ(verify_network(p, no_mtu, firewall).error(), errors::wire_error("mtu_readback_mismatch"));
    no_mtu.expected_mtu = 1280;
    EXPECT_EQ(verify_network(p, no_mtu, firewall).error(), errors::wire_error("dns_readback_mismatch"));
    links.faults.fail(platform::netcfg::Call::get_mtu, 1168);
    EXPECT_EQ(verify_network(p, no_mtu, firewall).error(),
              errors::wire_error("interface_verify_failed", "Win32 error 1168"));
}

}  // namespace

namespace {

// PlatformError holds a Win32 code and an errno. A nonzero errno is reported as the system's text
// plus "(os error N)". A zero errno falls back to "Win32 error N".
TEST(DnsErrors, a_file_system_cause_is_said_in_the_systems_words_else_the_win32_number) {
    struct Case {
        platform::PlatformError error;
        const char* message;
    } cases[] = {
        {{31, EROFS}, "Read-only file system (os error 30)"},
        {{31, ENOSPC}, "No space left on device (os error 28)"},
        {{1168, 0}, "Win32 error 1168"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(network::dns_error(errors::Code::dns_set_failed, c.error),
                  errors::wire_error("dns_set_failed", c.message));
    }
}

// journal_guid_text must round-trip. The parser refuses empty text, braces, a dropped first
// character, a non-hex final character, and a '0' in place of the hyphen at index 8.
TEST(DnsErrors, journal_guid_text_reads_back_and_refuses_other_text) {
    const auto guid = platform::guid_from_luid(platform::luid_from_ifindex(0x1234, platform::if_type_tunnel));
    const std::string text = network::journal_guid_text(guid);
    EXPECT_EQ(network::guid_from_journal_text(text), guid);
    for (const std::string& bad : {std::string(""), "{" + text + "}", text.substr(1),
                                   text.substr(0, 35) + "G", text.substr(0, 8) + "0" + text.substr(9)}) {
        EXPECT_EQ(network::guid_from_journal_text(bad), std::nullopt) << bad;
    }
}

}  // namespace
