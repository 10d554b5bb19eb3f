// The nftables filtering calls in a namespace of the test's own.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <regex>

#include "lk/unique_fd.h"
#include "platform/firewall.h"
#include "support/child_process.h"
#include "support/icmpv6_message.h"
#include "support/network_namespace.h"

namespace {
using namespace platform::firewall;
using test_support::sh;
using test_support::sh_out;

// Every key shares all but its last byte, so nn tells the provider (1), the sublayer (2) and each
// filter apart. In the table the key text ends with 41 and nn in two hex digits, so nn 7 shows as
// 4107}.
platform::Guid key(uint8_t nn) {
    platform::Guid g{0x7CDE1F0A, 0x39EF, 0x4CB7, {0x9D, 0x0A, 0x00, 0x83, 0x42, 0x7A, 0x41, nn}};
    return g;
}

// Every filter belongs to provider key(1) and sublayer key(2) and is on the IPv4 connect layer
// unless told otherwise. Empty conditions match every packet of the layer, as the block-all cases
// below rely on.
Filter filter(uint8_t nn, const char* name, uint8_t weight, Action action, Conditions c = {},
              Layer layer = Layer::connect_v4) {
    return Filter{key(nn), name, key(1), key(2), layer, weight, std::move(c), action};
}

// Each test gets a fresh network namespace that the test thread enters, so the larkspire table it
// reads and writes belongs to that namespace alone.
class FirewallLab : public ::testing::Test {
protected:
    void SetUp() override {
        LK_REQUIRE_ROOT();
        ns_ = std::make_unique<test_support::NetworkNamespace>("fw");
        ASSERT_TRUE(ns_->ok());
        ASSERT_TRUE(ns_->enter());
        // The platform and engine are made after enter, so they are made inside the namespace.
        fw_ = make_linux_filter_platform();
        auto e = fw_->open_engine();
        // Failures carry a numeric code, printed here in hex.
        ASSERT_TRUE(e) << std::hex << e.error().code;
        engine_ = std::move(*e);
    }
    // Lists the table inside the namespace; error output is merged in, so a missing table shows up
    // as nft's own message in the returned text.
    std::string table() { return sh_out(ns_->exec() + "nft list table inet larkspire 2>&1"); }
    // Provider key(1) first, then sublayer key(2) under it; filters need the sublayer to exist, as
    // sublayer_not_found shows further down.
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
    // Inside a transaction nothing reaches nftables until commit, so the table does not exist yet.
    EXPECT_EQ(table().find("larkspire {"), std::string::npos) << "nothing before the commit";
    ASSERT_TRUE(engine_->transaction_commit());

    const std::string t = table();
    const auto pos = [&](const char* s) { return t.find(s); };
    ASSERT_NE(pos("hook output"), std::string::npos) << t;
    EXPECT_NE(pos("policy accept"), std::string::npos);
    EXPECT_NE(pos("{7CDE1F0A-39EF-4CB7-9D0A-0083427A4101} Larkspire VPN"), std::string::npos) << t;
    // Rule order in the listing: the loopback accept first, then filters by falling weight, 25
    // (key 7), 15 (key 3), then the two weight-10 filters, key 4 before key 5.
    const auto lo = pos("oifname \"lo\" accept"), k7 = pos("4107}"), k3 = pos("4103}"), k4 = pos("4104}"),
               k5 = pos("4105}");
    ASSERT_TRUE(lo != std::string::npos && k7 != std::string::npos && k3 != std::string::npos &&
                k4 != std::string::npos && k5 != std::string::npos)
        << t;
    EXPECT_TRUE(lo < k7 && k7 < k3 && k3 < k4 && k4 < k5) << t;
    EXPECT_NE(pos("ip daddr 203.0.113.7"), std::string::npos);
    // The DNS permit's local_interface, a LUID from ifindex 1, is written as oif "lo", and every
    // rule carries a counter.
    EXPECT_NE(pos("th dport 53 oif \"lo\" counter packets 0 bytes 0 accept"), std::string::npos) << t;
    EXPECT_EQ(pos("ct state"), std::string::npos) << "no rule asks conntrack: each holds for every packet\n"
                                                  << t;

