#include "base/ipv4.h"

#include <gtest/gtest.h>

namespace {

TEST(Ipv4, parses_dotted_decimal_in_host_order) {
    auto a = platform::parse_ipv4("203.0.113.7");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->value, 0xCB007107u);
    EXPECT_EQ(platform::ipv4_text(*a), "203.0.113.7");
    EXPECT_EQ(platform::ipv4_text(platform::Ipv4{}), "0.0.0.0");
}

TEST(Ipv4, refuses_anything_but_four_decimal_parts) {
    for (const char* bad : {"", "1.2.3", "1.2.3.4.5", "256.1.1.1", "01.2.3.4", "1.2.3.4 ", " 1.2.3.4",
                            "1.2.3.-4", "0x1.2.3.4", "::1", "1.2.3.4/32", "a.b.c.d", "1..2.3"}) {
        EXPECT_FALSE(platform::parse_ipv4(bad)) << bad;
    }
    EXPECT_FALSE(platform::parse_ipv4(std::string_view("1.2.3.4\0junk", 12))) << "a NUL inside";
}

}  // namespace
