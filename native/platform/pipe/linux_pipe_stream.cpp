#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <ctime>

#include "platform/pipe_stream.h"

namespace platform::pipe {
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

}  // namespace

PResult<Transfer> read_exact(int fd, std::span<char> buffer, const std::optional<Deadline>& deadline) {
    std::size_t done = 0;
    while (done < buffer.size()) {
        if (!ready_before(fd, POLLIN, deadline)) return fail_os(errno);
        const ssize_t n = ::read(fd, buffer.data() + done, buffer.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail_os(errno);
        }
        if (n == 0) return Transfer::ended;
        done += static_cast<std::size_t>(n);
    }
    return Transfer::done;
}

PResult<Transfer> write_all(int fd, std::string_view bytes, const std::optional<Deadline>& deadline) {
    bool is_socket = true;
    std::size_t done = 0;
    while (done < bytes.size()) {
        if (!ready_before(fd, POLLOUT, deadline)) return fail_os(errno);
        const ssize_t n =
            write_some(fd, bytes.data() + done, bytes.size() - done, is_socket, deadline.has_value());
        if (n < 0) {
            if (errno == EINTR || (deadline && (errno == EAGAIN || errno == EWOULDBLOCK))) continue;
            return fail_os(errno);
        }
        if (n == 0) return Transfer::ended;
        done += static_cast<std::size_t>(n);
    }
    return Transfer::done;
}

}  // namespace platform::pipe
