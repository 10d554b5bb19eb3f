// The bridge's input path on arbitrary bytes: lines cut into reads of arbitrary sizes, a small
// keep limit so that long-line handling is reached, then parsing, checks and the answer line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "bridge/run_bridge.h"
#include "ipc/json_reader.h"

namespace {

ipc::Result<ipc::Response> answer_every_call(ipc::Request request) {
    ipc::Response r;
    r.version = 1;
    r.id = request.id;
    r.ok = true;
    r.result = ipc::json::Value::object({{"connected", false}});
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const std::size_t chunk = 1 + data[0] % 17;
    const std::size_t keep = 1 + data[1] % 64;
    std::string input(reinterpret_cast<const char*>(data + 2), size - 2);
    std::size_t at = 0;
    bridge::LineReader reader(
        [&](char* buf, std::size_t len) -> ssize_t {
            const std::size_t n = std::min({len, chunk, input.size() - at});
            std::copy_n(input.data() + at, n, buf);
            at += n;
            return static_cast<ssize_t>(n);
        },
        keep);
    std::size_t lines = 0;
    while (auto line = reader.next()) {
        ++lines;
        if (line->whole != (line->length <= keep) || line->text.size() > keep) std::abort();
        if (line->whole && line->text.find('\n') != std::string::npos) std::abort();
        const auto answer = bridge::answer_line(*line, answer_every_call);
        const auto text = bridge::encode_bridge_response(answer);
        if (!text || text->back() != '\n') std::abort();
        // Every answer is one JSON object on one line.
        auto parsed = ipc::json::parse(std::string_view(*text).substr(0, text->size() - 1));
        if (!parsed || !parsed->is_object() || text->find('\n') != text->size() - 1) std::abort();
        if (bridge::ends_bridge(answer)) break;
    }
    if (lines > input.size() + 1) std::abort();
    return 0;
}
