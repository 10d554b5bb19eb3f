#pragma once
// Bytes on a connected end of the pipe (a Unix stream socket, or a pipe) in blocking mode. A write
// to a peer that has gone away fails and never raises SIGPIPE: sockets are written with
// MSG_NOSIGNAL, other descriptors with SIGPIPE held back from the calling thread during the write
// (a SIGPIPE that write caused is consumed). With a deadline no wait lasts past it: the call then
// fails with the time-out's number.
#include <chrono>
#include <optional>
#include <span>
#include <string_view>

#include "base/win_error.h"

namespace platform::pipe {

using Deadline = std::chrono::steady_clock::time_point;

enum class Transfer {
    done,
    ended,  // a read found the end of the stream, or a write took nothing
};

// Fills the whole buffer, or ends early at the end of the stream.
PResult<Transfer> read_exact(int fd, std::span<char> buffer, const std::optional<Deadline>& deadline);
// Writes every byte. With a deadline a write never waits once the end was found writable.
PResult<Transfer> write_all(int fd, std::string_view bytes, const std::optional<Deadline>& deadline);

}  // namespace platform::pipe
