#pragma once
// Reading a record straight from text: as an object (members in any order, unknown members
// skipped, a repeated member refused, missing ones refused in declared order) or as an array of
// its members in declared order. The texts are the reader's record texts of json_reader.h.
#include <bitset>
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

#include "ipc/json_reader.h"

namespace ipc::json {

struct RecordShape {
    std::string_view name;                     // "struct Request": the type error's expectation
    std::span<const std::string_view> fields;  // declared order, at most 16
    std::size_t required_members;              // the first N fields must be present in the object form
    std::size_t min_elements;                  // the array form needs at least this many elements
};

using FieldBits = std::bitset<16>;

// Reads one field's value; the reader stands at the value.
using FieldReader = std::function<Parsed<void>(Reader&, std::size_t field)>;

// Which fields the text held. Absent optional fields are the caller's to default.
Parsed<FieldBits> read_record(Reader& r, const RecordShape& shape, const FieldReader& read_field);

// The index of `name` among `fields`, matched byte for byte, or nullopt.
std::optional<std::size_t> field_index(std::span<const std::string_view> fields, std::string_view name);

}  // namespace ipc::json
