/*
 * Exercises read_record, which reads a record either as a JSON object keyed by field name or as an
 * array in declared field order. For each field it hands the field's index to a callback that
 * reads and stores the value. read_sample wires a three-field Sample to it and then calls finish.
 * The tests compare the fields read, or the exact refusal message with its position.
 */
#include "ipc/json_record.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

using namespace ipc::json;

namespace {

// A small record: two required counters and one optional text.
struct Sample {
    std::uint64_t a = 0;
    std::uint64_t b = 0;
    std::string c = "default";
};

// The callback receives indexes into this list, so a field's place here is also its array
// position: a is 0, b is 1, c is 2.
constexpr std::array<std::string_view, 3> sample_fields{"a", "b", "c"};
constexpr RecordShape sample_shape{"struct Sample", sample_fields, 2, 2};

// Text left after the record is caught by finish, not by read_record, so finish runs only once the
// record has been read.
Parsed<Sample> read_sample(std::string_view text) {
    Reader r(text);
    Sample s;
    auto seen = read_record(r, sample_shape, [&](Reader& in, std::size_t field) -> Parsed<void> {
        if (field == 2) {
            auto v = in.string();
            if (!v) return lk::unexpected(std::move(v).error());
            s.c = *v;
            return lk::Ok{};
        }
        // Field 0 is capped at 65535 and named u16 in faults. Field 1 takes any unsigned 64-bit
        // value.
        auto v = in.unsigned_integer(field == 0 ? 65535 : UINT64_MAX, field == 0 ? "u16" : "u64");
        if (!v) return lk::unexpected(std::move(v).error());
        (field == 0 ? s.a : s.b) = *v;
        return lk::Ok{};
    });
    if (!seen) return lk::unexpected(std::move(seen).error());
    if (auto e = r.finish(); !e) return lk::unexpected(std::move(e).error());
    return s;
}

TEST(JsonRecord, reads_object_and_array_forms) {
    struct Row {
        std::string text;
        std::uint64_t a, b;
        std::string c;
    };
    // Object members may come in any order, and unknown ones such as zz are skipped together with
    // whatever they contain. c keeps its default in both forms when left out.
    const Row rows[] = {
        {R"({"a":1,"b":2,"c":"x"})", 1, 2, "x"}, {R"({"c":"x","b":2,"a":1,"zz":[{"deep":null}]})", 1, 2, "x"},
        {R"({"a":1,"b":2})", 1, 2, "default"},   {R"([1,2,"x"])", 1, 2, "x"},
        {R"([1,2])", 1, 2, "default"},           {" [ 1 , 2 ] \n", 1, 2, "default"},
    };
    for (const auto& row : rows) {
        const auto s = read_sample(row.text);
        ASSERT_TRUE(s.has_value()) << row.text << ": " << s.error().message();
        EXPECT_EQ(s->a, row.a);
        EXPECT_EQ(s->b, row.b);
        EXPECT_EQ(s->c, row.c);
    }
}

TEST(JsonRecord, refusals_have_their_texts_and_positions) {
    struct Row {
        std::string text;
        std::string message;
    };
    // A duplicate is reported after the repeated key and any blank after it, before its colon, so
    // the space in the second row moves the column from 16 to 17. Missing fields are reported at
    // the closing brace in declared order, a before b. A wrong scalar is refused after it is read,
    // at the closing quote of "1", but a sequence is refused at column 5, before its bracket. A
    // fourth array element counts as trailing characters, and a skipped value must still be
    // well-formed.
    const Row rows[] = {
        {R"({"a":1,"a":2,"b":3})", "duplicate field `a` at line 1 column 10"},
        {R"({"b":1,"a":2,"b" :3})", "duplicate field `b` at line 1 column 17"},
        {R"({"b":1})", "missing field `a` at line 1 column 7"},
        {R"({"c":"x"})", "missing field `a` at line 1 column 9"},
        {R"({"a":1})", "missing field `b` at line 1 column 7"},
        {R"([1])", "invalid length 1, expected struct Sample with 3 elements at line 1 column 3"},
        {R"([])", "invalid length 0, expected struct Sample with 3 elements at line 1 column 2"},
        {R"([1,2,"x",4])", "trailing characters at line 1 column 10"},
        {R"([1,2,"x",])", "trailing comma at line 1 column 10"},
        {R"("a")", "invalid type: string \"a\", expected struct Sample at line 1 column 3"},
        {R"(null)", "invalid type: null, expected struct Sample at line 1 column 4"},
        {R"({"a":"1","b":2})", "invalid type: string \"1\", expected u16 at line 1 column 8"},
        {R"({"a":70000,"b":2})", "invalid value: integer `70000`, expected u16 at line 1 column 10"},
        {R"({"a":-1,"b":2})", "invalid value: integer `-1`, expected u16 at line 1 column 7"},
        {R"({"a":1.0,"b":2})", "invalid type: floating point `1.0`, expected u16 at line 1 column 8"},
        {R"({"a":[1],"b":2})", "invalid type: sequence, expected u16 at line 1 column 5"},
        {R"({"a":1,"b":2,"c":5})", "invalid type: integer `5`, expected a string at line 1 column 18"},
        {R"({"a":1,"b":2} 3)", "trailing characters at line 1 column 15"},
        {R"({"a":1,"b":2,"zz":[})", "expected value at line 1 column 20"},
    };
    for (const auto& row : rows) {
        const auto s = read_sample(row.text);
        ASSERT_FALSE(s.has_value()) << row.text;
        EXPECT_EQ(s.error().message(), row.message) << row.text;
    }
}

}  // namespace
