#include "reading_errors.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <system_error>

namespace bridge {
namespace {

// A text as the found part shows it: quoted, with backslash escapes for the quotation mark, the
// backslash and control characters.
std::string quoted(const std::string& s) {
    std::string out = "\"";
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        char hex[16];
        switch (c) {
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\n': out += "\\n"; continue;
            case '\r': out += "\\r"; continue;
            case '\t': out += "\\t"; continue;
            case '\0': out += "\\0"; continue;
            default: break;
        }
        if (c < 0x20 || c == 0x7F) {
            std::snprintf(hex, sizeof hex, "\\u{%x}", c);
            out += hex;
        } else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
            // U+0080 to U+009F, the C1 controls.
            std::snprintf(hex, sizeof hex, "\\u{%x}", static_cast<unsigned char>(s[i + 1]));
            out += hex;
            ++i;
        } else {
            out += static_cast<char>(c);
        }
    }
    out += '"';
    return out;
}

std::string in_accents(const std::string& s) { return "`" + s + "`"; }

}  // namespace

std::string plain_double(double d) {
    char sci[64];
    const auto r = std::to_chars(sci, sci + sizeof sci, d, std::chars_format::scientific);
    std::string s(sci, r.ptr);
    if (s == "inf" || s == "-inf" || s == "nan" || s == "-nan") return s;
    std::string out;
    if (s[0] == '-') {
        out = "-";
        s.erase(0, 1);
    }
    const std::size_t e = s.find('e');
    const int exp = std::atoi(s.c_str() + e + 1);
    std::string digits;
    for (std::size_t i = 0; i < e; ++i) {
        if (s[i] != '.') digits += s[i];
    }
    // digits d1 d2 ... with the decimal point after d1, shifted by exp.
    const int point = 1 + exp;
    if (point <= 0) {
        out += "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
    } else if (static_cast<std::size_t>(point) >= digits.size()) {
        out += digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0') + ".0";
    } else {
        out += digits.substr(0, static_cast<std::size_t>(point)) + "." +
               digits.substr(static_cast<std::size_t>(point));
    }
    return out;
}

std::string found_text(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return "boolean " + in_accents(v.get<bool>() ? "true" : "false");
        case Json::value_t::number_unsigned: return "integer " + in_accents(std::to_string(v.get<uint64_t>()));
        case Json::value_t::number_integer: return "integer " + in_accents(std::to_string(v.get<int64_t>()));
        case Json::value_t::number_float: return "floating point " + in_accents(plain_double(v.get<double>()));
        case Json::value_t::string: return "string " + quoted(v.get_ref<const std::string&>());
        case Json::value_t::array: return "sequence";
        case Json::value_t::object: return "map";
        default: return "unit";
    }
}

std::string invalid_type(const Json& found, std::string_view expected) {
    return "invalid type: " + found_text(found) + ", expected " + std::string(expected);
}

std::string invalid_value(const Json& found, std::string_view expected) {
    return "invalid value: " + found_text(found) + ", expected " + std::string(expected);
}

std::string invalid_length(std::size_t n, std::string_view expected) {
    return "invalid length " + std::to_string(n) + ", expected " + std::string(expected);
}

std::string missing_field(std::string_view name) { return "missing field `" + std::string(name) + "`"; }

Read<uint64_t> read_unsigned(const Json& v, uint64_t bound, std::string_view expected) {
    if (v.type() == Json::value_t::number_unsigned) {
        const auto n = v.get<uint64_t>();
        if (n > bound) return read_fail(invalid_value(v, expected));
        return n;
    }
    if (v.type() == Json::value_t::number_integer) {
        const auto n = v.get<int64_t>();
        if (n < 0 || static_cast<uint64_t>(n) > bound) return read_fail(invalid_value(v, expected));
        return static_cast<uint64_t>(n);
    }
    return read_fail(invalid_type(v, expected));
}

Read<std::string> read_text(const Json& v) {
    if (!v.is_string()) return read_fail(invalid_type(v, "a string"));
    return v.get<std::string>();
}

Read<bool> read_bool(const Json& v) {
    if (!v.is_boolean()) return read_fail(invalid_type(v, "a boolean"));
    return v.get<bool>();
}

}  // namespace bridge
