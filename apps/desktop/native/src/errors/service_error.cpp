/*
 * Builds each form of a ServiceError message from a Code and one raw value, so a caller names the
 * code and the form and never writes the text itself. Each function returns a new record holding
 * the code and its formatted message.
 */
#include "errors/service_error.h"

#include <cstdio>
#include <cstring>

#include "base/win_error.h"

namespace errors {

ServiceError text(Code code, std::string message) {
    return {code, std::move(message)};
}

ServiceError bare(Code code) {
    return {code, std::string(spelling(code))};
}

ServiceError win32(Code code, uint32_t error) {
    return {code, "Win32 error " + std::to_string(error)};
}

ServiceError wfp(Code code, uint32_t result) {
    char buf[32];
    // %08x pads to eight lower-case hex digits, so result 5 gives "WFP error 0x00000005": 20
    // characters and the terminator, well within the 32-byte buffer.
    std::snprintf(buf, sizeof buf, "WFP error 0x%08x", result);
    return {code, buf};
}

ServiceError system(Code code, uint32_t win32_error) {
    return {code, platform::system_text_form(win32_error)};
}

ServiceError http_status(Code code, long status) {
    return {code, "HTTP status " + std::to_string(status)};
}

ServiceError io(Code code, int errno_value) {
    return {code,
            std::string(std::strerror(errno_value)) + " (os error " + std::to_string(errno_value) + ")"};
}

ServiceError wire_error(std::string_view code, std::string_view message) {
    return {WireCode::read(std::string(code)), std::string(message)};
}

ServiceError wire_error(std::string_view code) {
    // The spelled code doubles as the message, as bare does for a Code.
    return wire_error(code, code);
}

}  // namespace errors
