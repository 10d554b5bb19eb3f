#include "ipc/frame.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <ctime>

#include "base/win_error.h"
#include "errors/error_texts.h"

using errors::Code;
using errors::Known;

namespace ipc {

namespace {

// write(2) with SIGPIPE held back from this thread, so a vanished reader is an error, not a kill.
ssize_t write_without_sigpipe(int fd, const char* data, std::size_t size) {
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    const bool already_pending = sigismember(&pending, SIGPIPE) == 1;
    sigset_t old;
    pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
    const ssize_t n = ::write(fd, data, size);
    const int err = errno;
    if (n < 0 && err == EPIPE && !already_pending) {
        const timespec no_wait{0, 0};
        while (sigtimedwait(&pipe_only, nullptr, &no_wait) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    errno = err;
    return n;
}

// With `bounded`, a write never waits once the handle was found writable: a socket takes what
// fits, a pipe at most PIPE_BUF, which a writable pipe always takes whole.
ssize_t write_some(int fd, const char* data, std::size_t size, bool& is_socket, bool bounded = false) {
    if (is_socket) {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL | (bounded ? MSG_DONTWAIT : 0));
        if (n >= 0 || errno != ENOTSOCK) return n;
        is_socket = false;
    }
    return write_without_sigpipe(fd, data, bounded ? std::min<std::size_t>(size, PIPE_BUF) : size);
}

// Waits until the handle is ready for `events` or the deadline passed (false, errno ETIMEDOUT).
bool ready_before(int fd, short events, const std::optional<Deadline>& deadline) {
    if (!deadline) return true;
    for (;;) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now())
                .count();
        if (left <= 0) {
            errno = ETIMEDOUT;
            return false;
        }
        pollfd p{fd, events, 0};
        const int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 60000)));
        if (r > 0) return true;
        if (r < 0 && errno != EINTR) return false;
    }
}

Result<void> read_exact_until(PipeHandle h, std::span<char> buffer, const std::optional<Deadline>& deadline) {
    std::size_t done = 0;
    while (done < buffer.size()) {
        if (!ready_before(h, POLLIN, deadline)) return fail(pipe_os_error(Code::pipe_read_failed));
        const ssize_t n = ::read(h, buffer.data() + done, buffer.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(pipe_os_error(Code::pipe_read_failed));
        }
        if (n == 0) return fail(errors::bare(Code::pipe_closed_early));
        done += static_cast<std::size_t>(n);
    }
    return Ok{};
}

Result<void> write_all_until(PipeHandle h, std::string_view bytes, const std::optional<Deadline>& deadline) {
    bool is_socket = true;
    std::size_t done = 0;
    while (done < bytes.size()) {
        if (!ready_before(h, POLLOUT, deadline)) return fail(pipe_os_error(Code::pipe_write_failed));
        const ssize_t n =
            write_some(h, bytes.data() + done, bytes.size() - done, is_socket, deadline.has_value());
        if (n < 0) {
            if (errno == EINTR || (deadline && (errno == EAGAIN || errno == EWOULDBLOCK))) continue;
            return fail(pipe_os_error(Code::pipe_write_failed));
        }
        if (n == 0) return fail(errors::bare(Code::pipe_write_zero));
        done += static_cast<std::size_t>(n);
    }
    return Ok{};
}

Result<std::string> read_frame_until(PipeHandle h, const std::optional<Deadline>& deadline) {
    char header[4];
    if (auto r = read_exact_until(h, header, deadline); !r) return fail(std::move(r).error());
    std::uint32_t length = 0;
    for (int i = 3; i >= 0; --i) length = (length << 8) | static_cast<unsigned char>(header[i]);
    if (length > max_frame_body) return fail(frame_too_large_error());
    std::string body(length, '\0');
    if (auto r = read_exact_until(h, body, deadline); !r) return fail(std::move(r).error());
    return body;
}

Result<void> write_frame_until(PipeHandle h, std::string_view body, const std::optional<Deadline>& deadline) {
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

ServiceError pipe_os_error(errors::Code code) {
    return pipe_os_error(code, errno);
}

ServiceError frame_too_large_error() {
    return errors::known(Known::frame_too_large);
}

Result<void> read_exact(PipeHandle h, std::span<char> buffer) {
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
    if (h >= 0) static_cast<void>(::close(h));
}

}  // namespace ipc
