#pragma once
// Input lines of the bridge: the bytes up to and including a line feed, or up to the end of
// input. A line that is not valid UTF-8 ends the input like a failed read.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace bridge {

// The longest line that is parsed as a request; a longer one is answered frame_too_large.
inline constexpr std::size_t kLineLimit = 1048576;

struct InputLine {
    // The line without its line feed and the one carriage return before it; holds only the
    // first `keep_limit` bytes when the line is longer (see `whole`).
    std::string text;
    // The length of the whole line after the ending was removed.
    std::size_t length = 0;
    // False when the line was longer than the reader keeps and `text` is only its start.
    bool whole = true;
};

// Fills a buffer like read(2): the count of bytes, 0 at the end of input, negative on failure.
using ReadFn = std::function<ssize_t(char* buf, std::size_t len)>;

class LineReader {
public:
    // `keep_limit` bounds the memory one line may take; bytes past it are still read and
    // checked, but not kept.
    LineReader(ReadFn read, std::size_t keep_limit);

    // The next line, or nothing at the end of input, on a failed read and on a line that is
    // not valid UTF-8.
    std::optional<InputLine> next();

private:
    bool fill();

    ReadFn read_;
    std::size_t keep_limit_;
    std::vector<char> buf_;
    std::size_t pos_ = 0;
    std::size_t end_ = 0;
    enum class State { open, end, failed } state_ = State::open;
};

// Reads from a file descriptor, retrying interrupted reads.
ReadFn fd_reader(int fd);

// Checks UTF-8 one byte at a time: shortest forms only, no surrogates, nothing above U+10FFFF.
class Utf8Check {
public:
    // False once the bytes seen so far cannot be the start of valid UTF-8.
    bool feed(uint8_t byte);
    // True when every sequence seen so far is complete.
    bool complete() const { return need_ == 0; }

private:
    int need_ = 0;       // continuation bytes still expected
    uint8_t lo_ = 0x80;  // bounds of the next continuation byte
    uint8_t hi_ = 0xBF;
};

}  // namespace bridge
