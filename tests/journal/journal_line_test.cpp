/*
 * Tests the encoding and decoding of one journal line. encode_record writes a compact JSON object
 * with kind first and the variant's members in declared order, and decode_record reads it back
 * into an equal RecoveryRecord. The reader takes any member order, unknown members and surrounding
 * whitespace. It refuses anything else with recovery_journal_failed and a message giving the
 * fault's line and column.
 */
#include "service/journal/journal_line.h"

#include <gtest/gtest.h>

namespace {
using namespace journal;

TEST(JournalLine, writes_compact_lines_kind_first_members_in_order) {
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
        auto line = encode_record(c.record);
        ASSERT_TRUE(line) << line.error().message;
        EXPECT_EQ(*line, c.line);
        auto back = decode_record(c.line);
        ASSERT_TRUE(back) << c.line << ": " << back.error().message;
        EXPECT_EQ(*back, c.record);
    }
}

TEST(JournalLine, reads_other_member_orders_extra_members_and_surrounding_whitespace) {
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
        // Members the kind does not have are skipped whatever they hold, also before `kind`.
        {R"({"family":"x","interface_luid":-1,"kind":"dns_set","interface_guid":"G"})", DnsSet{"G"}},
    };
    for (const auto& c : cases) {
        auto back = decode_record(c.line);
        ASSERT_TRUE(back) << c.line << ": " << back.error().message;
        EXPECT_EQ(*back, c.record) << c.line;
    }
}

TEST(JournalLine, refuses_lines_that_are_not_one_record_with_the_readers_text) {
    struct Case {
        const char* line;
        const char* message;
    } cases[] = {
        {"   ", "EOF while parsing a value at line 1 column 3"},
        {R"({"kind":"tunnel_started","interface_luid":1}{"kind":"tunnel_started","interface_luid":1})",
         "trailing characters at line 1 column 45"},
        {R"({"kind":"tunnel_started","interface_luid":1} x)", "trailing characters at line 1 column 46"},
        {R"(["tunnel_started",1])",
         "invalid type: sequence, expected internally tagged enum RecoveryRecord at line 1 column 0"},
        {R"("tunnel_started")",
         "invalid type: string \"tunnel_started\", expected internally tagged enum RecoveryRecord at line 1 "
         "column 16"},
        {R"({"interface_luid":1})", "missing field `kind` at line 1 column 20"},
        {R"({"kind":"tunnel_started","kind":"tunnel_started","interface_luid":1})",
         "duplicate field `kind` at line 1 column 31"},
        {R"({"kind":1,"interface_luid":1})",
         "invalid type: integer `1`, expected variant identifier at line 1 column 9"},
        {R"({"kind":"Tunnel_Started","interface_luid":1})",
         "unknown variant `Tunnel_Started`, expected one of `tunnel_started`, `route_added`, `dns_set`, "
         "`wfp_installed` at line 1 column 24"},
        {R"({"kind":"tunnel_started"})", "missing field `interface_luid` at line 1 column 25"},
        {R"({"kind":"tunnel_started","interface_luid":1,"interface_luid":1})",
         "duplicate field `interface_luid` at line 1 column 60"},
        {R"({"kind":"tunnel_started","interface_luid":18446744073709551616})",
         "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 62"},
        {R"({"kind":"tunnel_started","interface_luid":-1})",
         "invalid value: integer `-1`, expected u64 at line 1 column 44"},
        {R"({"kind":"tunnel_started","interface_luid":-0})",
         "invalid type: floating point `-0.0`, expected u64 at line 1 column 44"},
        {R"({"kind":"tunnel_started","interface_luid":1.0})",
         "invalid type: floating point `1.0`, expected u64 at line 1 column 45"},
        {R"({"kind":"tunnel_started","interface_luid":1e2})",
         "invalid type: floating point `100.0`, expected u64 at line 1 column 45"},
        {R"({"kind":"tunnel_started","interface_luid":"1"})",
         "invalid type: string \"1\", expected u64 at line 1 column 45"},
        {R"({"kind":"route_added","family":65536,"prefix":"p","next_hop":"n","interface_luid":3})",
         "invalid value: integer `65536`, expected u16 at line 1 column 36"},
        {R"({"kind":"route_added","family":2,"prefix":1,"next_hop":"n","interface_luid":3})",
         "invalid type: integer `1`, expected a string at line 1 column 43"},
        {R"({"kind":"dns_set","interface_guid":null})",
         "invalid type: null, expected a string at line 1 column 39"},
        {R"({"kind":"wfp_installed","provider_key":"a"})",
         "missing field `sublayer_key` at line 1 column 43"},
        {R"({"kind":"dns_set","interface_guid":"G")", "EOF while parsing an object at line 1 column 38"},
        // The whole line is read before the kind's members: a later fault wins over a member's.
        {R"({"kind":"tunnel_started","interface_luid":"x","y":})", "expected value at line 1 column 51"},
    };
    for (const auto& c : cases) {
        auto back = decode_record(c.line);
        ASSERT_FALSE(back) << c.line;
        EXPECT_EQ(back.error().code.spelling(), "recovery_journal_failed");
        EXPECT_EQ(back.error().message, c.message) << c.line;
    }
}

TEST(JournalLine, refuses_nesting_deeper_than_128) {
    // nested(d) puts d-1 brackets inside the outer object, so the object counts as level one and
    // nested(128) reaches depth 128.
    auto nested = [](int depth) {
        std::string s = R"({"kind":"dns_set","interface_guid":"G","x":)";
        for (int i = 1; i < depth; ++i) s += "[";
        for (int i = 1; i < depth; ++i) s += "]";
        return s + "}";
    };
    EXPECT_TRUE(decode_record(nested(128)));
    auto deep = decode_record(nested(129));
    ASSERT_FALSE(deep);
    // The prefix up to the colon after "x" is 43 characters, so the 128th bracket, the 129th
    // level, sits at column 171.
    EXPECT_EQ(deep.error().message, "recursion limit exceeded at line 1 column 171");
}

}  // namespace
