/*
 * Builds the pipe on a Unix stream socket at a path in a server-owned folder. The server's first
 * create_instance checks the folder, clears a socket an earlier run left, binds, opens the file to
 * every user and listens, then keeps that listener; connect_client accepts, greet sends the one
 * greeting byte, and disconnect shuts the connection down. The client's wait connects and then
 * reads the greeting within one deadline, and open checks which user owns the server's socket.
 * wake_pipe_server makes a connect that never waits and closes it at once.
 */
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "platform/pipe.h"

namespace platform::pipe {
namespace {

using Clock = std::chrono::steady_clock;

// A Unix socket address together with the length to pass to bind or connect.
struct SocketAddress {
    sockaddr_un addr{};
    socklen_t length = 0;
};

PResult<SocketAddress> socket_address(const std::string& path) {
    SocketAddress a;
    a.addr.sun_family = AF_UNIX;
    // The path must leave room for its terminating zero: with Linux's 108-byte sun_path, 107
    // characters is the longest accepted.
    if (path.empty() || path.size() + 1 > sizeof(a.addr.sun_path)) return fail(win32::invalid_parameter);
    std::memcpy(a.addr.sun_path, path.data(), path.size());
    // The length counts the terminator: a 12-character path gives offsetof(sun_path) + 13, which
    // is 2 + 13 = 15 on Linux.
    a.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
    return a;
}

const sockaddr* as_sockaddr(const SocketAddress& a) {
    return reinterpret_cast<const sockaddr*>(&a.addr);
}

// A connect that never waits: 0, or the errno (EAGAIN: the listen queue is full).
int connect_now(int fd, const SocketAddress& a) {
    const int flags = fcntl(fd, F_GETFL);
    // The descriptor stays non-blocking afterwards; both callers only probe with it and then close
    // it.
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return errno;
    int rc;
    do {
        rc = connect(fd, as_sockaddr(a), a.length);
    } while (rc != 0 && errno == EINTR);
    return rc == 0 ? 0 : errno;
}

// For Unix sockets the send time-out also bounds a connect that waits for room in the queue.
// Zero: no limit.
PResult<void> set_send_limit(int fd, std::chrono::milliseconds limit) {
    const auto ms = limit.count();
    timeval tv{};
    // For example 2500 ms becomes 2 s and 500000 µs.
    tv.tv_sec = static_cast<time_t>(ms / 1000);
    tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
    if (setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) return fail(win32_from_errno(errno));
    return lk::Ok{};
}

// The folder must be ours alone: a folder others may write would let them put their own socket
// (or a link) where clients look for ours.
PResult<void> own_folder(const std::string& folder) {
    // Mode 0755 applies only when the folder is created; an existing one is judged by the checks
    // below.
    if (mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) return fail(win32_from_errno(errno));
    struct stat st {};
    // lstat, not stat: a link to a folder is not a folder here, so a link placed at the folder's
    // name is refused.
    if (lstat(folder.c_str(), &st) != 0) return fail(win32_from_errno(errno));
    if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return fail(win32::access_denied);
    return lk::Ok{};
}

// Clears the name unless a live server holds it: what an earlier run left goes.
PResult<void> clear_stale(const std::string& path, const SocketAddress& a) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0)
        return errno == ENOENT ? PResult<void>(lk::Ok{}) : fail(win32_from_errno(errno));
    if (S_ISDIR(st.st_mode)) return fail(win32::access_denied);
    // Only a socket can have a listener; any other file at the name, such as a regular file or a
    // link, is removed without probing.
    if (S_ISSOCK(st.st_mode)) {
        lk::UniqueFd probe(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!probe) return fail(win32_from_errno(errno));
        const int err = connect_now(probe.get(), a);
        // Someone listens there: as CreateNamedPipe refusing a further first instance.
        if (err == 0 || err == EAGAIN) return fail(win32::access_denied);
    }
    // Reached for a socket nobody listens on (ECONNREFUSED, for example) and for every non-socket;
    // a file that vanished since the lstat counts as cleared.
    if (unlink(path.c_str()) != 0 && errno != ENOENT) return fail(win32_from_errno(errno));
    return lk::Ok{};
}

