/*
 * Tests the ipc framing: a frame is a 4-byte little-endian body length followed by the body,
 * capped at max_frame_body. Bytes go through real socketpairs and pipes, often from a writer
 * thread, since a large frame would block on a full buffer. Cases check read_frame, write_frame,
 * read_exact, write_all and close_pipe_handle against short reads, oversized headers, early
 * hangups, resets, deadlines and bad descriptors, each with its exact error code and message.
 */
#include "ipc/frame.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <thread>

#include "lk/unique_fd.h"

using namespace ipc;

namespace {

// Both ends are owned by UniqueFd and close when the test ends; resetting one end acts as the peer
// hanging up.
struct Pair {
    lk::UniqueFd a, b;
};

Pair socket_pair(int type = SOCK_STREAM) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, fds), 0);
    return {lk::UniqueFd(fds[0]), lk::UniqueFd(fds[1])};
}

Pair pipe_pair() {  // a = read end, b = write end
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    return {lk::UniqueFd(fds[0]), lk::UniqueFd(fds[1])};
}

// Little-endian length prefix, e.g. 10 gives bytes 0x0A 0x00 0x00 0x00, and 0xFFFFFFFF gives four
// 0xFF bytes.
std::string header(std::uint32_t n) {
    return {static_cast<char>(n & 0xFF), static_cast<char>((n >> 8) & 0xFF),
            static_cast<char>((n >> 16) & 0xFF), static_cast<char>(n >> 24)};
}

// Requires a single write to take every byte; the headers and short bodies written this way fit in
// the socket buffer.
void raw_write(int fd, std::string_view bytes) {
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

TEST(Frame, round_trips_bodies_at_the_edges_of_the_limit) {
    // Sizes 0, 1 and the limit itself. The writer runs on its own thread because a body of
    // max_frame_body bytes can exceed the socket buffer and would block until read.
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, max_frame_body}) {
        auto p = socket_pair();
        const std::string body(size, 'x');
        std::thread writer([&] { EXPECT_TRUE(write_frame(p.b.get(), body).has_value()); });
        const auto got = read_frame(p.a.get());
        writer.join();
        ASSERT_TRUE(got.has_value()) << size << ": " << got.error().message;
        EXPECT_EQ(got->size(), size);
        EXPECT_EQ(*got, body);
    }
}

TEST(Frame, header_over_the_limit_is_refused_before_the_body) {
    auto p = socket_pair();
    raw_write(p.b.get(), header(max_frame_body + 1) + "rest");
    const auto got = read_frame(p.a.get());
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), (errors::wire_error("frame_too_large", "Frame IPC melebihi batas ukuran")));
    // The next four bytes are still "rest", so refusing the header consumed only the header and
    // read none of the body.
    char left[4];
    ASSERT_TRUE(read_exact(p.a.get(), left).has_value());
    EXPECT_EQ(std::string_view(left, 4), "rest");
}

TEST(Frame, header_of_the_largest_length_is_refused) {
    auto p = socket_pair();
    raw_write(p.b.get(), header(0xFFFFFFFFu));
    EXPECT_EQ(read_frame(p.a.get()).error().code.spelling(), "frame_too_large");
}

// The oversize body is refused before any byte is sent. After the writer end closes, the reader
// sees end of file (read returns 0) rather than a header.
TEST(Frame, writer_refuses_a_body_over_the_limit_and_writes_nothing) {
    auto p = socket_pair();
    const auto r = write_frame(p.b.get(), std::string(max_frame_body + 1, 'x'));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), (errors::wire_error("frame_too_large", "frame_too_large")));
    p.b.reset();
    char c;
    EXPECT_EQ(::read(p.a.get(), &c, 1), 0);
}

TEST(Frame, reads_a_frame_split_across_many_short_reads) {
    // Each datagram of a seqpacket pair is one read, so every read returns a single byte.
    auto p = socket_pair(SOCK_SEQPACKET);
    const std::string body = R"({"version":1,"id":7,"command":"status"})";
    const std::string frame = header(static_cast<std::uint32_t>(body.size())) + body;
    std::thread writer([&] {
        // Sends the frame one byte per datagram.
        for (char c : frame) ASSERT_EQ(::send(p.b.get(), &c, 1, MSG_NOSIGNAL), 1);
    });
    const auto got = read_frame(p.a.get());
    writer.join();
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(*got, body);
}

// One deadline for the whole frame: a peer that sends a byte now and then, or nothing, is cut
// there, however short each wait between bytes is.
TEST(Frame, a_deadline_bounds_the_whole_frame_not_each_read) {
    using namespace std::chrono_literals;
    struct Case {
        const char* what;
        std::string sent;
        std::chrono::milliseconds gap;
    };
    const std::string body(30, 'x');
    const std::string frame = header(static_cast<std::uint32_t>(body.size())) + body;
    // Three peers. The first sends one byte every 40 ms, and 34 bytes take about 1360 ms, well
    // past the 200 ms deadline. The second sends nothing. The third sends two header bytes, then
    // nothing. Each must end in pipe_read_failed with the ETIMEDOUT text.
    for (const Case& c :
         {Case{"trickling", frame, 40ms}, Case{"silent", "", 0ms}, Case{"half a header", "\x05\x00", 0ms}}) {
        SCOPED_TRACE(c.what);
        auto p = socket_pair();
        std::atomic<bool> stop{false};
        std::thread writer([&] {
            for (char ch : c.sent) {
                if (stop.load()) return;
                (void)::send(p.b.get(), &ch, 1, MSG_NOSIGNAL);
                std::this_thread::sleep_for(c.gap);
            }
        });
        const auto got = read_frame(p.a.get(), std::chrono::steady_clock::now() + 200ms);
        // The stop flag lets the trickling writer quit early instead of sleeping through the rest
        // of the frame, so join returns quickly.
        stop.store(true);
        writer.join();
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().code.spelling(), "pipe_read_failed");
        EXPECT_EQ(got.error().message, pipe_os_error(errors::Code::pipe_read_failed, ETIMEDOUT).message);
    }
    // Within the deadline the frame reads whole, and an answer writes whole.
    auto p = socket_pair();
    raw_write(p.b.get(), frame);
    const auto got = read_frame(p.a.get(), std::chrono::steady_clock::now() + 5s);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, body);
    ASSERT_TRUE(write_frame(p.a.get(), body, std::chrono::steady_clock::now() + 5s));
    EXPECT_EQ(read_frame(p.b.get()).value(), body);
}