    // A filter read back by key returns the name and weight it was added with.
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
    // Added at weights 10, 15 and 25 but listed as 25 (0x13), 15 (6), 10 (8): each add takes its
    // place by weight instead of going to the end.
    EXPECT_TRUE(t.find("4113}") < t.find("4106}") && t.find("4106}") < t.find("4108}")) << t;
}

TEST_F(FirewallLab, abort_and_a_failed_commit_leave_nothing) {
    ASSERT_TRUE(engine_->transaction_begin());
    install_base();
    ASSERT_TRUE(engine_->add_filter(filter(8, "block", 10, Action::block)));
    ASSERT_TRUE(engine_->transaction_abort());
    // After abort the table was never made, so nft answers that there is no such file.
    EXPECT_NE(table().find("No such file"), std::string::npos) << table();

    ASSERT_TRUE(engine_->transaction_begin());
    install_base();
    ASSERT_TRUE(engine_->add_filter(filter(8, "block", 10, Action::block)));
    // Someone else takes the chain's name with another hook: the batch cannot apply.
    ASSERT_EQ(sh(ns_->exec() + "nft add table inet larkspire && " + ns_->exec() +
                 "nft 'add chain inet larkspire output { type filter hook input priority 0; }'"),
              0);
    // The batch fails as a whole: the table someone else made holds neither the provider name nor
    // any key text, which would all contain 41.
    auto commit = engine_->transaction_commit();
    ASSERT_FALSE(commit);
    const std::string t = table();
    EXPECT_EQ(t.find("Larkspire"), std::string::npos) << t;
    EXPECT_EQ(t.find("41"), std::string::npos) << t;
}

TEST_F(FirewallLab, deletes_by_key_and_reports_fwp_codes) {
    install_base();
    ASSERT_TRUE(engine_->add_filter(filter(8, "block", 10, Action::block)));
    // A sublayer or provider that a filter still uses cannot be deleted (in_use), and adding a key
    // twice gives already_exists.
    EXPECT_EQ(engine_->delete_sublayer(key(2)).error().code, fwp::in_use);
    EXPECT_EQ(engine_->delete_provider(key(1)).error().code, fwp::in_use);
    EXPECT_EQ(engine_->add_provider({key(1), "again"}).error().code, fwp::already_exists);
    EXPECT_EQ(engine_->add_filter(filter(8, "block", 10, Action::block)).error().code, fwp::already_exists);
    ASSERT_TRUE(engine_->delete_filter(key(8)));
    EXPECT_EQ(table().find("4108}"), std::string::npos);
    // Deleting or getting a filter that is gone both give the raw code 0x80320003.
    EXPECT_EQ(engine_->delete_filter(key(8)).error().code, 0x80320003u);
    EXPECT_EQ(engine_->get_filter(key(8)).error().code, 0x80320003u);
    // Deletes succeed in the order filter, sublayer, provider, each once nothing uses it, and the
    // provider is then unknown to get and delete alike.
    ASSERT_TRUE(engine_->delete_sublayer(key(2)));
    ASSERT_TRUE(engine_->delete_provider(key(1)));
    EXPECT_EQ(engine_->get_provider(key(1)).error().code, fwp::provider_not_found);
    EXPECT_EQ(engine_->delete_provider(key(1)).error().code, fwp::provider_not_found);
    // A filter whose sublayer is gone fails with sublayer_not_found.
    EXPECT_EQ(engine_->add_filter(filter(8, "block", 10, Action::block)).error().code,
              fwp::sublayer_not_found);
}

TEST_F(FirewallLab, app_id_needs_the_program_file) {
    // A program path that does not exist yields file_not_found.
    EXPECT_EQ(fw_->app_id_from_file_name("/nonexistent/larkspire_desktop").error().code, fwp::file_not_found);
}

// The test's namespace (10.9.0.1, fd09::1) joined by a veth pair to a peer (10.9.0.2, fd09::2),
// with a machine table of its own that lets every established flow out, as ufw and firewalld do.
class FlowLab : public FirewallLab {
protected:
    void SetUp() override {
        FirewallLab::SetUp();
        // If the base SetUp skipped or failed, the namespace and engine it should have made cannot
        // be relied on, so nothing more is built.
        if (IsSkipped() || HasFatalFailure()) return;
        peer_ = std::make_unique<test_support::NetworkNamespace>("fwp");
        ASSERT_TRUE(peer_->ok());
        const std::string a = ns_->ip(), b = peer_->ip();
        // nodad skips duplicate address detection, so the IPv6 addresses can be used at once.
        ASSERT_EQ(
            sh(a + "link add lkfa type veth peer name lkfb netns " + peer_->name() + " && " + a +
               "addr add 10.9.0.1/24 dev lkfa && " + a + "-6 addr add fd09::1/64 dev lkfa nodad && " + b +
               "addr add 10.9.0.2/24 dev lkfb && " + b + "-6 addr add fd09::2/64 dev lkfb nodad && " + a +
               "link set lkfa up && " + b + "link set lkfb up"),
            0);
        // The machine's own table accepts established and related flows at the same output hook
        // and priority 0. An accept in one base chain does not spare a packet from the other
        // chains on that hook, so a larkspire drop still holds.
        ASSERT_EQ(
            sh(ns_->exec() + "nft 'add table inet machine; add chain inet machine out { type filter hook "
                             "output priority 0; policy accept; }; add rule inet machine out ct state "
                             "established,related accept'"),
            0);
    }
    // The provider and sublayer are added fresh each time, so the test must delete them again
    // before it calls install a second time.
    void install(const Filter& f) {
        install_base();
        ASSERT_TRUE(engine_->add_filter(f));
    }
    // The packets the rule of filter NN has met; -1 without it.
    long met(uint8_t nn) {
        char k[8];
        // The key text that ends the rule's comment, e.g. nn 8 gives 4108}.
        std::snprintf(k, sizeof k, "41%02X}", nn);
        std::smatch m;
        const std::string t = table();
        // Takes the packet count from the counter on the rule line that ends with that key text.
        const std::regex rule("counter packets ([0-9]+) bytes [0-9]+ [^\n]*" + std::string(k));
        return std::regex_search(t, m, rule) ? std::stol(m[1]) : -1;
    }
    // A socket made in the peer's namespace, where it stays.
    lk::UniqueFd peer_socket(int family, int type, int protocol) {
        // A socket keeps the namespace it was made in, so a server made here receives on the
        // peer's veth end although the test thread stays in ns_.
        lk::UniqueFd fd;
        test_support::in_namespace(
            peer_->fd(), [&] { fd = lk::UniqueFd(::socket(family, type | SOCK_CLOEXEC, protocol)); });
        return fd;
    }
    std::unique_ptr<test_support::NetworkNamespace> peer_;
};

sockaddr_storage address(int family, uint16_t port, bool peer) {
    sockaddr_storage ss{};
    if (family == AF_INET) {
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        a->sin_family = AF_INET;
        a->sin_port = htons(port);
        inet_pton(AF_INET, peer ? "10.9.0.2" : "10.9.0.1", &a->sin_addr);
    } else {
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(port);
        inet_pton(AF_INET6, peer ? "fd09::2" : "fd09::1", &a->sin6_addr);
    }
    return ss;
}

// Waits up to event_limit for data; true only when poll reports the one descriptor ready, false on
// a timeout or an error.
bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(test_support::event_limit).count())) == 1;
}

