// A service's response body on arbitrary bytes: decoding, mapping to an answer, writing it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "bridge/bridge_response.h"
#include "ipc/records.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    auto response = ipc::decode_response(body);
    if (!response) {
        if (response.error().code != errors::Code::response_decode_failed) std::abort();
        return 0;
    }
    auto answer = bridge::to_bridge_response(std::move(*response));
    if (!answer) return 0;
    if (!bridge::encode_bridge_response(*answer)) std::abort();
    return 0;
}
