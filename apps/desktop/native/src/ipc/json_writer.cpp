/*
 * Writes compact JSON into one growing string. Every value method first calls separate(), which
 * uses the per-container first_ flags to put a comma before all but the first entry. The
 * after_key_ flag suppresses the comma between a key and its value. Keys and texts are checked for
 * UTF-8 as they are written; a bad one does not stop writing but makes finish() return the failure
 * text instead of the output. Begin and end calls must pair up, and finish() consumes the writer.
 */
#include "ipc/json_writer.h"

#include "base/utf8.h"

namespace ipc::json {

void append_quoted(std::string& out, std::string_view s, Quoting style) {
    static const char hex[] = "0123456789abcdef";
    const bool json = style == Quoting::json;
    out += '"';
    for (char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            // These five escapes are shared by both styles; what follows depends on the style.
            case '"':
                out += "\\\"";
                continue;
            case '\\':
                out += "\\\\";
                continue;
            case '\t':
                out += "\\t";
                continue;
            case '\n':
                out += "\\n";
                continue;
            case '\r':
                out += "\\r";
                continue;
            default:
                break;
        }
        if (json && c == '\b') {
            out += "\\b";
        } else if (json && c == '\f') {
            out += "\\f";
        } else if (json && c < 0x20) {
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 0xF];
        } else if (!json && c == 0) {
            out += "\\0";
        } else if (!json && (c < 0x20 || c == 0x7F)) {
            out += "\\u{";
            if (c >= 0x10) out += hex[c >> 4];
            out += hex[c & 0xF];
            out += '}';
        } else {
            out += ch;
        }
    }
    out += '"';
}

void Writer::separate() {
    // The value after a key consumes this flag instead of touching the comma state, which the key
    // already updated.
    if (after_key_) {
        after_key_ = false;
        return;
    }
    // A top-level value has no container and needs no separator.
    if (first_.empty()) return;
    if (!first_.back()) out_ += ',';
    first_.back() = false;
}

Writer& Writer::begin_object() {
    separate();
    out_ += '{';
    first_.push_back(true);
    return *this;
}

Writer& Writer::end_object() {
    // end_* does not call separate(), so a closer never gets a comma. first_ must not be empty
    // here.
    out_ += '}';
    first_.pop_back();
    return *this;
}

Writer& Writer::begin_array() {
    separate();
    out_ += '[';
    first_.push_back(true);
    return *this;
}

Writer& Writer::end_array() {
    out_ += ']';
    first_.pop_back();
    return *this;
}

Writer& Writer::key(std::string_view name) {
    separate();
    bad_utf8_ = bad_utf8_ || !base::utf8::valid(name);
    append_quoted(out_, name, Quoting::json);
    out_ += ':';
    after_key_ = true;
    return *this;
}

Writer& Writer::string(std::string_view s) {
    separate();
    bad_utf8_ = bad_utf8_ || !base::utf8::valid(s);
    append_quoted(out_, s, Quoting::json);
    return *this;
}

Writer& Writer::unsigned_integer(std::uint64_t v) {
    separate();
    out_ += std::to_string(v);
    return *this;
}

Writer& Writer::boolean(bool v) {
    separate();
    out_ += v ? "true" : "false";
    return *this;
}

Writer& Writer::null() {
    separate();
    out_ += "null";
    return *this;
}

Writer& Writer::strings(const std::vector<std::string>& list) {
    begin_array();
    for (const auto& s : list) string(s);
    return end_array();
}

Writer& Writer::value(const Value& v) {
    switch (v.type()) {
        case Value::value_t::object:
            begin_object();
            // A generic object iterates in its stored order, which is sorted by name, so the
            // output is sorted.
            for (const auto& [name, member] : v.items()) {
                key(name);
                value(member);
            }
            return end_object();
        case Value::value_t::array:
            begin_array();
            for (const auto& element : v) value(element);
            return end_array();
        case Value::value_t::string:
            return string(v.get_ref<const std::string&>());
        case Value::value_t::boolean:
            return boolean(v.get<bool>());
        case Value::value_t::number_unsigned:
            return unsigned_integer(v.get<std::uint64_t>());
        case Value::value_t::number_integer:
            // Writer has no signed-integer method, so negative integers and floats are written
            // here after their own separate().
            separate();
            out_ += std::to_string(v.get<std::int64_t>());
            return *this;
        case Value::value_t::number_float:
            separate();
            out_ += format_double(v.get<double>());
            return *this;
        default:
            // null and any kind not listed are written as null.
            return null();
    }
}

Written Writer::finish() && {
    // bad_utf8_ is sticky: one invalid key or text anywhere discards the whole output.
    if (bad_utf8_) return lk::unexpected(std::string(errors::invalid_utf8_text));
    return std::move(out_);
}

Written write(const Value& v) {
    Writer w;
    w.value(v);
    return std::move(w).finish();
}

}  // namespace ipc::json
