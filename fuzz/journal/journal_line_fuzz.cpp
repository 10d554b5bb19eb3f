// Any line: it is refused with the reader's positioned text, or the record it holds writes,
// reads back equal and writes the same line again.
#include <cstdlib>
#include <string_view>

#include "service/journal/journal_line.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    const std::string_view line(reinterpret_cast<const char*>(data), size);
    auto record = journal::decode_record(line);
    if (!record) {
        const auto& e = record.error();
        if (e.code != errors::Code::recovery_journal_failed ||
            e.message.find(" at line ") == std::string::npos)
            std::abort();
        return 0;
    }
    auto written = journal::encode_record(*record);
    if (!written) std::abort();
    auto again = journal::decode_record(*written);
    if (!again || !(*again == *record)) std::abort();
    auto rewritten = journal::encode_record(*again);
    if (!rewritten || *rewritten != *written) std::abort();
    return 0;
}
