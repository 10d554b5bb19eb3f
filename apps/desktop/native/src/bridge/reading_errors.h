#pragma once
// Reading members of an already parsed value, with the reader's record texts.
#include <cstdint>
#include <string>
#include <string_view>

#include "lk/expected.h"
#include "ipc/json_reader.h"

namespace bridge {

using Json = ipc::json::Value;

// A failed reading: one line of text, without a position.
template <class T>
using Read = lk::Expected<T, std::string>;

inline lk::Unexpected<std::string> read_fail(std::string text) {
    return {std::move(text)};
}

std::string invalid_type(const Json& found, std::string_view expected);

// A JSON integer without sign, fraction or exponent up to `bound`; a larger or negative integer is
// a value error, anything else a type error, both naming `expected`.
Read<uint64_t> read_unsigned(const Json& v, uint64_t bound, std::string_view expected);
Read<std::string> read_text(const Json& v);
Read<bool> read_bool(const Json& v);

}  // namespace bridge
