/*
 * Implements length-prefixed framing over blocking pipe handles. Each public read or write
 * forwards to an internal helper ending in _until, passing either no deadline or the caller's.
 * These helpers call platform::pipe::read_exact and write_all and map their outcomes to service
 * errors. Reading a frame takes the four-byte header, then exactly the body it announces; writing
 * sends the header and the body as two separate writes.
 */
#include "ipc/frame.h"

#include <cstdint>

#include "base/win_error.h"
#include "errors/error_texts.h"
#include "lk/unique_fd.h"
#include "platform/pipe_stream.h"

using errors::Code;
using errors::Known;

namespace ipc {

namespace {

using platform::pipe::Transfer;

// An end of stream before the buffer is full is pipe_closed_early, kept apart from an OS failure,
// which carries its system code.
Result<void> read_exact_until(PipeHandle h, std::span<char> buffer, const std::optional<Deadline>& deadline) {
    const auto got = platform::pipe::read_exact(h, buffer, deadline);
    if (!got) return fail(errors::system(Code::pipe_read_failed, got.error().code));
    if (*got == Transfer::ended) return fail(errors::bare(Code::pipe_closed_early));
    return Ok{};
}

Result<void> write_all_until(PipeHandle h, std::string_view bytes, const std::optional<Deadline>& deadline) {
    const auto sent = platform::pipe::write_all(h, bytes, deadline);
    if (!sent) return fail(errors::system(Code::pipe_write_failed, sent.error().code));
    if (*sent == Transfer::ended) return fail(errors::bare(Code::pipe_write_zero));
    return Ok{};
}

Result<std::string> read_frame_until(PipeHandle h, const std::optional<Deadline>& deadline) {
    char header[4];
    if (auto r = read_exact_until(h, header, deadline); !r) return fail(std::move(r).error());
    std::uint32_t length = 0;
    // The length is built little-endian, starting from the last byte: header bytes 05 01 00 00
    // give (0x01 << 8) | 0x05 = 261.
    for (int i = 3; i >= 0; --i) length = (length << 8) | static_cast<unsigned char>(header[i]);
    // This check comes before the body string is allocated. A header announcing up to 4 GiB
    // therefore allocates nothing, and its body is left unread.
    if (length > max_frame_body) return fail(frame_too_large_error());
    std::string body(length, '\0');
    if (auto r = read_exact_until(h, body, deadline); !r) return fail(std::move(r).error());
    return body;
}

Result<void> write_frame_until(PipeHandle h, std::string_view body, const std::optional<Deadline>& deadline) {
    // The size check precedes the cast, so the 32-bit length written in the header is never a
    // truncated size.
    if (body.size() > max_frame_body) return fail(errors::bare(Code::frame_too_large));
    const auto length = static_cast<std::uint32_t>(body.size());
    const char header[4] = {static_cast<char>(length & 0xFF), static_cast<char>((length >> 8) & 0xFF),
                            static_cast<char>((length >> 16) & 0xFF), static_cast<char>(length >> 24)};
    if (auto r = write_all_until(h, std::string_view(header, 4), deadline); !r) return r;
    return write_all_until(h, body, deadline);
}

}  // namespace

ServiceError pipe_os_error(errors::Code code, int errno_value) {
    return errors::system(code, platform::win32_from_errno(errno_value));
}

ServiceError frame_too_large_error() {
    return errors::known(Known::frame_too_large);
}

Result<void> read_exact(PipeHandle h, std::span<char> buffer) {
    // With no deadline, each wait blocks until the peer sends, closes or the call fails.
    return read_exact_until(h, buffer, std::nullopt);
}

Result<void> write_all(PipeHandle h, std::string_view bytes) {
    return write_all_until(h, bytes, std::nullopt);
}

Result<std::string> read_frame(PipeHandle h) {
    return read_frame_until(h, std::nullopt);
}

Result<void> write_frame(PipeHandle h, std::string_view body) {
    return write_frame_until(h, body, std::nullopt);
}

Result<std::string> read_frame(PipeHandle h, Deadline deadline) {
    return read_frame_until(h, deadline);
}

Result<void> write_frame(PipeHandle h, std::string_view body, Deadline deadline) {
    return write_frame_until(h, body, deadline);
}

void close_pipe_handle(PipeHandle h) {
    // The UniqueFd takes ownership and closes the descriptor when it goes out of scope at the end
    // of this function.
    lk::UniqueFd closing(h);
}

}  // namespace ipc
