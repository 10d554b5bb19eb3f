/*
 * Checks write, which turns a Value into compact JSON text or an error string, and the Writer
 * builder, which emits members in the order they are called. The tests pin down escaping, key
 * order and number forms. They also check that text which is not UTF-8 is refused and that parse
 * reads the output back unchanged.
 */
#include "ipc/json_writer.h"

#include <gtest/gtest.h>

#include "ipc/json_texts.h"

using ipc::json::Value;
using ipc::json::write;

namespace {

TEST(JsonWriter, escapes_only_quote_backslash_and_control_characters) {
    const Value v = std::string("\"\\/\b\f\n\r\t\x01\x1f\x7f \xc3\xa9") + std::string(1, '\0');
    EXPECT_EQ(*write(v), "\"\\\"\\\\/\\b\\f\\n\\r\\t\\u0001\\u001f\x7f \xc3\xa9\\u0000\"");
}

// The writer and the reader's error texts quote through one escaper, each in its own form.
TEST(JsonWriter, the_two_quoting_forms) {
    struct Case {
        std::string text, json, found;
    } cases[] = {
        {"plain /\xc3\xa9", "\"plain /\xc3\xa9\"", "string \"plain /\xc3\xa9\""},
        {"\"\\\t\n\r", "\"\\\"\\\\\\t\\n\\r\"", "string \"\\\"\\\\\\t\\n\\r\""},
        {std::string(1, '\0'), "\"\\u0000\"", "string \"\\0\""},
        {"\b\f", "\"\\b\\f\"", "string \"\\u{8}\\u{c}\""},
        {"\x01\x1f", "\"\\u0001\\u001f\"", "string \"\\u{1}\\u{1f}\""},
        {"\x7f", "\"\x7f\"", "string \"\\u{7f}\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(*write(Value(c.text)), c.json) << c.json;
        EXPECT_EQ(ipc::json::found_string(c.text), c.found) << c.found;
    }
}

// Generic objects come out sorted by the byte order of their names, so uppercase B leads, and the
// nested stats object is sorted too.
TEST(JsonWriter, generic_objects_are_sorted_by_name_at_every_level) {
    Value v = Value::object();
    v["phase"] = "healthy";
    v["connected"] = true;
    v["stats"] = {{"tx_bytes", 2}, {"rx_bytes", 1}, {"last_handshake_sec", 0}};
    v["B"] = nullptr;
    EXPECT_EQ(
        *write(v),
        R"({"B":null,"connected":true,"phase":"healthy","stats":{"last_handshake_sec":0,"rx_bytes":1,"tx_bytes":2}})");
}

TEST(JsonWriter, is_compact_with_plain_numbers) {
    const Value v = Value::parse(R"([ 1 , -2 , 1.5 , 18446744073709551615 , [ ] , { } ])");
    EXPECT_EQ(*write(v), "[1,-2,1.5,18446744073709551615,[],{}]");
}

// Writer calls chain, and finish is called on an rvalue, so the Writer is moved from and used only
// once.
TEST(JsonWriter, records_keep_their_declared_order) {
    ipc::json::Writer w;
    w.begin_object().key("version").unsigned_integer(1).key("id").unsigned_integer(7);
    w.key("list").strings({"a", "b"}).key("ok").boolean(false).key("none").null().end_object();
    EXPECT_EQ(*std::move(w).finish(), R"({"version":1,"id":7,"list":["a","b"],"ok":false,"none":null})");
}

TEST(JsonWriter, refuses_text_that_is_not_utf8) {
    const auto r = write(Value(std::string("\xff")));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "invalid UTF-8 in text");
}

TEST(JsonWriter, reads_back_what_it_wrote) {
    const std::string text = R"({"a":[true,false,null,"x\u0001"],"b":{"c":-5}})";
    const auto v = ipc::json::parse(text);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(*write(*v), text);
}

}  // namespace
