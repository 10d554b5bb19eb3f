/*
 * Splits a byte stream into lines and checks that it is UTF-8. LineReader::next pulls bytes
 * through fill into a 64 KiB buffer and scans each buffered run up to a line feed. It feeds every
 * byte to a Utf8Check and keeps at most keep_limit bytes of text while still counting the full
 * length. pos_ and end_ carry unread bytes from one next call to the next, and state_ stops
 * further reads once input has ended or failed.
 */
#include "bridge/line_reader.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace bridge {

// Works as a small state machine. need_ counts the continuation bytes still owed, and lo_/hi_
// narrow only the first of them, after which the range resets to 80..BF. Example: E0 sets need_=2
// and lo_=A0, so E0 9F is rejected as overlong while E0 A0 80 passes.
bool Utf8Check::feed(uint8_t b) {
    if (need_ > 0) {
        if (b < lo_ || b > hi_) return false;
        --need_;
        lo_ = 0x80;
        hi_ = 0xBF;
        return true;
    }
    // C0, C1, F5..FF and a continuation byte 80..BF arriving with nothing owed all fall through to
    // the final else and fail.
    if (b < 0x80) return true;
    if (b >= 0xC2 && b <= 0xDF) {
        need_ = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
        need_ = 2;
        if (b == 0xE0) lo_ = 0xA0;  // overlong
        if (b == 0xED) hi_ = 0x9F;  // surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
        need_ = 3;
        if (b == 0xF0) lo_ = 0x90;  // overlong
        if (b == 0xF4) hi_ = 0x8F;  // above U+10FFFF
    } else {
        return false;
    }
    return true;
}

LineReader::LineReader(ReadFn read, std::size_t keep_limit)
    : read_(std::move(read)), keep_limit_(keep_limit), buf_(64 * 1024) {}

// Called only once pos_ == end_, so resetting pos_ drops nothing. After end or failure it returns
// false without calling read again.
bool LineReader::fill() {
    if (state_ != State::open) return false;
    const ssize_t n = read_(buf_.data(), buf_.size());
    if (n <= 0) {
        state_ = n == 0 ? State::end : State::failed;
        return false;
    }
    pos_ = 0;
    end_ = static_cast<std::size_t>(n);
    return true;
}

// The Utf8Check and `last` live across buffer refills, so a sequence or a "\r\n" split between two
// reads is still seen as one.
std::optional<InputLine> LineReader::next() {
    if (state_ == State::failed) return std::nullopt;
    InputLine line;
    Utf8Check utf8;
    std::size_t total = 0;  // bytes of the line before its line feed
    char last = 0;
    bool any = false;
    bool ended_by_lf = false;
    while (!ended_by_lf) {
        if (pos_ == end_ && !fill()) {
            // A failed read ends the input even in the middle of a line; the end of input
            // completes a line that has begun.
            if (state_ == State::failed || !any) return std::nullopt;
            break;
        }
        any = true;
        const char* start = buf_.data() + pos_;
        const std::size_t avail = end_ - pos_;
        const void* lf = std::memchr(start, '\n', avail);
        // The bytes before the line feed in this buffer, or all remaining bytes when there is
        // none.
        const std::size_t chunk = lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - start) : avail;
        for (std::size_t i = 0; i < chunk; ++i) {
            if (!utf8.feed(static_cast<uint8_t>(start[i]))) {
                state_ = State::failed;
                return std::nullopt;
            }
        }
        // Bytes past keep_limit_ are validated and counted in total but not stored. Example: with
        // a 16 MiB limit, a 20 MiB line keeps 16 MiB, length is 20 MiB and whole is false.
        if (line.text.size() < keep_limit_) {
            line.text.append(start, std::min(chunk, keep_limit_ - line.text.size()));
        }
        // An empty chunk, as when "\n" starts a new buffer, leaves the previous buffer's last byte
        // in place.
        if (chunk > 0) last = start[chunk - 1];
        total += chunk;
        pos_ += chunk;
        if (lf) {
            ++pos_;
            ended_by_lf = true;
        }
    }
    // An input that ends inside a multi-byte sequence fails like an invalid byte.
    if (!utf8.complete()) {
        state_ = State::failed;
        return std::nullopt;
    }
    line.length = total;
    // Only a carriage return right before a line feed is dropped. At end of input without a line
    // feed, a trailing \r stays. Example: "ab\r\n" gives length 2.
    if (ended_by_lf && total > 0 && last == '\r') --line.length;
    line.whole = line.length <= keep_limit_;
    // The kept text may still hold that carriage return, so it is cut to the new length.
    if (line.text.size() > line.length) line.text.resize(line.length);
    return line;
}

ReadFn fd_reader(int fd) {
    return [fd](char* buf, std::size_t len) -> ssize_t {
        for (;;) {
            const ssize_t n = ::read(fd, buf, len);
            // Only EINTR is retried. End of input and other errors go back to fill unchanged.
            if (n < 0 && errno == EINTR) continue;
            return n;
        }
    };
}

}  // namespace bridge