class LinuxPipeServer : public PipeServer {
public:
    // path_ is built from options.folder before options is moved into options_; this holds only
    // while path_ stays declared before options_.
    LinuxPipeServer(std::string name, ServerOptions options)
        : path_(pipe_path(name, options.folder)), options_(std::move(options)) {}

    ~LinuxPipeServer() override {
        if (!listener_) return;
        // Only our own socket: a later server may have replaced the name.
        struct stat st {};
        // The device and inode recorded at bind time tell our socket file from one a later server
        // bound at the same path.
        if (lstat(path_.c_str(), &st) == 0 && st.st_dev == bound_.st_dev && st.st_ino == bound_.st_ino)
            unlink(path_.c_str());
    }

    PResult<void> create_instance() override {
        // After the first success each call returns at once: the listener and the clients queued
        // on it are kept.
        if (listener_) return lk::Ok{};
        auto addr = socket_address(path_);
        if (!addr) return lk::unexpected(addr.error());
        // The folder is checked before anything is cleared, so nothing is unlinked in a folder
        // others could write.
        if (auto r = own_folder(options_.folder); !r) return r;
        if (auto r = clear_stale(path_, *addr); !r) return r;
        lk::UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!fd) return fail(win32_from_errno(errno));
        // EADDRINUSE means another server bound the name after clear_stale looked; it is reported
        // like a refused second first instance.
        if (bind(fd.get(), as_sockaddr(*addr), addr->length) != 0)
            return fail(errno == EADDRINUSE ? win32::access_denied : win32_from_errno(errno));
        // Every user may connect; who may be served is decided per connection.
        if (chmod(path_.c_str(), 0666) != 0 || lstat(path_.c_str(), &bound_) != 0) {
            // After bind the socket file exists, so each failure from here removes it; errno is
            // saved first because unlink may change it.
            const int err = errno;
            unlink(path_.c_str());
            return fail(win32_from_errno(err));
        }
        // Until listen succeeds a client's connect is refused, which wait reports as no pipe.
        if (listen(fd.get(), options_.backlog) != 0) {
            const int err = errno;
            unlink(path_.c_str());
            return fail(win32_from_errno(err));
        }
        listener_ = std::move(fd);
        return lk::Ok{};
    }

    PResult<lk::UniqueFd> connect_client() override {
        // Accepting needs a successful create_instance first.
        if (!listener_) return fail(win32::invalid_handle);
        int raw;
        do {
            raw = accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
        } while (raw < 0 && errno == EINTR);
        if (raw < 0) return fail(win32_from_errno(errno));
        return lk::UniqueFd(raw);
    }

    PResult<void> greet(int client) override {
        const unsigned char greeting = greeting_byte;
        ssize_t n;
        do {
            // MSG_DONTWAIT keeps greet from blocking; MSG_NOSIGNAL turns a closed peer into EPIPE
            // instead of SIGPIPE.
            n = send(client, &greeting, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        } while (n < 0 && errno == EINTR);
        // A client that gave up waiting has closed its end; that connection is no client.
        if (n != 1) return fail(n < 0 ? win32_from_errno(errno) : win32::no_data);
        return lk::Ok{};
    }

    PResult<void> flush(int client) override {
        // Nothing to drain here; only a negative handle is refused.
        if (client < 0) return fail(win32::invalid_handle);
        return lk::Ok{};
    }

    PResult<void> disconnect(int client) override {
        // A peer that already left is as disconnected as it gets.
        if (shutdown(client, SHUT_RDWR) != 0 && errno != ENOTCONN) return fail(win32_from_errno(errno));
        return lk::Ok{};
    }

private:
    std::string path_;
    ServerOptions options_;
    lk::UniqueFd listener_;
    // Device and inode of the socket file as bound, compared by the destructor.
    struct stat bound_ {};
};

class LinuxPipeClient : public PipeClient {
public:
    explicit LinuxPipeClient(ClientOptions options) : options_(std::move(options)) {}