// A flow that conntrack knows as established before the filters go in meets them with every
// packet: its next datagram never leaves (the send fails at once), whatever the machine's own
// table accepts.
TEST_F(FlowLab, an_established_flow_is_held_to_filters_added_after_it_began) {
    struct Case {
        const char* name;
        int family;
        uint16_t port;
        Filter filter;
    };
    Conditions dns;
    dns.remote_port = 53;
    const Case cases[] = {
        {"kill switch: IPv4", AF_INET, 7000, filter(8, "Larkspire block external IPv4", 10, Action::block)},
        {"external DNS", AF_INET, 53, filter(4, "Larkspire block external DNS", 10, Action::block, dns)},
        {"IPv6", AF_INET6, 7000,
         filter(5, "Larkspire block IPv6 while connected", 10, Action::block, {}, Layer::connect_v6)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto there = address(c.family, c.port, true);
        // The address length must match the family, or bind and connect reject it.
        const socklen_t len = c.family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
        auto server = peer_socket(c.family, SOCK_DGRAM, 0);
        ASSERT_TRUE(server);
        ASSERT_EQ(::bind(server.get(), reinterpret_cast<const sockaddr*>(&there), len), 0);
        lk::UniqueFd client(::socket(c.family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        // A connected datagram socket has a fixed peer, so errors about that path come back to
        // this socket on later sends.
        ASSERT_EQ(::connect(client.get(), reinterpret_cast<const sockaddr*>(&there), len), 0);
        // One exchange each way: conntrack has the flow as established.
        ASSERT_EQ(::send(client.get(), "q", 1, 0), 1);
        ASSERT_TRUE(readable(server.get()));
        sockaddr_storage from{};
        socklen_t from_len = sizeof from;
        char byte;
        // recvfrom records the client's address so the reply goes back along the same flow.
        ASSERT_EQ(::recvfrom(server.get(), &byte, 1, 0, reinterpret_cast<sockaddr*>(&from), &from_len), 1);
        ASSERT_EQ(::sendto(server.get(), "a", 1, 0, reinterpret_cast<sockaddr*>(&from), from_len), 1);
        ASSERT_TRUE(readable(client.get()));
        // Both directions have now been seen, so conntrack holds the flow as established and the
        // machine table accepts it.
        ASSERT_EQ(::recv(client.get(), &byte, 1, 0), 1);

        // The filter goes in only now, after the flow began.
        install(c.filter);
        // A refused datagram fails its send (EPERM); the rule's refusal comes back to the socket
        // too, and fails the send after it before anything is sent (EHOSTUNREACH; EACCES, as
        // IPv6 reads "administratively prohibited").
        long refused = 0;
        // Four sends: the first to reach the rule is dropped with EPERM, and a refusal queued on
        // the socket may fail a later send before it leaves, so at least one EPERM is required and
        // only the EPERM sends reached the rule.
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(::send(client.get(), "q", 1, 0), -1) << "datagram " << i << " left";
            const int err = errno;
            EXPECT_TRUE(err == EPERM || err == EHOSTUNREACH || err == EACCES) << err;
            refused += err == EPERM;
        }
        EXPECT_GT(refused, 0);
        // data4[7] is the nn given to filter, so the rule's counter must equal the EPERM sends
        // exactly.
        EXPECT_EQ(met(c.filter.key.data4[7]), refused) << "every datagram that was sent met the rule";
        // Torn down in the order their dependencies allow, so that the next case can call install
        // again.
        ASSERT_TRUE(engine_->delete_filter(c.filter.key));
        ASSERT_TRUE(engine_->delete_sublayer(key(2)));
        ASSERT_TRUE(engine_->delete_provider(key(1)));
        ssize_t sent = ::send(client.get(), "q", 1, 0);
        // A refusal still queued on the socket may fail the first send; it is sent once more, but
        // an EPERM means a rule still dropped it and is not retried.
        if (sent < 0 && errno != EPERM) sent = ::send(client.get(), "q", 1, 0);
        EXPECT_EQ(sent, 1) << "without the filter the flow goes on";
    }
}

// A TUN device of the test's own, up: a link without a link layer, as the tunnel's.
class Tun {
public:
    // Opens the TUN clone device and names the interface with TUNSETIFF; IFF_NO_PI leaves out the
    // packet-info header. On failure fd_ is released, which ok() reports, and the interface lasts
    // only as long as fd_ stays open.
    explicit Tun(const std::string& name) : fd_(::open("/dev/net/tun", O_RDWR | O_CLOEXEC)) {
        ifreq r{};
        r.ifr_flags = IFF_TUN | IFF_NO_PI;
        // snprintf cuts the name to fit IFNAMSIZ with its terminating zero.
        std::snprintf(r.ifr_name, IFNAMSIZ, "%s", name.c_str());
        if (fd_ && ::ioctl(fd_.get(), TUNSETIFF, &r) != 0) fd_.reset();
    }
    bool ok() const { return bool(fd_); }

private:
    lk::UniqueFd fd_;
};

// IPv6 is blocked, but an Ethernet link's own neighbour discovery still goes out (as ARP does for
// IPv4), so the link keeps its neighbours and addresses; nothing of it goes into a tunnel.
TEST_F(FlowLab, only_neighbour_discovery_of_a_link_with_a_link_layer_passes_the_ipv6_block) {
    Tun tun("lkft0");
    ASSERT_TRUE(tun.ok());
    // A link-local address lets the TUN link send neighbour discovery messages of its own.
    ASSERT_EQ(sh(ns_->ip() + "link set lkft0 up && " + ns_->ip() + "-6 addr add fe80::9/64 dev lkft0 nodad"),
              0);
    install(filter(5, "Larkspire block external IPv6", 10, Action::block, {}, Layer::connect_v6));
    struct Case {
        const char* name;
        uint8_t type;
        const char* ifname;
        const char* to;
        int hops;
        int expected;
    };
    // Only neighbour discovery passes, only on the veth link, and only at hop limit 255. The same
    // solicitation at hop limit 64, an echo request, or either message on the TUN link meets the
    // block and fails with EPERM, where 0 means the send succeeded.
    const Case cases[] = {
        {"neighbour solicitation", ND_NEIGHBOR_SOLICIT, "lkfa", "fd09::2", 255, 0},
        {"neighbour advertisement", ND_NEIGHBOR_ADVERT, "lkfa", "fd09::2", 255, 0},
        {"router solicitation", ND_ROUTER_SOLICIT, "lkfa", "ff02::2", 255, 0},
        {"solicitation that could be routed", ND_NEIGHBOR_SOLICIT, "lkfa", "fd09::2", 64, EPERM},
        {"echo request at hop limit 255", ICMP6_ECHO_REQUEST, "lkfa", "fd09::2", 255, EPERM},
        {"router solicitation into a tunnel", ND_ROUTER_SOLICIT, "lkft0", "ff02::2", 255, EPERM},
        {"neighbour solicitation into a tunnel", ND_NEIGHBOR_SOLICIT, "lkft0", "ff02::1:ff00:1", 255, EPERM},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(test_support::send_icmpv6(c.type, c.ifname, c.to, c.hops), c.expected);
    }
}

}  // namespace
