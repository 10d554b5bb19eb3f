/*
 * Reads scalar members of parsed JSON, turning a wrong type or range into a one-line error text
 * built with the ipc::json text helpers.
 */
#include "bridge/reading_errors.h"

namespace bridge {

std::string invalid_type(const Json& found, std::string_view expected) {
    return ipc::json::invalid_type_text(ipc::json::found_text(found), expected);
}

// A non-negative integer may arrive as number_unsigned or number_integer, so both are accepted and
// the sign is checked before the cast. With bound 10, 11 and -1 are value errors, while 1.5 or "5"
// are type errors.
Read<uint64_t> read_unsigned(const Json& v, uint64_t bound, std::string_view expected) {
    const auto too_big = [&] {
        return read_fail(ipc::json::invalid_value_text(ipc::json::found_text(v), expected));
    };
    if (v.type() == Json::value_t::number_unsigned) {
        const auto n = v.get<uint64_t>();
        if (n > bound) return too_big();
        return n;
    }
    if (v.type() == Json::value_t::number_integer) {
        const auto n = v.get<int64_t>();
        if (n < 0 || static_cast<uint64_t>(n) > bound) return too_big();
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
