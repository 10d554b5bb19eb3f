/*
 * Drives the JSON reader's parse over fixed inputs and checks what comes back. For malformed text
 * it checks the exact fault message with line and column. For good text it checks the value, its
 * number kind, blanks, repeated members, escapes and nesting depth. Two printing helpers from the
 * same header are checked too: found_text, which names a value's kind inside fault messages, and
 * format_double. Each table row stands alone, so a new case is one more row.
 */
#include "ipc/json_reader.h"

#include <gtest/gtest.h>

#include <string>

using ipc::json::parse;
using ipc::json::Value;

namespace {

struct FaultCase {
    std::string input;
    std::string message;  // text with its position
};

TEST(JsonReader, every_fault_has_its_text_and_position) {
    const FaultCase cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"   ", "EOF while parsing a value at line 1 column 3"},
        {"[1,", "EOF while parsing a value at line 1 column 3"},
        {"{\"a\":1,", "EOF while parsing a value at line 1 column 7"},
        {"nul", "EOF while parsing a value at line 1 column 3"},
        {"-", "EOF while parsing a value at line 1 column 1"},
        {"1.", "EOF while parsing a value at line 1 column 2"},
        {"1e+", "EOF while parsing a value at line 1 column 3"},
        {"[", "EOF while parsing a list at line 1 column 1"},
        {"[1", "EOF while parsing a list at line 1 column 2"},
        {"[[]", "EOF while parsing a list at line 1 column 3"},
        {"{", "EOF while parsing an object at line 1 column 1"},
        {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
        {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
        {"\"abc", "EOF while parsing a string at line 1 column 4"},
        {"\"a\\", "EOF while parsing a string at line 1 column 3"},
        {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
        {"{\"ab", "EOF while parsing a string at line 1 column 4"},
        {"x", "expected value at line 1 column 1"},
        {"[,1]", "expected value at line 1 column 2"},
        {"{\"a\":}", "expected value at line 1 column 6"},
        {"+1", "expected value at line 1 column 1"},
        {".5", "expected value at line 1 column 1"},
        {"nulx", "expected ident at line 1 column 4"},
        {"tru e", "expected ident at line 1 column 4"},
        {"[fals]", "expected ident at line 1 column 6"},
        {"{\"a\" 1}", "expected `:` at line 1 column 6"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
        {"{1:2}", "key must be a string at line 1 column 2"},
        {"{,}", "key must be a string at line 1 column 2"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {"{\"a\":1,}", "trailing comma at line 1 column 8"},
        {"1 2", "trailing characters at line 1 column 3"},
        {"{\"a\":1}x", "trailing characters at line 1 column 8"},
        {"\"a\"\"b\"", "trailing characters at line 1 column 4"},
        {"01", "invalid number at line 1 column 2"},
        {"-x", "invalid number at line 1 column 2"},
        {"1.x", "invalid number at line 1 column 3"},
        {"1ex", "invalid number at line 1 column 3"},
        {"-01", "invalid number at line 1 column 3"},
        {"1e400", "number out of range at line 1 column 5"},
        {"[-1.5e999]", "number out of range at line 1 column 9"},
        {"\"\\x\"", "invalid escape at line 1 column 3"},
        {"\"\\uDC00\"", "invalid unicode code point at line 1 column 7"},
        {"\"a\xff\"", "invalid unicode code point at line 1 column 4"},
        {"\"\xc0\x80\"", "invalid unicode code point at line 1 column 4"},
        {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 5"},
        {"\"\\uD800\"", "lone leading surrogate in hex escape at line 1 column 8"},
        {"\"\\uD800\\n\"", "lone leading surrogate in hex escape at line 1 column 9"},
        {"\"\\uD800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
        {"\"\\u12G4\"", "unexpected end of hex escape at line 1 column 6"},
        {"\"\\u1G34\"", "unexpected end of hex escape at line 1 column 5"},
        {"\"\\u123G\"", "unexpected end of hex escape at line 1 column 7"},
        {"\"\\u123", "EOF while parsing a string at line 1 column 6"},
        {"\"\\u", "EOF while parsing a string at line 1 column 3"},
        {"\"\\uD800\\uZ\"", "unexpected end of hex escape at line 1 column 10"},
        {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {std::string("\"\0\"", 3),
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 2"},
        {std::string(129, '['), "recursion limit exceeded at line 1 column 129"},
        {"[\n1,\n]", "trailing comma at line 3 column 1"},
        {"\n", "EOF while parsing a value at line 2 column 0"},
        {"{\"a\":\n  tru}", "expected ident at line 2 column 6"},
    };
    // ASSERT stops at the first input that parses, so error() is only read from a failed result.
    for (const auto& c : cases) {
        const auto r = parse(c.input);
        ASSERT_FALSE(r.has_value()) << "input: " << c.input;
        EXPECT_EQ(r.error().message(), c.message) << "input: " << c.input;
    }
}

// Depth 128 is the most accepted, and arrays and objects count alike: 128 nested objects pass and
// one more wrapping object fails.
TEST(JsonReader, nests_up_to_128_levels) {
    const std::string deep = std::string(128, '[') + std::string(128, ']');
    EXPECT_TRUE(parse(deep).has_value());
    std::string objects;
    for (int i = 0; i < 128; ++i) objects += "{\"a\":";
    objects += "1" + std::string(128, '}');
    EXPECT_TRUE(parse(objects).has_value());
    // text is the fault without its position, so the column of the 129th opener need not be worked
    // out here.
    EXPECT_EQ(parse("{\"a\":" + objects + "}").error().text, "recursion limit exceeded");
}

TEST(JsonReader, takes_one_value_with_white_space_around) {
    // Space, tab, CR and LF are skipped on both sides of the single value, and the result equals
    // the generic Value::parse of the bare text.
    const auto v = parse(" \t\r\n{\"a\":[1,2]} \r\n\t");
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(*v, Value::parse(R"({"a":[1,2]})"));
}

// Repeated names are not refused by parse: the later value replaces the earlier, leaving one
// member. read_record, tested elsewhere, refuses them instead.
TEST(JsonReader, repeated_member_keeps_the_last_value) {
    const auto v = parse(R"({"id":1,"id":2})");
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ((*v)["id"], 2u);
    EXPECT_EQ(v->size(), 1u);
}

// Non-negative integers become unsigned and negative ones signed. Anything past those ranges
// becomes a double, as does a fraction, an exponent or -0. 18446744073709551616 is one past the
// unsigned maximum and one below INT64_MIN also falls to float. -0 stays float so its sign
// survives. 1e-400 parses as a float while 1e400 above is refused.
TEST(JsonReader, numbers_keep_their_kind) {
    struct Row {
        std::string text;
        Value::value_t type;
    };
    const Row rows[] = {
        {"0", Value::value_t::number_unsigned},
        {"18446744073709551615", Value::value_t::number_unsigned},
        {"18446744073709551616", Value::value_t::number_float},
        {"-1", Value::value_t::number_integer},
        {"-9223372036854775808", Value::value_t::number_integer},
        {"-9223372036854775809", Value::value_t::number_float},
        {"-0", Value::value_t::number_float},
        {"1.0", Value::value_t::number_float},
        {"1e2", Value::value_t::number_float},
        {"1e-400", Value::value_t::number_float},
    };
    for (const auto& row : rows) {
        const auto v = parse(row.text);
        ASSERT_TRUE(v.has_value()) << row.text;
        EXPECT_EQ(v->type(), row.type) << row.text;
    }
    EXPECT_EQ(parse("-9223372036854775808")->get<std::int64_t>(), INT64_MIN);
    EXPECT_TRUE(std::signbit(parse("-0")->get<double>()));
    EXPECT_EQ(parse("1.5e3")->get<double>(), 1500.0);
}

TEST(JsonReader, decodes_escapes) {
    const auto v = parse(R"("\"\\\/\b\f\n\r\t\u00e9\u20ac\ud83d\ude00")");
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(v->get<std::string>(), "\"\\/\b\f\n\r\t\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80");
    EXPECT_EQ(parse(R"("\u0000")")->get<std::string>(), std::string("\0", 1));
    EXPECT_EQ(parse("\"\xf0\x9f\x98\x80\"")->get<std::string>(), "\xf0\x9f\x98\x80");
}

TEST(JsonReader, found_texts_name_what_was_there) {
    struct Row {
        std::string json;
        std::string found;
    };
    const Row rows[] = {
        {"null", "null"},
        {"true", "boolean `true`"},
        {"5", "integer `5`"},
        {"-1", "integer `-1`"},
        {"1.0", "floating point `1.0`"},
        {"1e300", "floating point `1e300`"},
        {"0.5", "floating point `0.5`"},
        {R"("a\"b\\c\n")", "string \"a\\\"b\\\\c\\n\""},
        {"[]", "sequence"},
        {"{}", "map"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(ipc::json::found_text(*parse(row.json)), row.found) << row.json;
    }
}

// Whole numbers get .0 appended. The rows put the switch to exponent form between 1e15 and 1e16
// and between 1e-5 and 1e-6. Exponents have no plus sign and no leading zeros, as in 1e16 and
// 1.5e-7.
TEST(JsonReader, doubles_print_shortest_with_point_zero) {
    struct Row {
        double v;
        std::string text;
    };
    const Row rows[] = {
        {1.0, "1.0"},
        {-0.0, "-0.0"},
        {0.1, "0.1"},
        {1500.0, "1500.0"},
        {1e15, "1000000000000000.0"},
        {1e16, "1e16"},
        {1e300, "1e300"},
        {1.5e-7, "1.5e-7"},
        {0.0001, "0.0001"},
        {0.00001, "0.00001"},
        {1e-6, "1e-6"},
        {123456789012345680000.0, "1.2345678901234568e20"},
        {-2.5, "-2.5"},
    };
    for (const auto& row : rows) EXPECT_EQ(ipc::json::format_double(row.v), row.text);
}

}  // namespace
