#pragma once
// Frames on the service's pipe: a 4-byte little-endian body length, then that many bytes of
// compact UTF-8 JSON, at most 1,048,576 bytes. One request frame and at most one response frame
// per connection.
//
// A pipe handle is a file descriptor of a connected byte stream (a Unix stream socket, or a
// pipe), used in blocking mode. Writing to a peer that has gone away fails with
// `pipe_write_failed` and never raises SIGPIPE: sockets are written with MSG_NOSIGNAL, and other
// descriptors with SIGPIPE blocked for the calling thread during the write (a SIGPIPE our write
// caused is consumed). Callers need not ignore SIGPIPE themselves.
#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "errors/service_error.h"

namespace ipc {

using PipeHandle = int;

inline constexpr std::size_t max_frame_body = 1048576;

// System text form of an errno value ("The pipe has been ended. (0x8007006D)" for EPIPE).
ServiceError pipe_os_error(errors::Code code, int errno_value);

// Fills the whole buffer: `pipe_read_failed` (system text), `pipe_closed_early` on end of stream.
Result<void> read_exact(PipeHandle h, std::span<char> buffer);
// Writes every byte: `pipe_write_failed` (system text), `pipe_write_zero` when nothing was taken.
Result<void> write_all(PipeHandle h, std::string_view bytes);

// One frame's body (possibly empty). A header over the limit fails with `frame_too_large`,
// "Frame IPC melebihi batas ukuran", and nothing more is read.
Result<std::string> read_frame(PipeHandle h);
// A body over the limit fails with `frame_too_large` (code only) and nothing is written.
// Header and body are two writes; nothing is flushed.
Result<void> write_frame(PipeHandle h, std::string_view body);

// The same with every wait bounded by one deadline for the whole frame, so a peer that trickles
// its bytes cannot stretch it. Past the deadline a read fails with `pipe_read_failed` and a write
// with `pipe_write_failed`, both with the time-out's system text.
using Deadline = std::chrono::steady_clock::time_point;
Result<std::string> read_frame(PipeHandle h, Deadline deadline);
Result<void> write_frame(PipeHandle h, std::string_view body, Deadline deadline);

// Closes a handle; a failure of the close is dropped.
void close_pipe_handle(PipeHandle h);

// The oversized-frame error of readers and of the response encoder.
ServiceError frame_too_large_error();

}  // namespace ipc
