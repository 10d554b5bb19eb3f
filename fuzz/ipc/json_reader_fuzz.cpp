// Any text: the reader either refuses it with a positioned text, or gives a value that the
// writer writes and the reader reads back unchanged.
#include <cstdlib>
#include <string_view>

#include "ipc/json_reader.h"
#include "ipc/json_writer.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto v = ipc::json::parse(text);
    if (!v) {
        const auto& e = v.error();
        if (e.text.empty() || e.line == 0 || e.column > size) std::abort();
        return 0;
    }
    const auto written = ipc::json::write(*v);
    if (!written) std::abort();  // everything the reader accepts is valid UTF-8
    const auto again = ipc::json::parse(*written);
    if (!again || *again != *v) std::abort();
    if (*ipc::json::write(*again) != *written) std::abort();
    return 0;
}
