#pragma once
// The one error record of the service and the bridge, and every form its message takes.
// Call sites never format error texts nor spell codes themselves: they name a Code and use the
// forms below, or the catalogue of fixed texts in errors/error_texts.h.
#include <cstdint>
#include <string>
#include <string_view>

#include "errors/code.h"
#include "lk/expected.h"

namespace errors {

struct ServiceError {
    WireCode code;
    std::string message;
    bool operator==(const ServiceError&) const = default;
};

template <class T = void>
using Result = lk::Expected<T, ServiceError>;

// Wrap a failed result's error for return from another Result type.
inline lk::Unexpected<ServiceError> fail(ServiceError e) {
    return {std::move(e)};
}

// A text made elsewhere (a system, reader or writer text) as the message.
ServiceError text(Code code, std::string message);
// The code alone: the message is its spelling.
ServiceError bare(Code code);
// "Win32 error N".
ServiceError win32(Code code, uint32_t error);
// "WFP error 0xhhhhhhhh".
ServiceError wfp(Code code, uint32_t result);
// System text form: "<text> (0xHHHHHHHH)" or the HRESULT alone; from a Win32 error number.
ServiceError system(Code code, uint32_t win32_error);
// "HTTP status N".
ServiceError http_status(Code code, long status);
// I/O text of an OS error: "<text> (os error N)".
ServiceError io(Code code, int errno_value);

// An error as it stands on the wire, its code kept as spelled (what a test expects to read).
ServiceError wire_error(std::string_view code, std::string_view message);
// The same with the code as its message.
ServiceError wire_error(std::string_view code);

}  // namespace errors

namespace ipc {

// The record crosses the pipe: the ipc layer and those above it name it as their own.
using errors::fail;
using errors::Result;
using errors::ServiceError;
using lk::Ok;

}  // namespace ipc
