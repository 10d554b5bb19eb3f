/*
 * Exercises the fake interface configuration. It records every call in order, and its fault table
 * fails a chosen call with a given code. The failed call is either the nth of one kind or the nth
 * call of any kind.
 */
#include <gtest/gtest.h>

#include "platform/fake_netcfg.h"

namespace {
using platform::netcfg::Call;
using platform::netcfg::FakeInterfaceConfig;

TEST(FakeInterfaceConfig, records_calls_and_fails_the_nth_of_a_kind) {
    FakeInterfaceConfig fake;
    const uint64_t luid = fake.add("tun0", 7, platform::if_type_tunnel);
    // Only the second set_mtu fails, with code 5. That failure leaves the stored MTU at 1400, and
    // the failed call is still recorded.
    fake.faults.fail(Call::set_mtu, 5, 2);
    EXPECT_TRUE(fake.set_mtu(luid, 1400));
    auto second = fake.set_mtu(luid, 1280);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().code, 5u);
    EXPECT_EQ(*fake.get_mtu(luid), 1400u);
    EXPECT_EQ(fake.faults.calls(), (std::vector<Call>{Call::set_mtu, Call::set_mtu, Call::get_mtu}));
}

TEST(FakeInterfaceConfig, fails_the_nth_call_of_any_kind) {
    FakeInterfaceConfig fake;
    const uint64_t luid = fake.add("tun0", 7, platform::if_type_tunnel);
    // This count runs across kinds: the address call is first, link up is second and get_mtu is
    // the third, so get_mtu fails.
    fake.faults.fail_any(1168, 3);
    EXPECT_TRUE(fake.set_ipv4_address(luid, platform::make_ipv4(10, 0, 0, 2)));
    EXPECT_TRUE(fake.set_link_up(luid));
    auto third = fake.get_mtu(luid);
    ASSERT_FALSE(third);
    EXPECT_EQ(third.error().code, 1168u);
}

TEST(FakeInterfaceConfig, unknown_interface_is_not_found) {
    FakeInterfaceConfig fake;
    EXPECT_EQ(fake.get_mtu(platform::luid_from_ifindex(9, 6)).error().code, 1168u);
    EXPECT_EQ(fake.luid_from_name("nope").error().code, 1168u);
}

}  // namespace
