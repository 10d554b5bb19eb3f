#pragma once
// The one error record of the service and the bridge, and every form its message takes.
// Call sites never format error texts themselves: they use the constructors below, or the
// catalogue of fixed texts in errors/error_texts.h.
#include <cstdint>
#include <string>
#include <string_view>

#include "lk/expected.h"

namespace ipc {

struct ServiceError {
    std::string code;
    std::string message;
    bool operator==(const ServiceError&) const = default;
};

template <class T = void>
using Result = lk::Expected<T, ServiceError>;

using lk::Ok;

// Text made elsewhere (a system or reader text) copied in.
ServiceError service_error(std::string_view code, std::string_view message);
// Text already built by the caller, moved in.
ServiceError service_error_text(std::string_view code, std::string message);
// Code-only form: the message is the code.
ServiceError service_error_code(std::string_view code);
// "Win32 error N".
ServiceError win32_error(std::string_view code, uint32_t error);
// "WFP error 0xhhhhhhhh".
ServiceError wfp_error(std::string_view code, uint32_t result);
// System text form: "<text> (0xHHHHHHHH)" or the HRESULT alone; from a Win32 error number.
ServiceError system_error(std::string_view code, uint32_t win32_error);
// "HTTP status N".
ServiceError http_status_error(std::string_view code, long status);
// I/O text of an OS error: "<text> (os error N)".
ServiceError io_error(std::string_view code, int errno_value);

// Wrap a failed result's error for return from another Result type.
inline lk::Unexpected<ServiceError> fail(ServiceError e) {
    return {std::move(e)};
}

}  // namespace ipc
