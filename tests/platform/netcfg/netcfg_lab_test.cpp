// The Linux interface calls against a TUN device in a namespace of the test's own.
#include <gtest/gtest.h>

#include "platform/netcfg.h"
#include "support/child_process.h"
#include "support/network_namespace.h"

namespace {
using test_support::sh;
using test_support::sh_out;

// Each test gets a fresh namespace holding a TUN device named lktun0. The configuration object is
// made only after the test has entered that namespace.
class NetcfgLab : public ::testing::Test {
protected:
    void SetUp() override {
        // The setup below creates a namespace and a TUN device, which needs root.
        LK_REQUIRE_ROOT();
        ns_ = std::make_unique<test_support::NetworkNamespace>("nc");
        ASSERT_TRUE(ns_->ok());
        // The device is made through the namespace's ip command prefix before entering, so the
        // code under test finds an existing interface.
        ASSERT_EQ(sh(ns_->ip() + "tuntap add mode tun name lktun0"), 0);
        ASSERT_TRUE(ns_->enter());
        // It is made after enter(), so its interface calls run from inside the test namespace.
        cfg_ = platform::netcfg::make_linux_interface_config();
    }
    std::unique_ptr<test_support::NetworkNamespace> ns_;
    std::unique_ptr<platform::netcfg::InterfaceConfig> cfg_;
};

TEST_F(NetcfgLab, tun_device_is_a_tunnel_interface_and_maps_both_ways) {
    auto luid = cfg_->luid_from_name("lktun0");
    ASSERT_TRUE(luid) << luid.error().code;
    // The type is read back out of the LUID value: a TUN device must give if_type_tunnel, and lo
    // must give 24.
    EXPECT_EQ(platform::if_type_from_luid(*luid), platform::if_type_tunnel);
    auto by_index = cfg_->luid_from_index(platform::ifindex_from_luid(*luid));
    ASSERT_TRUE(by_index);
    EXPECT_EQ(*by_index, *luid);
    EXPECT_EQ(*cfg_->name_from_luid(*luid), "lktun0");
    auto lo = cfg_->luid_from_name("lo");
    ASSERT_TRUE(lo);
    EXPECT_EQ(platform::if_type_from_luid(*lo), 24);
}

TEST_F(NetcfgLab, address_is_a_slash32_without_gateway_and_link_comes_up) {
    const uint64_t luid = *cfg_->luid_from_name("lktun0");
    ASSERT_TRUE(cfg_->set_ipv4_address(luid, platform::make_ipv4(10, 66, 0, 2)));
    // Setting an address that is already present must still succeed.
    ASSERT_TRUE(cfg_->set_ipv4_address(luid, platform::make_ipv4(10, 66, 0, 2)))
        << "setting it again succeeds";
    ASSERT_TRUE(cfg_->set_link_up(luid));
    const std::string addr = sh_out(ns_->ip() + "-4 -o addr show dev lktun0");
    // The address carries a /32 prefix and no default route appears, so no gateway was installed.
    EXPECT_NE(addr.find("inet 10.66.0.2/32"), std::string::npos) << addr;
    EXPECT_EQ(sh_out(ns_->ip() + "-4 route show default"), "");
    EXPECT_NE(sh_out(ns_->ip() + "-o link show dev lktun0").find(",UP"), std::string::npos);
}

TEST_F(NetcfgLab, mtu_is_set_and_read_back) {
    const uint64_t luid = *cfg_->luid_from_name("lktun0");
    ASSERT_TRUE(cfg_->set_mtu(luid, 1280));
    EXPECT_EQ(*cfg_->get_mtu(luid), 1280u);
    EXPECT_NE(sh_out(ns_->ip() + "-o link show dev lktun0").find("mtu 1280"), std::string::npos);
    // The MTU is changed outside the object, so get_mtu must query the system each time rather
    // than return the last value it set.
    sh(ns_->ip() + "link set dev lktun0 mtu 1400");
    EXPECT_EQ(*cfg_->get_mtu(luid), 1400u) << "read back is what the system holds now";
}

TEST_F(NetcfgLab, failures_carry_windows_numbers) {
    const uint64_t luid = *cfg_->luid_from_name("lktun0");
    // 0xFFFFF0 is an index that no interface in the fresh namespace has.
    const uint64_t gone = platform::luid_from_ifindex(0xFFFFF0, platform::if_type_tunnel);
    struct Case {
        const char* what;
        uint32_t got;
        uint32_t want;
    } cases[] = {
        {"mtu of a missing interface", cfg_->get_mtu(gone).error().code, 1168},
        {"set mtu of a missing interface", cfg_->set_mtu(gone, 1280).error().code, 1168},
        {"address on a missing interface",
         cfg_->set_ipv4_address(gone, platform::make_ipv4(1, 2, 3, 4)).error().code, 1168},
        {"link up of a missing interface", cfg_->set_link_up(gone).error().code, 1168},
        {"missing name", cfg_->luid_from_name("lknothere").error().code, 1168},
        {"mtu below the minimum", cfg_->set_mtu(luid, 10).error().code, 87},
    };
    // Every failure must come back as the listed numeric code: 1168 for each missing interface or
    // name, and 87 for an MTU below the minimum.
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

}  // namespace
