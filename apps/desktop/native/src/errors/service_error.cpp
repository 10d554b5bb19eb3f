#include "errors/service_error.h"

#include <cstdio>
#include <cstring>

#include "base/win_error.h"

namespace ipc {

ServiceError service_error(std::string_view code, std::string_view message) {
    return {std::string(code), std::string(message)};
}

ServiceError service_error_text(std::string_view code, std::string message) {
    return {std::string(code), std::move(message)};
}

ServiceError service_error_code(std::string_view code) {
    return {std::string(code), std::string(code)};
}

ServiceError win32_error(std::string_view code, uint32_t error) {
    return {std::string(code), "Win32 error " + std::to_string(error)};
}

ServiceError wfp_error(std::string_view code, uint32_t result) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "WFP error 0x%08x", result);
    return {std::string(code), buf};
}

ServiceError system_error(std::string_view code, uint32_t win32_error) {
    return {std::string(code), platform::system_text_form(win32_error)};
}

ServiceError http_status_error(std::string_view code, long status) {
    return {std::string(code), "HTTP status " + std::to_string(status)};
}

ServiceError io_error(std::string_view code, int errno_value) {
    return {std::string(code),
            std::string(std::strerror(errno_value)) + " (os error " + std::to_string(errno_value) + ")"};
}

}  // namespace ipc
