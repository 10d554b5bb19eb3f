#pragma once
// The bridge's whole behaviour: the start-up disconnect, then one answer line per input line.
#include <functional>
#include <string_view>

#include "bridge/bridge_response.h"
#include "bridge/line_reader.h"
#include "ipc/records.h"

namespace bridge {

using ServiceCall = std::function<ipc::Result<ipc::Response>(ipc::Request)>;
// Writes all bytes; false when the write failed.
using WriteFn = std::function<bool(std::string_view bytes)>;

// How much of one line is held in memory. Longer lines are still read to their end and answered
// with frame_too_large, but with id 0: finding their id would mean holding all of them.
inline constexpr std::size_t kLineKeepLimit = 16 * kLineLimit;

// The answer to one line (everything between reading it and writing the answer).
BridgeResponse answer_line(const InputLine& line, const ServiceCall& call);

// True once the bridge's own program file was replaced (an upgrade): the service it talks to
// accepts only the file now at that path, so this process ends and the app starts that one.
using ReplacedFn = std::function<bool()>;

// The start-up step, then the loop until the input ends, a write fails, an answer ends it or,
// after an answer, the program file was found replaced.
void run_bridge(const ReadFn& read, const WriteFn& write, const ServiceCall& call,
                const ReplacedFn& replaced = {});

// Watches the running program's file by its path: replaced once that path names another file or
// none.
ReplacedFn program_file_watch();

// The program: standard input and output and the service's pipe.
void run_bridge();

// Writes to a file descriptor, retrying interrupted and partial writes.
WriteFn fd_writer(int fd);

}  // namespace bridge
