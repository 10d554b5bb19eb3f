#pragma once
// Texts of a failed reading of a parsed value as a record: what was found and what was expected.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "lk/expected.h"

namespace bridge {

using Json = nlohmann::json;

template <class T>
using Read = lk::Expected<T, std::string>;

inline lk::Unexpected<std::string> read_fail(std::string text) { return {std::move(text)}; }

// "null", "boolean `true`", "integer `-1`", "floating point `1.0`", "string \"x\"", "sequence", "map".
std::string found_text(const Json& v);

std::string invalid_type(const Json& found, std::string_view expected);
std::string invalid_value(const Json& found, std::string_view expected);
std::string invalid_length(std::size_t n, std::string_view expected);
std::string missing_field(std::string_view name);

// A double in its shortest round-trip digits, in plain decimal, ".0" after a whole number.
std::string plain_double(double d);

// A JSON integer without sign, fraction or exponent up to `bound`; a larger or negative integer is
// a value error, anything else a type error, both naming `expected`.
Read<uint64_t> read_unsigned(const Json& v, uint64_t bound, std::string_view expected);
Read<std::string> read_text(const Json& v);
Read<bool> read_bool(const Json& v);

}  // namespace bridge