TEST(Frame, an_answer_nobody_reads_is_given_up_at_the_deadline) {
    using namespace std::chrono_literals;
    auto p = socket_pair();
    // More than the socket holds; the peer never reads.
    const auto sent =
        write_frame(p.a.get(), std::string(max_frame_body, 'y'), std::chrono::steady_clock::now() + 200ms);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().code.spelling(), "pipe_write_failed");
}

TEST(Frame, header_and_body_in_one_write_read_the_same) {
    auto p = socket_pair();
    raw_write(p.b.get(), header(2) + "{}");
    EXPECT_EQ(*read_frame(p.a.get()), "{}");
}

TEST(Frame, writes_completely_through_a_small_pipe) {
    auto p = pipe_pair();
    // The pipe capacity drops to 4096 bytes, so a body at the limit needs many partial writes. The
    // repeating alphabet pattern exposes a reordered or repeated chunk that a uniform body would
    // hide.
    ASSERT_GT(::fcntl(p.b.get(), F_SETPIPE_SZ, 4096), 0);
    std::string body(max_frame_body, '\0');
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
    std::thread writer([&] { EXPECT_TRUE(write_frame(p.b.get(), body).has_value()); });
    const auto got = read_frame(p.a.get());
    writer.join();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, body);
}

// A hangup before, inside or after the header all report pipe_closed_early; none returns a shorter
// body.
TEST(Frame, peer_hanging_up_mid_frame_fails_without_a_short_frame) {
    struct Row {
        const char* what;
        std::string sent;
    };
    const Row rows[] = {
        {"nothing", ""},
        {"half a header", std::string("\x05\x00", 2)},
        {"header and part of the body", header(10) + "abc"},
    };
    for (const auto& row : rows) {
        auto p = socket_pair();
        raw_write(p.b.get(), row.sent);
        p.b.reset();
        const auto got = read_frame(p.a.get());
        ASSERT_FALSE(got.has_value()) << row.what;
        EXPECT_EQ(got.error(), (errors::wire_error("pipe_closed_early", "pipe_closed_early"))) << row.what;
    }
}

// Closing a stream socket with unread data in its queue resets the connection, so the reader gets
// an error with the broken-pipe text instead of end of file.
TEST(Frame, peer_reset_mid_header_is_a_broken_pipe) {
    auto p = socket_pair();
    raw_write(p.a.get(), "unread");  // the peer leaves this unread, so its close resets us
    raw_write(p.b.get(), std::string("\x05\x00", 2));
    p.b.reset();
    const auto got = read_frame(p.a.get());
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), (errors::wire_error("pipe_read_failed", "The pipe has been ended. (0x8007006D)")));
}

// Writes to a closed socket peer and to a pipe with no reader both fail with pipe_write_failed.
// The process survives, and no SIGPIPE is left pending.
TEST(Frame, writing_to_a_closed_peer_fails_without_killing_the_process) {
    auto sock = socket_pair();
    sock.a.reset();
    auto r = write_frame(sock.b.get(), "{}");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), (errors::wire_error("pipe_write_failed", "The pipe has been ended. (0x8007006D)")));

    auto pipe = pipe_pair();
    pipe.a.reset();
    r = write_all(pipe.b.get(), "x");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), (errors::wire_error("pipe_write_failed", "The pipe has been ended. (0x8007006D)")));
    sigset_t pending;
    sigpending(&pending);
    EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
}

TEST(Frame, failed_calls_carry_the_system_text) {
    char c;
    // Descriptor -1 fails with the invalid-handle text, in both directions.
    auto r = read_exact(-1, std::span<char>(&c, 1));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), (errors::wire_error("pipe_read_failed", "The handle is invalid. (0x80070006)")));
    auto w = write_all(-1, "x");
    EXPECT_EQ(w.error(), (errors::wire_error("pipe_write_failed", "The handle is invalid. (0x80070006)")));
}

TEST(Frame, empty_buffer_completes_without_a_call) {
    // Zero-length reads and writes succeed even on -1, so they return before any system call.
    EXPECT_TRUE(read_exact(-1, std::span<char>()).has_value());
    EXPECT_TRUE(write_all(-1, "").has_value());
}

// Closing an open descriptor leaves it invalid (F_GETFD returns -1). Closing an unopened number, 1
// << 20 = 1048576, or -1 reports nothing.
TEST(Frame, close_drops_failures) {
    auto p = socket_pair();
    const int fd = p.a.release();
    close_pipe_handle(fd);
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
    close_pipe_handle(1 << 20);  // not open: nothing reported
    close_pipe_handle(-1);
}

}  // namespace
