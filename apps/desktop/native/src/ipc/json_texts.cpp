/*
 * Builds the error texts of record reading. The found_* functions word a found value: a text is
 * quoted with Quoting::found and a number goes between backticks. The *_text functions wrap those
 * words into full messages. found_text picks the wording from a generic value's type, so a generic
 * value and a directly read token are described alike. format_double gives the number text used
 * both here and by the writer.
 */
#include "ipc/json_texts.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "ipc/json_writer.h"

namespace ipc::json {

using Value = nlohmann::json;

std::string found_string(std::string_view s) {
    std::string out = "string ";
    append_quoted(out, s, Quoting::found);
    return out;
}

std::string found_unsigned(std::uint64_t v) {
    return "integer `" + std::to_string(v) + "`";
}
std::string found_signed(std::int64_t v) {
    return "integer `" + std::to_string(v) + "`";
}
std::string found_double(double v) {
    return "floating point `" + format_double(v) + "`";
}

std::string found_text(const Value& v) {
    switch (v.type()) {
        case Value::value_t::null:
            return "null";
        case Value::value_t::boolean:
            return v.get<bool>() ? "boolean `true`" : "boolean `false`";
        case Value::value_t::number_unsigned:
            return found_unsigned(v.get<std::uint64_t>());
        case Value::value_t::number_integer:
            return found_signed(v.get<std::int64_t>());
        case Value::value_t::number_float:
            return found_double(v.get<double>());
        case Value::value_t::string:
            return found_string(v.get_ref<const std::string&>());
        case Value::value_t::array:
            return "sequence";
        case Value::value_t::object:
            return "map";
        default:
            // Reached for the library's remaining kinds, such as binary or discarded values.
            return "unknown";
    }
}

std::string invalid_type_text(std::string_view found, std::string_view expected) {
    return "invalid type: " + std::string(found) + ", expected " + std::string(expected);
}
std::string invalid_value_text(std::string_view found, std::string_view expected) {
    return "invalid value: " + std::string(found) + ", expected " + std::string(expected);
}
std::string invalid_length_text(std::size_t length, std::string_view expected) {
    return "invalid length " + std::to_string(length) + ", expected " + std::string(expected);
}
std::string missing_field_text(std::string_view name) {
    return "missing field `" + std::string(name) + "`";
}
std::string duplicate_field_text(std::string_view name) {
    return "duplicate field `" + std::string(name) + "`";
}

std::string unknown_variant_text(std::string_view name, std::span<const std::string_view> variants) {
    // An empty variant list leaves the text ending in "expected one of ".
    std::string text = "unknown variant `" + std::string(name) + "`, expected one of ";
    for (std::size_t i = 0; i < variants.size(); ++i) {
        if (i) text += ", ";
        text += "`" + std::string(variants[i]) + "`";
    }
    return text;
}

std::string format_double(double v) {
    // NaN and the infinities have no JSON number form and are written as null.
    if (!std::isfinite(v)) return "null";
    char buf[64];
    // Scientific form without a precision is the shortest text that reads back exactly, so 1.5
    // gives "1.5e+00". The magnitude is formatted and the sign is added later from signbit, so
    // -0.0 keeps its "-".
    const auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
    const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    const std::size_t e_at = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e_at)) {
        if (c != '.') digits += c;
    }
    int exponent = 0;
    std::string_view exp_text = sci.substr(e_at + 1);
    // from_chars refuses a leading '+', which to_chars writes for non-negative exponents.
    if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
    std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);

    const int length = static_cast<int>(digits.size());
    const int k = exponent - (length - 1);  // exponent of the last digit
    const int kk = exponent + 1;            // digits before the decimal point
    std::string out = std::signbit(v) ? "-" : "";
    // Whole numbers of up to 16 digits: 100 gives digits "1", exponent 2, k = 2 and kk = 3, so "1"
    // + "00" + ".0" = "100.0". 0 gives "0.0".
    if (k >= 0 && kk <= 16) {
        out += digits + std::string(static_cast<std::size_t>(k), '0') + ".0";
    } else if (kk > 0 && kk <= 16) {
        out += digits.substr(0, static_cast<std::size_t>(kk)) + "." +
               digits.substr(static_cast<std::size_t>(kk));
    } else if (kk > -5 && kk <= 0) {
        out += "0." + std::string(static_cast<std::size_t>(-kk), '0') + digits;
    } else if (length == 1) {
        out += digits + "e" + std::to_string(kk - 1);
    } else {
        out += digits.substr(0, 1) + "." + digits.substr(1) + "e" + std::to_string(kk - 1);
    }
    return out;
}

}  // namespace ipc::json
