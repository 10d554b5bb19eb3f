/*
 * Maps errno to Win32 numbers and Win32 numbers to English system texts, each through a fixed
 * table. system_text_form chains the steps: hresult_from_win32 turns the number into an HRESULT,
 * that HRESULT is looked up in the message table, and the text is joined with the hex form.
 */
#include "base/win_error.h"

#include <cerrno>
#include <cstdio>
#include <utility>

namespace platform {

// Several errno values share a number: ENOENT and ECONNREFUSED both give 2. Any value not listed
// becomes 31, so ENOSPC and EROFS look alike, which is why fail_os keeps the errno beside it.
uint32_t win32_from_errno(int err) {
    switch (err) {
        case 0:
            return win32::success;
        case ENOENT:
            return win32::file_not_found;
        case ENOTDIR:
            return win32::path_not_found;
        case EACCES:
        case EPERM:
            return win32::access_denied;
        case EBADF:
            return win32::invalid_handle;
        case ENOMEM:
            return win32::not_enough_memory;
        case EINVAL:
            return win32::invalid_parameter;
        case EPIPE:
        case ECONNRESET:
            return win32::broken_pipe;
        case ENOTCONN:
            return win32::pipe_not_connected;
        case ECONNREFUSED:
            return win32::file_not_found;
        case EAGAIN:
            return win32::pipe_busy;
        case ETIMEDOUT:
            return win32::sem_timeout;
        case EEXIST:
            return win32::already_exists;
        case ESRCH:
        case ENODEV:
        case ENXIO:
            return win32::not_found;
        case EOPNOTSUPP:
            return win32::not_supported;
        case ENOBUFS:
            return win32::insufficient_buffer;
        case EINTR:
            return win32::operation_aborted;
        default:
            return win32::gen_failure;
    }
}

std::string system_message(uint32_t hresult) {
    // The keys are HRESULTs, not Win32 numbers: 0 for success and 0x8007xxxx for Win32 errors. The
    // 0x8009000B entry is not of the 0x8007 form, so only a caller passing that HRESULT itself
    // finds it. The search is linear, and an unknown code gives an empty string.
    static const std::pair<uint32_t, const char*> texts[] = {
        {0x00000000u, "The operation completed successfully."},
        {0x80070002u, "The system cannot find the file specified."},
        {0x80070003u, "The system cannot find the path specified."},
        {0x80070005u, "Access is denied."},
        {0x80070006u, "The handle is invalid."},
        {0x80070008u, "Not enough memory resources are available to process this command."},
        {0x8007000Du, "The data is invalid."},
        {0x8007001Fu, "A device attached to the system is not functioning."},
        {0x80070032u, "The request is not supported."},
        {0x80070057u, "The parameter is incorrect."},
        {0x8007006Du, "The pipe has been ended."},
        {0x80070078u, "This function is not supported on this system."},
        {0x80070079u, "The semaphore timeout period has expired."},
        {0x8007007Au, "The data area passed to a system call is too small."},
        {0x800700B7u, "Cannot create a file when that file already exists."},
        {0x800700E7u, "All pipe instances are busy."},
        {0x800700E8u, "The pipe is being closed."},
        {0x800700E9u, "No process is on the other end of the pipe."},
        {0x800700EAu, "More data is available."},
        {0x80070217u, "There is a process on other end of the pipe."},
        {0x800703E3u,
         "The I/O operation has been aborted because of either a thread exit or an application request."},
        {0x80070420u, "An instance of the service is already running."},
        {0x80070424u, "The specified service does not exist as an installed service."},
        {0x80070426u, "The service has not been started."},
        {0x80070427u, "The service process could not connect to the service controller."},
        {0x80070431u, "The specified service already exists."},
        {0x80070490u, "Element not found."},
        {0x800705B4u, "This operation returned because the timeout period expired."},
        {0x80071392u, "The object already exists."},
        {0x8009000Bu, "Key not valid for use in specified state."},
    };
    for (const auto& [code, text] : texts) {
        if (code == hresult) return text;
    }
    return {};
}

std::string system_text_form(uint32_t win32_error) {
    // Example: 1168 becomes 0x80070490 and yields "Element not found. (0x80070490)". 0 stays 0 and
    // gets the success text. 9999 becomes 0x8007270F, which has no entry, so only "0x8007270F" is
    // returned. The 16-byte buffer fits the 10 characters and the NUL.
    const uint32_t h = hresult_from_win32(win32_error);
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08X", h);
    std::string text = system_message(h);
    if (text.empty()) return hex;
    return text + " (" + hex + ")";
}

}  // namespace platform
