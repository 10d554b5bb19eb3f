/*
 * Checks the address parsers and writers for both families. IPv4 text must be exactly four plain
 * decimal parts, stored as one host-order integer. IPv6 parsing must accept full, compressed and
 * dotted-tail forms, and writing must give back the shortest lowercase text.
 */
#include "base/ipv4.h"

#include <gtest/gtest.h>

#include "base/ip_address.h"

namespace {

TEST(Ipv4, parses_dotted_decimal_in_host_order) {
    auto a = platform::parse_ipv4("203.0.113.7");
    ASSERT_TRUE(a);
    // Host order puts the first part in the top byte: 203 is 0xCB, 0 is 0x00, 113 is 0x71 and 7 is
    // 0x07, which gives 0xCB007107.
    EXPECT_EQ(a->value, 0xCB007107u);
    EXPECT_EQ(platform::ipv4_text(*a), "203.0.113.7");
    EXPECT_EQ(platform::ipv4_text(platform::Ipv4{}), "0.0.0.0");
}

TEST(Ipv4, refuses_anything_but_four_decimal_parts) {
    for (const char* bad : {"", "1.2.3", "1.2.3.4.5", "256.1.1.1", "01.2.3.4", "1.2.3.4 ", " 1.2.3.4",
                            "1.2.3.-4", "0x1.2.3.4", "::1", "1.2.3.4/32", "a.b.c.d", "1..2.3"}) {
        EXPECT_FALSE(platform::parse_ipv4(bad)) << bad;
    }
    // The explicit length of 12 keeps the bytes after the NUL in the view, so the parser must not
    // stop at the first zero byte the way a C string would.
    EXPECT_FALSE(platform::parse_ipv4(std::string_view("1.2.3.4\0junk", 12))) << "a NUL inside";
}

TEST(Ipv6, parses_the_systems_forms_and_writes_the_shortest) {
    struct Case {
        const char* text;
        const char* shortest;
        uint8_t first, last;
    } cases[] = {
        {"::1", "::1", 0x00, 0x01},
        {"2001:db8::7", "2001:db8::7", 0x20, 0x07},
        {"2001:0DB8:0000:0000:0000:0000:0000:0007", "2001:db8::7", 0x20, 0x07},
        {"::ffff:203.0.113.7", "::ffff:203.0.113.7", 0x00, 0x07},
        {"fe80::1:2", "fe80::1:2", 0xFE, 0x02},
        {"ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 0xFF,
         0xFF},
    };
    for (const auto& c : cases) {
        auto a = platform::parse_ipv6(c.text);
        ASSERT_TRUE(a) << c.text;
        EXPECT_EQ((*a)[0], c.first) << c.text;
        EXPECT_EQ((*a)[15], c.last) << c.text;
        // The fully written form collapses to 2001:db8::7. The dotted tail is written back only
        // for the ::ffff: case; the all-ones address comes back as eight hex groups.
        EXPECT_EQ(platform::ipv6_text(*a), c.shortest) << c.text;
        // IpAddress::of on the 16 bytes must equal the braced value with false, an empty second
        // member and those same bytes.
        EXPECT_EQ(platform::IpAddress::of(*a), (platform::IpAddress{false, {}, *a}));
    }
}

TEST(Ipv6, refuses_other_texts) {
    for (const char* bad : {"", "1.2.3.4", "::1::2", "2001:db8::12345", "[::1]", "::1 ", " ::1", "::1/128",
                            "g::1", "1:2:3:4:5:6:7:8:9", "fe80::1%eth0"}) {
        EXPECT_FALSE(platform::parse_ipv6(bad)) << bad;
    }
    EXPECT_FALSE(platform::parse_ipv6(std::string_view("::1\0junk", 8))) << "a NUL inside";
    // Forty-six colons must be refused on length alone, even though every character is one an
    // address may contain.
    EXPECT_FALSE(platform::parse_ipv6(std::string(46, ':'))) << "longer than any address text";
}

}  // namespace