    PResult<PipeInstance> wait(std::string_view name, std::chrono::milliseconds limit) override {
        // One deadline covers the connect, the wait for the greeting and the read.
        const auto deadline = Clock::now() + limit;
        auto addr = socket_address(pipe_path(name, options_.folder));
        if (!addr) return lk::unexpected(addr.error());
        lk::UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!fd) return fail(win32_from_errno(errno));
        int rc;
        for (;;) {
            // Rounded up, so 0.3 ms left still allows a 1 ms attempt; each retry sets the send
            // limit to what remains.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) return fail(win32::sem_timeout);
            if (auto r = set_send_limit(fd.get(), left); !r) return lk::unexpected(r.error());
            // Retried only on EINTR, with a fresh limit; any other result ends the loop.
            rc = connect(fd.get(), as_sockaddr(*addr), addr->length);
            if (rc == 0 || errno != EINTR) break;
        }
        if (rc != 0) {
            // No listener: the pipe does not exist. A queue still full at the limit: all busy.
            if (errno == ECONNREFUSED || errno == ENOENT || errno == ENOTDIR)
                return fail(win32::file_not_found);
            if (errno == EAGAIN || errno == EWOULDBLOCK) return fail(win32::sem_timeout);
            return fail(win32_from_errno(errno));
        }
        for (;;) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            pollfd p{fd.get(), POLLIN, 0};
            // Waits for the greeting or for the server closing the connection; either makes the
            // socket readable.
            const int ready = poll(&p, 1, left > 0 ? static_cast<int>(left) : 0);
            if (ready < 0 && errno == EINTR) continue;
            if (ready < 0) return fail(win32_from_errno(errno));
            if (ready > 0) break;
            // A poll time-out is checked against the clock and, if time remains, polled again with
            // what is left.
            if (Clock::now() >= deadline) return fail(win32::sem_timeout);
        }
        unsigned char byte = 0;
        ssize_t n;
        do {
            n = recv(fd.get(), &byte, 1, 0);
        } while (n < 0 && errno == EINTR);
        // The server went away before it took this connection: the pipe is gone.
        if (n == 0 || (n < 0 && (errno == ECONNRESET || errno == EPIPE))) return fail(win32::file_not_found);
        if (n < 0) return fail(win32_from_errno(errno));
        // Any byte but the greeting means the peer is not this pipe's server.
        if (byte != greeting_byte) return fail(win32::invalid_data);
        // Frames are written without a limit of the pipe's own, as before.
        if (auto r = set_send_limit(fd.get(), std::chrono::milliseconds(0)); !r)
            return lk::unexpected(r.error());
        return PipeInstance{std::move(fd)};
    }

    PResult<lk::UniqueFd> open(PipeInstance instance) override {
        if (!instance.fd) return fail(win32::invalid_handle);
        // SO_PEERCRED reports the user the kernel recorded for the server's socket, not anything
        // read from the stream.
        if (options_.server_uid) {
            ucred cred{};
            socklen_t len = sizeof cred;
            if (getsockopt(instance.fd.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
                return fail(win32_from_errno(errno));
            if (cred.uid != *options_.server_uid) return fail(win32::access_denied);
        }
        return std::move(instance.fd);
    }

private:
    ClientOptions options_;
};

}  // namespace

std::string pipe_path(std::string_view name, std::string_view folder) {
    // Both separators count, so \\.\pipe\demo in folder /tmp/f gives /tmp/f/demo; a name with
    // neither is used whole.
    const auto slash = name.find_last_of("\\/");
    const std::string_view leaf = slash == std::string_view::npos ? name : name.substr(slash + 1);
    return std::string(folder) + "/" + std::string(leaf);
}

std::unique_ptr<PipeServer> make_linux_pipe_server(std::string name, ServerOptions options) {
    return std::make_unique<LinuxPipeServer>(std::move(name), std::move(options));
}

std::unique_ptr<PipeClient> make_linux_pipe_client(ClientOptions options) {
    return std::make_unique<LinuxPipeClient>(std::move(options));
}

void wake_pipe_server(std::string_view name, std::string_view folder) {
    // Every failure returns silently; the socket closes on return, right after the connect.
    auto addr = socket_address(pipe_path(name, folder));
    if (!addr) return;
    lk::UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return;
    (void)connect_now(fd.get(), *addr);
}

}  // namespace platform::pipe
