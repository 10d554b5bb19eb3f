#include "journal_line.h"

#include <gtest/gtest.h>

namespace {
using namespace journal;

TEST(JournalLine, WritesCompactLinesKindFirstMembersInOrder) {
    struct Case {
        RecoveryRecord record;
        const char* line;
    } cases[] = {
        {TunnelStarted{18446744073709551615ull},
         R"({"kind":"tunnel_started","interface_luid":18446744073709551615})"},
        {RouteAdded{2, "0.0.0.0/1", "0.0.0.0", 14918173765664768ull},
         R"({"kind":"route_added","family":2,"prefix":"0.0.0.0/1","next_hop":"0.0.0.0","interface_luid":14918173765664768})"},
        {DnsSet{"4C4B5450-0035-4C4B-8000-000000000007"},
         R"({"kind":"dns_set","interface_guid":"4C4B5450-0035-4C4B-8000-000000000007"})"},
        {WfpInstalled{"7CDE1F0A-39EF-4CB7-9D0A-0083427A4101", "7CDE1F0A-39EF-4CB7-9D0A-0083427A4102"},
         R"({"kind":"wfp_installed","provider_key":"7CDE1F0A-39EF-4CB7-9D0A-0083427A4101","sublayer_key":"7CDE1F0A-39EF-4CB7-9D0A-0083427A4102"})"},
        {DnsSet{"a\"b\\c\n\x01"}, R"({"kind":"dns_set","interface_guid":"a\"b\\c\n\u0001"})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(encode_record(c.record), c.line);
        auto back = decode_record(c.line);
        ASSERT_TRUE(back) << c.line << ": " << back.error().message;
        EXPECT_EQ(*back, c.record);
    }
}

TEST(JournalLine, ReadsOtherMemberOrdersExtraMembersAndSurroundingWhitespace) {
    struct Case {
        const char* line;
        RecoveryRecord record;
    } cases[] = {
        {R"({"interface_luid":7,"kind":"tunnel_started"})", TunnelStarted{7}},
        {R"({"next_hop":"1.2.3.4","interface_luid":1,"prefix":"1.2.3.4/32","family":2,"kind":"route_added"})",
         RouteAdded{2, "1.2.3.4/32", "1.2.3.4", 1}},
        {R"({"kind":"dns_set","comment":"x","interface_guid":"G","comment":[1,{"a":2}]})", DnsSet{"G"}},
        {" \t{\"kind\":\"tunnel_started\",\"interface_luid\":0}\t \r", TunnelStarted{0}},
        {R"({"kind":"route_added","family":23,"prefix":"p","next_hop":"n","interface_luid":3})",
         RouteAdded{23, "p", "n", 3}},
        {R"({"kind":"route_added","family":65535,"prefix":"p","next_hop":"n","interface_luid":3})",
         RouteAdded{65535, "p", "n", 3}},
    };
    for (const auto& c : cases) {
        auto back = decode_record(c.line);
        ASSERT_TRUE(back) << c.line << ": " << back.error().message;
        EXPECT_EQ(*back, c.record) << c.line;
    }
}

TEST(JournalLine, RefusesLinesThatAreNotOneRecord) {
    struct Case {
        const char* line;
        const char* says;  // a part of the message
    } cases[] = {
        {"   ", ""},
        {R"({"kind":"tunnel_started","interface_luid":1}{"kind":"tunnel_started","interface_luid":1})", ""},
        {R"({"kind":"tunnel_started","interface_luid":1} x)", ""},
        {R"(["tunnel_started",1])", "object"},
        {R"("tunnel_started")", "object"},
        {R"({"interface_luid":1})", "missing member `kind`"},
        {R"({"kind":"tunnel_started","kind":"tunnel_started","interface_luid":1})",
         "duplicate member `kind`"},
        {R"({"kind":1,"interface_luid":1})", "`kind`"},
        {R"({"kind":"Tunnel_Started","interface_luid":1})",
         "`tunnel_started`, `route_added`, `dns_set`, `wfp_installed`"},
        {R"({"kind":"tunnel_started"})", "missing member `interface_luid`"},
        {R"({"kind":"tunnel_started","interface_luid":1,"interface_luid":1})",
         "duplicate member `interface_luid`"},
        {R"({"kind":"tunnel_started","interface_luid":18446744073709551616})", "interface_luid"},
        {R"({"kind":"tunnel_started","interface_luid":-1})", "interface_luid"},
        {R"({"kind":"tunnel_started","interface_luid":-0})", "interface_luid"},
        {R"({"kind":"tunnel_started","interface_luid":1.0})", "interface_luid"},
        {R"({"kind":"tunnel_started","interface_luid":1e2})", "interface_luid"},
        {R"({"kind":"tunnel_started","interface_luid":"1"})", "interface_luid"},
        {R"({"kind":"route_added","family":65536,"prefix":"p","next_hop":"n","interface_luid":3})", "family"},
        {R"({"kind":"route_added","family":2,"prefix":1,"next_hop":"n","interface_luid":3})", "prefix"},
        {R"({"kind":"dns_set","interface_guid":null})", "interface_guid"},
        {R"({"kind":"wfp_installed","provider_key":"a"})", "sublayer_key"},
        {R"({"kind":"dns_set","interface_guid":"G")", ""},
    };
    for (const auto& c : cases) {
        auto back = decode_record(c.line);
        ASSERT_FALSE(back) << c.line;
        EXPECT_EQ(back.error().code, "recovery_journal_failed");
        EXPECT_NE(back.error().message.find(c.says), std::string::npos)
            << c.line << " -> " << back.error().message;
        EXPECT_FALSE(back.error().message.empty());
    }
}

TEST(JournalLine, RefusesNestingDeeperThan128) {
    auto nested = [](int depth) {
        std::string s = R"({"kind":"dns_set","interface_guid":"G","x":)";
        for (int i = 1; i < depth; ++i) s += "[";
        for (int i = 1; i < depth; ++i) s += "]";
        return s + "}";
    };
    EXPECT_TRUE(decode_record(nested(128)));
    auto deep = decode_record(nested(129));
    ASSERT_FALSE(deep);
    EXPECT_NE(deep.error().message.find("128"), std::string::npos);
}

}  // namespace
