#pragma once
// Our strict JSON reader. The native programs read exactly one value with only white space after
// it, nested at most 128 deep, and report faults with texts that travel to the app inside error
// messages, so the texts and their line/column positions are part of the contract.
//
// Two ways in:
//  - `parse` gives a generic value (nlohmann::json: object members sorted by name in byte order,
//    a repeated name keeps its last value);
//  - `Reader` reads records straight from the text, one token at a time, so that a record can
//    refuse a repeated member and report type faults where they stand (see json_record.h).
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lk/expected.h"
#include "ipc/json_texts.h"

namespace ipc::json {

// A generic JSON value. std::map ordering of std::string is byte order, as the writer needs.
using Value = nlohmann::json;

inline constexpr std::size_t max_depth = 128;

struct Error {
    std::string text;        // the reader's text, e.g. "EOF while parsing a value"
    std::size_t line = 0;    // 1-based
    std::size_t column = 0;  // bytes of that line read up to and including the fault
    bool operator==(const Error&) const = default;
    // "<text> at line L column C"
    std::string message() const;
};

template <class T>
using Parsed = lk::Expected<T, Error>;

// One generic value; anything but white space after it is refused.
Parsed<Value> parse(std::string_view text);

class Reader {
public:
    explicit Reader(std::string_view text) : text_(text) {}

    // Any value, as a generic value (repeated member names: last wins).
    Parsed<Value> value();
    // Any value, checked and dropped.
    Parsed<void> skip();
    // Only white space may follow.
    Parsed<void> finish();

    // Typed scalars. `expected` names the wanted type in a type error ("u16", "a string").
    Parsed<std::uint64_t> unsigned_integer(std::uint64_t max, std::string_view expected);
    Parsed<std::string> string(std::string_view expected = "a string");
    Parsed<bool> boolean(std::string_view expected = "a boolean");
    Parsed<void> null(std::string_view expected);
    // An array of texts ("a sequence" of "a string").
    Parsed<std::vector<std::string>> string_list();
    // The next token is the literal null (white space skipped, nothing consumed).
    bool at_null();
    // The next token starts a text (white space skipped, nothing consumed).
    bool at_string();
    // The next token starts an object (white space skipped, nothing consumed).
    bool at_object();

    // Containers, one level at a time.
    enum class Shape { object, array };
    // An object or an array; anything else is a type error naming `expected`.
    Parsed<Shape> open_record(std::string_view expected);
    Parsed<void> open_array(std::string_view expected);
    Parsed<void> open_object(std::string_view expected);
    // Object: the next member's name, or nullopt when the closing brace is next (left in place).
    // After a name, call colon() and then read the value.
    Parsed<std::optional<std::string>> next_member();
    Parsed<void> colon();
    // Array: true when another element follows (then read it), false at the closing bracket.
    Parsed<bool> next_element();
    Parsed<void> close_object();
    Parsed<void> close_array();

    // A fault of the record being read (missing or repeated member, wrong length), positioned
    // where the reader stands after giving up on the container that `closer` ends.
    Error record_error(std::string text, char closer);
    // A fault at the current place.
    Error error_here(std::string text) const;

private:
    struct Number {
        enum Kind { unsigned_int, negative_int, floating } kind = unsigned_int;
        std::uint64_t u = 0;
        std::int64_t i = 0;
        double d = 0;
    };

    int peek() const { return pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_]) : -1; }
    void eat() { ++pos_; }
    int skip_ws();
    Error error_at(std::size_t index, std::string text) const;
    Error error(std::string text) const { return error_at(pos_, std::move(text)); }
    Error peek_error(std::string text) const;
    Error invalid_type(std::string_view expected);

    Parsed<void> ident(std::string_view rest);
    Parsed<Number> number(bool positive);
    Parsed<std::string> string_body();
    Parsed<void> escape(std::string& out);
    Parsed<std::uint32_t> hex4();
    Parsed<void> push_container();

    std::string_view text_;
    std::size_t pos_ = 0;
    std::vector<bool> first_;  // one entry per open container: no member/element read yet
};

}  // namespace ipc::json
