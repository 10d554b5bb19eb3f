#pragma once
// The texts the JSON reader's record errors carry, worded as the app expects them.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>

namespace ipc::json {

// What a type or value error says was found, as the reader words it: "null", "boolean `true`",
// "integer `5`", "floating point `1.0`", "string \"x\"", "sequence", "map".
std::string found_text(const nlohmann::json& v);
std::string found_string(std::string_view s);
std::string found_unsigned(std::uint64_t v);
std::string found_signed(std::int64_t v);
std::string found_double(double v);

// The reader's record error texts.
std::string invalid_type_text(std::string_view found, std::string_view expected);
std::string invalid_value_text(std::string_view found, std::string_view expected);
std::string invalid_length_text(std::size_t length, std::string_view expected);
std::string missing_field_text(std::string_view name);
std::string duplicate_field_text(std::string_view name);
// "unknown variant `x`, expected one of `a`, `b`": a name that is none of a union's kinds.
std::string unknown_variant_text(std::string_view name, std::span<const std::string_view> variants);

// Shortest text that reads back as the same double, ".0" after a whole number.
std::string format_double(double v);

}  // namespace ipc::json
