#pragma once
// The platform layer reports failures with the Windows error numbers that callers test for
// (5010 "already exists", 1168 "not found", 109 "broken pipe"...), so the code above the layer
// keeps its codes and messages. errno is mapped to those numbers here, in one table.
#include <cstdint>
#include <string>

#include "lk/expected.h"

namespace platform {

// A Windows-style error number: a Win32 error, an HRESULT or an FWP result code.
struct PlatformError {
    uint32_t code = 0;
    // The errno behind CODE when a file-system call failed: many causes share one number (a full
    // disk and a read-only file system are both 31), so callers can name the cause in its own words.
    int os_error = 0;
};

template <class T>
using PResult = lk::Expected<T, PlatformError>;

inline lk::Unexpected<PlatformError> fail(uint32_t code) {
    return {PlatformError{code}};
}

namespace win32 {
inline constexpr uint32_t success = 0;
inline constexpr uint32_t file_not_found = 2;
inline constexpr uint32_t path_not_found = 3;
inline constexpr uint32_t access_denied = 5;
inline constexpr uint32_t invalid_handle = 6;
inline constexpr uint32_t not_enough_memory = 8;
inline constexpr uint32_t invalid_data = 13;
inline constexpr uint32_t gen_failure = 31;
inline constexpr uint32_t not_supported = 50;
inline constexpr uint32_t invalid_parameter = 87;
inline constexpr uint32_t broken_pipe = 109;
inline constexpr uint32_t insufficient_buffer = 122;
inline constexpr uint32_t call_not_implemented = 120;
inline constexpr uint32_t already_exists = 183;
inline constexpr uint32_t pipe_busy = 231;
inline constexpr uint32_t no_data = 232;
inline constexpr uint32_t pipe_not_connected = 233;
inline constexpr uint32_t more_data = 234;
inline constexpr uint32_t sem_timeout = 121;
inline constexpr uint32_t pipe_connected = 535;
inline constexpr uint32_t operation_aborted = 995;
inline constexpr uint32_t service_already_running = 1056;
inline constexpr uint32_t service_does_not_exist = 1060;
inline constexpr uint32_t service_not_active = 1062;
inline constexpr uint32_t failed_service_controller_connect = 1063;
inline constexpr uint32_t service_exists = 1073;
inline constexpr uint32_t not_found = 1168;
inline constexpr uint32_t network_unreachable = 1231;
inline constexpr uint32_t host_unreachable = 1232;
inline constexpr uint32_t timeout = 1460;
inline constexpr uint32_t object_already_exists = 5010;
}  // namespace win32

// The Win32 number for an errno value, as the layer's calls report it when no call-specific
// meaning applies (a layer may map EEXIST to 5010 or ESRCH to 1168 itself).
uint32_t win32_from_errno(int err);

// A failure of a system call: its Win32 number, with the errno kept.
inline lk::Unexpected<PlatformError> fail_os(int err) {
    return {PlatformError{win32_from_errno(err), err}};
}

// HRESULT of a Win32 error: negative or zero values pass through, others get 0x8007 in front.
constexpr uint32_t hresult_from_win32(uint32_t err) {
    if (static_cast<int32_t>(err) <= 0) return err;
    return 0x80070000u | (err & 0xFFFFu);
}

// The system's message for an HRESULT, as FormatMessage would give it on an English system,
// trailing white space removed; empty when the system has no text for it.
std::string system_message(uint32_t hresult);

// "<system text> (0xHHHHHHHH)", or "0xHHHHHHHH" alone when there is no text.
std::string system_text_form(uint32_t win32_error);

}  // namespace platform
