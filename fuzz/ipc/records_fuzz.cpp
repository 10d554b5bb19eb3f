// Any body: decoding a request or a response either fails with its code, or gives a record
// that encodes and decodes back to itself.
#include <cstdlib>
#include <string_view>

#include "ipc/records.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);

    const auto request = ipc::decode_request(body);
    if (request) {
        const auto text = ipc::encode_request(*request);
        if (!text) std::abort();
        const auto again = ipc::decode_request(*text);
        if (!again || !(*again == *request)) std::abort();
    } else if (request.error().code != errors::Code::invalid_frame_json &&
               request.error().code != errors::Code::unsupported_protocol_version) {
        std::abort();
    }

    const auto response = ipc::decode_response(body);
    if (response) {
        const auto text = ipc::encode_response(*response);
        if (!text) std::abort();
        const auto again = ipc::decode_response(*text);
        if (!again || !(*again == *response)) std::abort();
    } else if (response.error().code != errors::Code::response_decode_failed) {
        std::abort();
    }
    return 0;
}
