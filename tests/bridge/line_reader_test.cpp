// Input lines cut into reads of any size, with failed reads and bytes that are not UTF-8.
#include "bridge/line_reader.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using bridge::InputLine;
using bridge::LineReader;

// A read that fails, as a chunk.
const std::string kFail = "<fail>";

struct Line {
    std::string text;
    std::size_t length;
    bool whole;
};

std::vector<Line> read_all(const std::vector<std::string>& chunks, std::size_t keep) {
    std::size_t next = 0;
    LineReader reader(
        [&](char* buf, std::size_t len) -> ssize_t {
            if (next == chunks.size()) return 0;
            const std::string& c = chunks[next++];
            if (c == kFail) return -1;
            EXPECT_LE(c.size(), len);
            std::copy(c.begin(), c.end(), buf);
            return static_cast<ssize_t>(c.size());
        },
        keep);
    std::vector<Line> lines;
    while (auto line = reader.next()) lines.push_back({line->text, line->length, line->whole});
    // Once ended, the reader stays ended.
    EXPECT_EQ(reader.next(), std::nullopt);
    return lines;
}

bool operator==(const Line& a, const Line& b) {
    return a.text == b.text && a.length == b.length && a.whole == b.whole;
}
std::ostream& operator<<(std::ostream& os, const Line& l) {
    return os << "{\"" << l.text << "\", " << l.length << ", " << l.whole << "}";
}

struct Row {
    std::vector<std::string> chunks;
    std::size_t keep;
    std::vector<Line> lines;
};

TEST(LineReader, splits_lines_as_they_come_in_reads) {
    const Row rows[] = {
        {{}, 16, {}},
        {{"a\nb"}, 16, {{"a", 1, true}, {"b", 1, true}}},
        {{"a", "b", "\n", "c\n"}, 16, {{"ab", 2, true}, {"c", 1, true}}},
        {{"\n\n"}, 16, {{"", 0, true}, {"", 0, true}}},
        {{"a\r\n", "\r\n"}, 16, {{"a", 1, true}, {"", 0, true}}},
        {{"a\r", "\n"}, 16, {{"a", 1, true}}},
        {{"a\r\r\n"}, 16, {{"a\r", 2, true}}},
        // At the end of input a carriage return stays.
        {{"a\r"}, 16, {{"a\r", 2, true}}},
        {{std::string("a\0b\n", 4)}, 16, {{std::string("a\0b", 3), 3, true}}},
        // Longer than kept: the start is kept, the length counted, the line still answered.
        {{"abcdefgh\n", "x\n"}, 4, {{"abcd", 8, false}, {"x", 1, true}}},
        {{"ab", "cd", "\r\n"}, 4, {{"abcd", 4, true}}},
        {{"abcde\r\n"}, 4, {{"abcd", 5, false}}},
        // A sequence cut between two reads is whole.
        {{"\xc3", "\xa9\n"}, 16, {{"\xc3\xa9", 2, true}}},
        {{"\xf0\x9f", "\x98", "\x80"}, 16, {{"\xf0\x9f\x98\x80", 4, true}}},
    };
    for (const Row& row : rows)
        EXPECT_EQ(read_all(row.chunks, row.keep), row.lines) << ::testing::PrintToString(row.chunks);
}

TEST(LineReader, ends_on_a_failed_read_or_bytes_that_are_not_utf8) {
    const Row rows[] = {
        {{kFail}, 16, {}},
        {{"ab", kFail, "c\n"}, 16, {}},
        {{"ab\n", kFail, "c\n"}, 16, {{"ab", 2, true}}},
        {{"ok\n\xff\nnext\n"}, 16, {{"ok", 2, true}}},
        {{"ok\n\xc3"}, 16, {{"ok", 2, true}}},
        {{"\xc3\n"}, 16, {}},
        {{"\xc0\x80\n"}, 16, {}},
        {{"\xe0\x80\x80\n"}, 16, {}},
        {{"\xed\xbf\xbf\n"}, 16, {}},
        {{"\xf4\x90\x80\x80\n"}, 16, {}},
        {{"\xf5\x80\x80\x80\n"}, 16, {}},
        {{"\x80\n"}, 16, {}},
        // Checked past what is kept as well.
        {{"abcdef\xff\n"}, 2, {}},
    };
    for (const Row& row : rows)
        EXPECT_EQ(read_all(row.chunks, row.keep), row.lines) << ::testing::PrintToString(row.chunks);
}

}  // namespace
