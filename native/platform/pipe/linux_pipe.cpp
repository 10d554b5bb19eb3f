#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "platform/pipe.h"

namespace platform::pipe {
namespace {

using Clock = std::chrono::steady_clock;

// The abstract address: a NUL, then the name's bytes (no terminator).
struct AbstractAddress {
    sockaddr_un addr{};
    socklen_t length = 0;
};

PResult<AbstractAddress> abstract_address(std::string_view name) {
    AbstractAddress a;
    a.addr.sun_family = AF_UNIX;
    if (name.empty() || name.size() + 1 > sizeof(a.addr.sun_path)) return fail(win32::invalid_parameter);
    std::memcpy(a.addr.sun_path + 1, name.data(), name.size());
    a.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    return a;
}

PResult<void> set_io_limit(int fd, std::chrono::milliseconds limit) {
    if (limit.count() <= 0) return lk::Ok{};
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
    if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0 ||
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0)
        return fail(win32_from_errno(errno));
    return lk::Ok{};
}

class LinuxPipeServer : public PipeServer {
public:
    LinuxPipeServer(std::string name, ServerOptions options) : name_(std::move(name)), options_(options) {}

    PResult<void> create_instance() override {
        if (listener_) return lk::Ok{};
        auto addr = abstract_address(name_);
        if (!addr) return lk::unexpected(addr.error());
        lk::UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!fd) return fail(win32_from_errno(errno));
        if (bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr->addr), addr->length) != 0) {
            // Someone else holds the name: as CreateNamedPipe refusing a further first instance.
            return fail(errno == EADDRINUSE ? win32::access_denied : win32_from_errno(errno));
        }
        if (listen(fd.get(), options_.backlog) != 0) return fail(win32_from_errno(errno));
        listener_ = std::move(fd);
        return lk::Ok{};
    }

    PResult<lk::UniqueFd> connect_client() override {
        if (!listener_) return fail(win32::invalid_handle);
        int raw;
        do {
            raw = accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
        } while (raw < 0 && errno == EINTR);
        if (raw < 0) return fail(win32_from_errno(errno));
        lk::UniqueFd client(raw);
        if (auto r = set_io_limit(client.get(), options_.io_limit); !r) return lk::unexpected(r.error());
        const unsigned char greeting = greeting_byte;
        ssize_t n;
        do {
            n = send(client.get(), &greeting, 1, MSG_NOSIGNAL);
        } while (n < 0 && errno == EINTR);
        // A client that gave up waiting has closed its end; that connection is no client.
        if (n != 1) return fail(n < 0 ? win32_from_errno(errno) : win32::no_data);
        return client;
    }

    PResult<void> flush(int client) override {
        if (client < 0) return fail(win32::invalid_handle);
        return lk::Ok{};
    }

    PResult<void> disconnect(int client) override {
        // A peer that already left is as disconnected as it gets.
        if (shutdown(client, SHUT_RDWR) != 0 && errno != ENOTCONN) return fail(win32_from_errno(errno));
        return lk::Ok{};
    }

private:
    std::string name_;
    ServerOptions options_;
    lk::UniqueFd listener_;
};

class LinuxPipeClient : public PipeClient {
public:
    explicit LinuxPipeClient(ClientOptions options) : options_(options) {}

    PResult<PipeInstance> wait(std::string_view name, std::chrono::milliseconds limit) override {
        auto addr = abstract_address(name);
        if (!addr) return lk::unexpected(addr.error());
        lk::UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!fd) return fail(win32_from_errno(errno));
        int rc;
        do {
            rc = connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr->addr), addr->length);
        } while (rc != 0 && errno == EINTR);
        if (rc != 0) {
            // No listener: the pipe does not exist. A full backlog: every instance is busy.
            if (errno == ECONNREFUSED || errno == ENOENT) return fail(win32::file_not_found);
            if (errno == EAGAIN) return fail(win32::sem_timeout);
            return fail(win32_from_errno(errno));
        }
        const auto deadline = Clock::now() + limit;
        for (;;) {
            const auto now = Clock::now();
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
            pollfd p{fd.get(), POLLIN, 0};
            const int ready = poll(&p, 1, left > 0 ? static_cast<int>(left) : 0);
            if (ready < 0 && errno == EINTR) continue;
            if (ready < 0) return fail(win32_from_errno(errno));
            if (ready > 0) break;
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
        if (byte != greeting_byte) return fail(win32::invalid_data);
        return PipeInstance{std::move(fd)};
    }

    PResult<lk::UniqueFd> open(PipeInstance instance) override {
        if (!instance.fd) return fail(win32::invalid_handle);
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

std::unique_ptr<PipeServer> make_linux_pipe_server(std::string name, ServerOptions options) {
    return std::make_unique<LinuxPipeServer>(std::move(name), options);
}

std::unique_ptr<PipeClient> make_linux_pipe_client(ClientOptions options) {
    return std::make_unique<LinuxPipeClient>(options);
}

void wake_pipe_server(std::string_view name) {
    auto addr = abstract_address(name);
    if (!addr) return;
    lk::UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return;
    (void)connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr->addr), addr->length);
}

}  // namespace platform::pipe
