/*
 * Reads one record from the token stream: read_record opens the container and passes the object
 * form to read_object or the array form to read_array. Each calls the caller's FieldReader once
 * per known field and marks that field in a FieldBits. The reader must stand before the record's
 * opening token, and on success it stands just after the matching closer. Any failure from the
 * reader or from the FieldReader is returned at once, unchanged.
 */
#include "ipc/json_record.h"

#include <string>

namespace ipc::json {

// Linear search where the first match wins, so a name listed twice always maps to its lower index.
std::optional<std::size_t> field_index(std::span<const std::string_view> fields, std::string_view name) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i] == name) return i;
    }
    return std::nullopt;
}

namespace {

Parsed<FieldBits> read_object(Reader& r, const RecordShape& shape, const FieldReader& read_field) {
    FieldBits seen;
    for (;;) {
        auto name = r.next_member();
        if (!name) return lk::unexpected(std::move(name).error());
        if (!*name) break;
        const auto field = field_index(shape.fields, **name);
        // The repeat is caught from the name alone, before the colon and the value are read. Only
        // known fields are tracked, so a repeated unknown member is skipped both times.
        if (field && seen.test(*field)) {
            return lk::unexpected(r.record_error(duplicate_field_text(**name), '}'));
        }
        if (auto e = r.colon(); !e) return lk::unexpected(std::move(e).error());
        if (!field) {
            if (auto e = r.skip(); !e) return lk::unexpected(std::move(e).error());
            continue;
        }
        if (auto e = read_field(r, *field); !e) return lk::unexpected(std::move(e).error());
        seen.set(*field);
    }
    if (auto e = r.close_object(); !e) return lk::unexpected(std::move(e).error());
    // Checked only after the closing brace, and in declared order, so with fields 2 and 4 both
    // absent the text names field 2.
    for (std::size_t i = 0; i < shape.required_members; ++i) {
        if (!seen.test(i)) return lk::unexpected(r.error_here(missing_field_text(shape.fields[i])));
    }
    return seen;
}

Parsed<FieldBits> read_array(Reader& r, const RecordShape& shape, const FieldReader& read_field) {
    FieldBits seen;
    std::size_t count = 0;
    // Stops after fields.size() elements without asking for more, so an extra element is left for
    // close_array to refuse.
    for (; count < shape.fields.size(); ++count) {
        auto more = r.next_element();
        if (!more) return lk::unexpected(std::move(more).error());
        if (!*more) break;
        if (auto e = read_field(r, count); !e) return lk::unexpected(std::move(e).error());
        seen.set(count);
    }
    if (count < shape.min_elements) {
        // The text names fields.size(), not min_elements: six elements for the nine-field peer
        // config (minimum seven) give "invalid length 6, expected struct PeerConfig with 9
        // elements".
        const std::string expected =
            std::string(shape.name) + " with " + std::to_string(shape.fields.size()) + " elements";
        return lk::unexpected(r.record_error(invalid_length_text(count, expected), ']'));
    }
    // More elements than fields end as "trailing characters".
    if (auto e = r.close_array(); !e) return lk::unexpected(std::move(e).error());
    return seen;
}

}  // namespace

Parsed<FieldBits> read_record(Reader& r, const RecordShape& shape, const FieldReader& read_field) {
    auto form = r.open_record(shape.name);
    if (!form) return lk::unexpected(std::move(form).error());
    return *form == Reader::Shape::object ? read_object(r, shape, read_field)
                                          : read_array(r, shape, read_field);
}

}  // namespace ipc::json
