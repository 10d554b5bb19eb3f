/*
 * Parses JSON text with a recursive-descent Reader. parse builds a whole Value; alternatively,
 * callers drive typed reads step by step: open an object or array, walk it with next_member and
 * colon or with next_element, read each item, then close the container. The first_ stack holds one
 * flag per open container saying whether its next item is the first, so a comma is required
 * between items and refused before the first one; the stack's size is also the nesting depth that
 * push_container checks. Every failure is an Error holding a fixed message plus a line and a
 * column computed from a byte offset. Integers stay exact as 64-bit unsigned or signed values, and
 * every other number becomes a double.
 */
#include "ipc/json_reader.h"

#include <sodium.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "base/c_strtod.h"
#include "base/utf8.h"

namespace ipc::json {

namespace {

constexpr const char* eof_value = "EOF while parsing a value";
constexpr const char* eof_list = "EOF while parsing a list";
constexpr const char* eof_object = "EOF while parsing an object";
constexpr const char* eof_string = "EOF while parsing a string";
constexpr const char* expected_value = "expected value";
constexpr const char* expected_ident = "expected ident";
constexpr const char* expected_colon = "expected `:`";
constexpr const char* expected_list_comma = "expected `,` or `]`";
constexpr const char* expected_object_comma = "expected `,` or `}`";
constexpr const char* key_not_string = "key must be a string";
constexpr const char* trailing_comma = "trailing comma";
constexpr const char* trailing_characters = "trailing characters";
constexpr const char* invalid_number = "invalid number";
constexpr const char* number_out_of_range = "number out of range";
constexpr const char* invalid_escape = "invalid escape";
constexpr const char* invalid_code_point = "invalid unicode code point";
constexpr const char* lone_surrogate = "lone leading surrogate in hex escape";
constexpr const char* end_of_hex = "unexpected end of hex escape";
constexpr const char* control_character = "control character (\\u0000-\\u001F) found while parsing a string";
constexpr const char* recursion_limit = "recursion limit exceeded";

// Takes an int so that the negative end-of-text value from peek is simply not a digit.
bool is_digit(int c) {
    return c >= '0' && c <= '9';
}

}  // namespace

std::string Error::message() const {
    return text + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// The whole text must be one value followed only by whitespace: "1 2" fails with
// trailing_characters at the 2.
Parsed<Value> parse(std::string_view text) {
    Reader r(text);
    auto v = r.value();
    if (!v) return v;
    if (auto end = r.finish(); !end) return lk::unexpected(std::move(end).error());
    return v;
}

// ---- positions -------------------------------------------------------------------------------

Error Reader::error_at(std::size_t index, std::string text) const {
    const std::string_view before = text_.substr(0, index);
    const std::size_t last_lf = before.rfind('\n');
    const std::size_t line_start = last_lf == std::string_view::npos ? 0 : last_lf + 1;
    std::size_t line = 1;
    for (std::size_t i = 0; i < line_start; ++i) line += text_[i] == '\n';
    return Error{std::move(text), line, index - line_start};
}

// A fault found by looking at the next byte counts that byte as read.
Error Reader::peek_error(std::string text) const {
    // With pos_ on the faulting byte, pos_ + 1 makes the column that byte's 1-based column: in
    // "[1,]" the ']' at offset 3 is reported at column 4. At end of text, the index stays at the
    // text's size.
    return error_at(std::min(text_.size(), pos_ + 1), std::move(text));
}

Error Reader::error_here(std::string text) const {
    return error(std::move(text));
}

// Skips whitespace and consumes the next byte if it is the given closer, so the closer is already
// consumed when the error is built.
Error Reader::record_error(std::string text, char closer) {
    skip_ws();
    if (peek() == static_cast<unsigned char>(closer)) eat();
    return error(std::move(text));
}

// Skips only the four JSON whitespace bytes, then returns the next byte through peek, which is
// negative at the end of text.
int Reader::skip_ws() {
    while (pos_ < text_.size()) {
        const char c = text_[pos_];
        if (c != ' ' && c != '\n' && c != '\t' && c != '\r') break;
        ++pos_;
    }
    return peek();
}

// ---- scalars ---------------------------------------------------------------------------------

Parsed<void> Reader::ident(std::string_view rest) {
    // Matches the remaining letters of a literal one byte at a time, consuming each byte before
    // comparing it. So "nul" at end of text fails with eof_value, and "nulL" fails with
    // expected_ident just past the L.
    for (char expected : rest) {
        if (pos_ >= text_.size()) return lk::unexpected(error(eof_value));
        const char c = text_[pos_++];
        if (c != expected) return lk::unexpected(error(expected_ident));
    }
    return lk::Ok{};
}

Parsed<Reader::Number> Reader::number(bool positive) {
    // positive is false when the caller has already consumed a '-', so start steps back one byte
    // to include it in the text given to c_strtod.
    const std::size_t start = positive ? pos_ : pos_ - 1;
    if (pos_ >= text_.size()) return lk::unexpected(error(eof_value));
    const int first = static_cast<unsigned char>(text_[pos_++]);
    bool nonzero_digit = false;
    bool fits_u64 = true;
    std::uint64_t significand = 0;
    // A leading zero may not be followed by another digit: "01" fails with invalid_number at the
    // 1.
    if (first == '0') {
        if (is_digit(peek())) return lk::unexpected(peek_error(invalid_number));
    } else if (first >= '1' && first <= '9') {
        nonzero_digit = true;
        significand = static_cast<std::uint64_t>(first - '0');
        while (is_digit(peek())) {
            const auto digit = static_cast<std::uint64_t>(peek() - '0');
            // Accumulation stops before significand * 10 + digit would pass 2^64 - 1. With
            // significand 1844674407370955161, digit 5 still fits and gives 18446744073709551615,
            // but 6 exceeds (max - 6) / 10 = 1844674407370955160; later digits are only consumed.
            if (fits_u64 && significand > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
                fits_u64 = false;
            }
            if (fits_u64) significand = significand * 10 + digit;
            eat();
        }
    } else {
        return lk::unexpected(error(invalid_number));
    }

    bool is_float = false;
    if (peek() == '.') {
        is_float = true;
        eat();
        std::size_t digits = 0;
        while (is_digit(peek())) {
            // nonzero_digit records whether the value can be nonzero, so a huge exponent on a
            // zero, such as 0.000e99999999999, is not refused below.
            nonzero_digit = nonzero_digit || peek() != '0';
            eat();
            ++digits;
        }
        if (digits == 0) {
            // "1." at end of text is eof_value and "1.x" is invalid_number; both are placed at the
            // byte after the dot.
            return lk::unexpected(peek_error(peek() < 0 ? eof_value : invalid_number));
        }
    }
    if (peek() == 'e' || peek() == 'E') {
        is_float = true;
        eat();
        bool positive_exp = true;
        if (peek() == '+') {
            eat();
        } else if (peek() == '-') {
            positive_exp = false;
            eat();
        }
        if (pos_ >= text_.size()) return lk::unexpected(error(eof_value));
        const int c = static_cast<unsigned char>(text_[pos_++]);
        if (!is_digit(c)) return lk::unexpected(error(invalid_number));
        std::int64_t exp = c - '0';
        bool exp_overflow = false;
        while (is_digit(peek())) {
            eat();
            if (!exp_overflow) {
                exp = exp * 10 + (text_[pos_ - 1] - '0');
                // Once the exponent passes the int32 range it stops accumulating, but its
                // remaining digits are still consumed so the whole token reaches c_strtod.
                exp_overflow = exp > std::numeric_limits<std::int32_t>::max();
                // An exponent too large for any double: refused here unless the value is zero.
                if (exp_overflow && nonzero_digit && positive_exp) {
                    return lk::unexpected(error(number_out_of_range));
                }
            }
        }
    }

    Number n;
    // An integer with no fraction or exponent that fits in 64 bits stays exact; anything else goes
    // to the floating path.
    if (!is_float && fits_u64) {
        if (positive) {
            n.kind = Number::unsigned_int;
            n.u = significand;
            return n;
        }
        constexpr std::uint64_t min_magnitude = std::uint64_t{1} << 63;
        // Magnitudes up to 2^63 fit in int64. 2^63 itself is set to the minimum directly, because
        // negating it as an int64 would overflow. -0 and -9223372036854775809 fall through to a
        // double.
        if (significand != 0 && significand <= min_magnitude) {
            n.kind = Number::negative_int;
            n.i = significand == min_magnitude ? std::numeric_limits<std::int64_t>::min()
                                               : -static_cast<std::int64_t>(significand);
            return n;
        }
    }
    n.kind = Number::floating;
    // The double is parsed from the exact token text, minus sign included. Only an infinite
    // result, such as from 1e400, is refused, as number_out_of_range.
    n.d = base::c_strtod(std::string(text_.substr(start, pos_ - start)));
    if (std::isinf(n.d)) return lk::unexpected(error(number_out_of_range));
    return n;
}

Parsed<std::uint32_t> Reader::hex4() {
    // Takes up to four bytes, fewer near the end of text, and decodes them as two bytes, high byte
    // first: "00e9" gives 0x00E9.
    const std::string_view digits = text_.substr(pos_, 4);
    unsigned char bytes[2] = {};
    std::size_t decoded = 0;
    const char* stop = nullptr;
    const int failed =
        sodium_hex2bin(bytes, sizeof bytes, digits.data(), digits.size(), nullptr, &decoded, &stop);
    if (failed == 0 && decoded == sizeof bytes) {
        pos_ += digits.size();
        return (std::uint32_t{bytes[0]} << 8) | bytes[1];
    }
    // libsodium stops at the first byte that is no digit, and steps back over a digit left without
    // its pair: the digits read are those before `stop`, and that lone one.
    const std::size_t good = static_cast<std::size_t>(stop - digits.data()) + (failed != 0 ? 1 : 0);
    pos_ += good;
    // Every available digit decoded, so fewer than four were left and the text ended inside the
    // escape.
    if (good == digits.size()) return lk::unexpected(error(eof_string));
    // The byte that is no digit counts as read.
    ++pos_;
    return lk::unexpected(error(end_of_hex));
}

Parsed<void> Reader::escape(std::string& out) {
    if (pos_ >= text_.size()) return lk::unexpected(error(eof_string));
    const char c = text_[pos_++];
    switch (c) {
        case '"':
            out += '"';
            return lk::Ok{};
        case '\\':
            out += '\\';
            return lk::Ok{};
        case '/':
            out += '/';
            return lk::Ok{};
        case 'b':
            out += '\b';
            return lk::Ok{};
        case 'f':
            out += '\f';
            return lk::Ok{};
        case 'n':
            out += '\n';
            return lk::Ok{};
        case 'r':
            out += '\r';
            return lk::Ok{};
        case 't':
            out += '\t';
            return lk::Ok{};
        case 'u':
            break;
        default:
            return lk::unexpected(error(invalid_escape));
    }
    auto high = hex4();
    if (!high) return lk::unexpected(std::move(high).error());
    const std::uint32_t n1 = *high;
    if (n1 >= 0xDC00 && n1 <= 0xDFFF) return lk::unexpected(error(invalid_code_point));
    if (n1 < 0xD800 || n1 > 0xDBFF) {
        base::utf8::append(out, n1);
        return lk::Ok{};
    }
    // A high surrogate must be followed by the escape of its low half.
    for (char want : {'\\', 'u'}) {
        if (pos_ >= text_.size()) return lk::unexpected(error(eof_string));
        if (text_[pos_++] != want) return lk::unexpected(error(lone_surrogate));
    }
    auto low = hex4();
    if (!low) return lk::unexpected(std::move(low).error());
    const std::uint32_t n2 = *low;
    if (n2 < 0xDC00 || n2 > 0xDFFF) return lk::unexpected(error(lone_surrogate));
    base::utf8::append(out, (((n1 - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
    return lk::Ok{};
}

// After the opening quotation mark.
Parsed<std::string> Reader::string_body() {
    std::string out;
    bool raw_ok = true;  // raw bytes are checked as UTF-8 once the text is complete
    std::size_t run = pos_;
    for (;;) {
        if (pos_ >= text_.size()) return lk::unexpected(error(eof_string));
        const auto c = static_cast<unsigned char>(text_[pos_]);
        // Raw bytes between escapes are copied one run at a time. The quote and the backslash are
        // ASCII bytes, so a run boundary never falls inside a valid multi-byte sequence, and
        // checking each run alone is enough. An invalid run does not stop the scan: its error is
        // reported only after the closing quote, so a later fault in the same string, such as a
        // bad escape, is reported first.
        if (c == '"' || c == '\\') {
            const std::string_view raw = text_.substr(run, pos_ - run);
            raw_ok = raw_ok && base::utf8::valid(raw);
            out.append(raw);
            ++pos_;
            if (c == '"') break;
            if (auto e = escape(out); !e) return lk::unexpected(std::move(e).error());
            run = pos_;
        } else if (c < 0x20) {
            ++pos_;
            return lk::unexpected(error(control_character));
        } else {
            ++pos_;
        }
    }
    if (!raw_ok) return lk::unexpected(error(invalid_code_point));
    return out;
}

// ---- containers ------------------------------------------------------------------------------

Parsed<void> Reader::push_container() {
    // The depth is checked before the bracket is consumed, so the error points at that bracket.
    // Each opened container pushes one flag, which close_object or close_array pops.
    if (first_.size() >= max_depth) return lk::unexpected(peek_error(recursion_limit));
    eat();
    first_.push_back(true);
    return lk::Ok{};
}

// Accepts either kind of container and tells the caller which one it opened; any other token is
// described by invalid_type.
Parsed<Reader::Shape> Reader::open_record(std::string_view expected) {
    const int c = skip_ws();
    if (c < 0) return lk::unexpected(peek_error(eof_value));
    if (c != '{' && c != '[') return lk::unexpected(invalid_type(expected));
    if (auto e = push_container(); !e) return lk::unexpected(std::move(e).error());
    return c == '{' ? Shape::object : Shape::array;
}

Parsed<void> Reader::open_array(std::string_view expected) {
    const int c = skip_ws();
    if (c < 0) return lk::unexpected(peek_error(eof_value));
    if (c != '[') return lk::unexpected(invalid_type(expected));
    return push_container();
}

Parsed<void> Reader::open_object(std::string_view expected) {
    const int c = skip_ws();
    if (c < 0) return lk::unexpected(peek_error(eof_value));
    if (c != '{') return lk::unexpected(invalid_type(expected));
    return push_container();
}

// Returns an empty optional at '}' without consuming it, leaving that to close_object. After the
// first member a comma is required, and a '}' right after that comma is trailing_comma: {"a":1,}
// fails at the '}'.
Parsed<std::optional<std::string>> Reader::next_member() {
    int c = skip_ws();
    if (c == '}') return std::optional<std::string>{};
    if (c < 0) return lk::unexpected(peek_error(eof_object));
    if (!first_.back()) {
        if (c != ',') return lk::unexpected(peek_error(expected_object_comma));
        eat();
        c = skip_ws();
    }
    first_.back() = false;
    if (c == '"') {
        eat();
        auto key = string_body();
        if (!key) return lk::unexpected(std::move(key).error());
        return std::optional<std::string>(std::move(key).value());
    }
    if (c == '}') return lk::unexpected(peek_error(trailing_comma));
    if (c < 0) return lk::unexpected(peek_error(eof_value));
    return lk::unexpected(peek_error(key_not_string));
}

// The colon between a key and its value; a missing one is reported at the byte found instead.
Parsed<void> Reader::colon() {
    const int c = skip_ws();
    if (c == ':') {
        eat();
        return lk::Ok{};
    }
    if (c < 0) return lk::unexpected(peek_error(eof_object));
    return lk::unexpected(peek_error(expected_colon));
}

// Returns false at ']' without consuming it. "[1 2]" fails with expected_list_comma at the 2, and
// "[1,]" fails with trailing_comma at the ']'.
Parsed<bool> Reader::next_element() {
    int c = skip_ws();
    if (c == ']') return false;
    if (c < 0) return lk::unexpected(peek_error(eof_list));
    if (!first_.back()) {
        if (c != ',') return lk::unexpected(peek_error(expected_list_comma));
        eat();
        c = skip_ws();
        if (c == ']') return lk::unexpected(peek_error(trailing_comma));
        if (c < 0) return lk::unexpected(peek_error(eof_value));
    }
    first_.back() = false;
    return true;
}

// When the next byte is not '}', a ',' is reported as trailing_comma and anything else as
// trailing_characters; neither byte is consumed.
Parsed<void> Reader::close_object() {
    const int c = skip_ws();
    if (c == '}') {
        eat();
        first_.pop_back();
        return lk::Ok{};
    }
    if (c < 0) return lk::unexpected(peek_error(eof_object));
    return lk::unexpected(peek_error(c == ',' ? trailing_comma : trailing_characters));
}

Parsed<void> Reader::close_array() {
    int c = skip_ws();
    if (c == ']') {
        eat();
        first_.pop_back();
        return lk::Ok{};
    }
    if (c < 0) return lk::unexpected(peek_error(eof_list));
    // The comma is consumed so the error falls on the byte after it: a ']' there makes it a
    // trailing comma, and anything else trailing characters.
    if (c == ',') {
        eat();
        c = skip_ws();
        return lk::unexpected(peek_error(c == ']' ? trailing_comma : trailing_characters));
    }
    return lk::unexpected(peek_error(trailing_characters));
}

// ---- values ----------------------------------------------------------------------------------

Parsed<Value> Reader::value() {
    // Dispatches on the first non-space byte. Nested values recurse through value, and
    // push_container bounds the depth.
    const int c = skip_ws();
    switch (c) {
        case -1:
            return lk::unexpected(peek_error(eof_value));
        case 'n':
            eat();
            if (auto e = ident("ull"); !e) return lk::unexpected(std::move(e).error());
            return Value(nullptr);
        case 't':
            eat();
            if (auto e = ident("rue"); !e) return lk::unexpected(std::move(e).error());
            return Value(true);
        case 'f':
            eat();
            if (auto e = ident("alse"); !e) return lk::unexpected(std::move(e).error());
            return Value(false);
        case '"': {
            eat();
            auto s = string_body();
            if (!s) return lk::unexpected(std::move(s).error());
            return Value(std::move(s).value());
        }
        case '[': {
            if (auto e = push_container(); !e) return lk::unexpected(std::move(e).error());
            Value array = Value::array();
            for (;;) {
                auto more = next_element();
                if (!more) return lk::unexpected(std::move(more).error());
                if (!*more) break;
                auto element = value();
                if (!element) return element;
                array.push_back(std::move(element).value());
            }
            if (auto e = close_array(); !e) return lk::unexpected(std::move(e).error());
            return array;
        }
        case '{': {
            if (auto e = push_container(); !e) return lk::unexpected(std::move(e).error());
            Value object = Value::object();
            for (;;) {
                auto name = next_member();
                if (!name) return lk::unexpected(std::move(name).error());
                if (!*name) break;
                if (auto e = colon(); !e) return lk::unexpected(std::move(e).error());
                auto member = value();
                if (!member) return member;
                object[std::move(**name)] = std::move(member).value();  // a repeated name: last wins
            }
            if (auto e = close_object(); !e) return lk::unexpected(std::move(e).error());
            return object;
        }
        default:
            break;
    }
    if (c == '-' || is_digit(c)) {
        // The minus is consumed here, so number is told the value is negative and takes its text
        // from one byte back.
        if (c == '-') eat();
        auto n = number(c != '-');
        if (!n) return lk::unexpected(std::move(n).error());
        switch (n->kind) {
            case Number::unsigned_int:
                return Value(n->u);
            case Number::negative_int:
                return Value(n->i);
            case Number::floating:
                return Value(n->d);
        }
    }
    // Any other byte, such as a letter or a stray '}', is expected_value at that byte.
    return lk::unexpected(peek_error(expected_value));
}

Parsed<void> Reader::skip() {
    auto v = value();
    if (!v) return lk::unexpected(std::move(v).error());
    return lk::Ok{};
}

Parsed<void> Reader::finish() {
    // Only whitespace may follow the value; the first other byte is reported where it stands.
    if (skip_ws() >= 0) return lk::unexpected(peek_error(trailing_characters));
    return lk::Ok{};
}

// These only skip whitespace and look at the next byte. They consume no token, and an 'n' alone
// counts as null before the literal itself is checked.
bool Reader::at_null() {
    return skip_ws() == 'n';
}
bool Reader::at_string() {
    return skip_ws() == '"';
}
bool Reader::at_object() {
    return skip_ws() == '{';
}

// The next token is not of the wanted type: read a scalar to say what it was, and report the
// fault after it; a container is reported where it begins.
Error Reader::invalid_type(std::string_view expected) {
    std::string found;
    const int c = skip_ws();
    if (c == '[') {
        found = "sequence";
    } else if (c == '{') {
        found = "map";
    } else if (c == 'n' || c == 't' || c == 'f' || c == '"' || c == '-' || is_digit(c)) {
        // Reading the scalar consumes it, so the type error falls after it. If the scalar itself
        // is malformed, that parse error is returned instead.
        auto v = value();
        if (!v) return std::move(v).error();
        found = found_text(*v);
    } else {
        return peek_error(expected_value);
    }
    return error(invalid_type_text(found, expected));
}

// An exact unsigned integer up to max passes. A larger one or a negative one is an invalid value,
// and any float, including 1.0 and -0, is an invalid type. With max 65535, both 70000 and -1 are
// invalid values.
Parsed<std::uint64_t> Reader::unsigned_integer(std::uint64_t max, std::string_view expected) {
    const int c = skip_ws();
    if (c < 0) return lk::unexpected(peek_error(eof_value));
    if (c != '-' && !is_digit(c)) return lk::unexpected(invalid_type(expected));
    if (c == '-') eat();
    auto n = number(c != '-');
    if (!n) return lk::unexpected(std::move(n).error());
    switch (n->kind) {
        case Number::unsigned_int:
            if (n->u > max) return lk::unexpected(error(invalid_value_text(found_unsigned(n->u), expected)));
            return n->u;
        case Number::negative_int:
            return lk::unexpected(error(invalid_value_text(found_signed(n->i), expected)));
        case Number::floating:
            break;
    }
    return lk::unexpected(error(invalid_type_text(found_double(n->d), expected)));
}

Parsed<std::string> Reader::string(std::string_view expected) {
    const int c = skip_ws();
    if (c < 0) return lk::unexpected(peek_error(eof_value));
    if (c != '"') return lk::unexpected(invalid_type(expected));
    eat();
    return string_body();
}

// Only true or false is read here; the first letter is consumed before the rest of the literal is
// matched.
Parsed<bool> Reader::boolean(std::string_view expected) {
    const int c = skip_ws();
    if (c < 0) return lk::unexpected(peek_error(eof_value));
    if (c != 't' && c != 'f') return lk::unexpected(invalid_type(expected));
    eat();
    if (auto e = ident(c == 't' ? "rue" : "alse"); !e) return lk::unexpected(std::move(e).error());
    return c == 't';
}

Parsed<void> Reader::null(std::string_view expected) {
    const int c = skip_ws();
    if (c < 0) return lk::unexpected(peek_error(eof_value));
    if (c != 'n') return lk::unexpected(invalid_type(expected));
    eat();
    return ident("ull");
}

// Reads an array whose every element must be a string, with the same comma, trailing-comma and
// closing checks as value uses for arrays.
Parsed<std::vector<std::string>> Reader::string_list() {
    if (auto e = open_array("a sequence"); !e) return lk::unexpected(std::move(e).error());
    std::vector<std::string> out;
    for (;;) {
        auto more = next_element();
        if (!more) return lk::unexpected(std::move(more).error());
        if (!*more) break;
        auto s = string();
        if (!s) return lk::unexpected(std::move(s).error());
        out.push_back(std::move(s).value());
    }
    if (auto e = close_array(); !e) return lk::unexpected(std::move(e).error());
    return out;
}

}  // namespace ipc::json
