#pragma once
// Compact JSON writing. Texts escape only the quotation mark, the backslash and U+0000..U+001F
// (as \b \t \n \f \r or \u00xx); the solidus and non-ASCII characters are written as they are.
// Objects are written in the order the value holds them: a generic value (json::Value) keeps
// its members sorted by name, so it is written sorted; records are written member by member
// through Writer in their declared order.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error_texts.h"
#include "ipc/json_reader.h"
#include "lk/expected.h"

namespace ipc::json {

// The written text, or the writer's failure text.
using Written = lk::Expected<std::string, std::string>;

// How a text is quoted: as JSON, or as the reader's error texts show a found string (\0, \u{1f},
// DEL escaped too).
enum class Quoting { json, found };
void append_quoted(std::string& out, std::string_view s, Quoting style);

// A generic value, compact.
Written write(const Value& v);

class Writer {
public:
    explicit Writer(std::size_t reserve = 128) { out_.reserve(reserve); }

    Writer& begin_object();
    Writer& end_object();
    Writer& begin_array();
    Writer& end_array();
    // A member name inside an object; the member's value comes next.
    Writer& key(std::string_view name);
    Writer& string(std::string_view s);
    Writer& unsigned_integer(std::uint64_t v);
    Writer& boolean(bool v);
    Writer& null();
    Writer& value(const Value& v);
    Writer& strings(const std::vector<std::string>& list);

    // The text, or the first fault met while writing.
    Written finish() &&;

private:
    void separate();

    std::string out_;
    std::vector<bool> first_;  // per open container: nothing written in it yet
    bool after_key_ = false;
    bool bad_utf8_ = false;
};

}  // namespace ipc::json
