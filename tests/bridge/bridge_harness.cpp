#include "bridge_harness.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <stdexcept>

#include "platform/pipe.h"

namespace bridge_test {
namespace {

namespace pipe = platform::pipe;

// Long enough for any answer here (the longest waits 5 s for a pipe instance); reached only
// when the program hangs, and then the test fails instead of hanging.
constexpr int kOutputLimitMs = 30000;

void write_all(int fd, const char* p, std::size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) throw std::runtime_error(std::string("write: ") + std::strerror(errno));
        p += w;
        n -= static_cast<std::size_t>(w);
    }
}

// Reads exactly n bytes; false when the peer closed first.
bool read_exact(int fd, char* p, std::size_t n) {
    while (n > 0) {
        const ssize_t r = ::read(fd, p, n);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

// Waits until n bytes can be read and copies them without taking them; false when the peer
// closed first. A peek does not wait for more bytes than are queued, so each arrival is waited
// for as an edge-triggered event registered before the first look.
bool peek_exact(int fd, char* p, std::size_t n) {
    lk::UniqueFd ep(epoll_create1(EPOLL_CLOEXEC));
    epoll_event want{};
    want.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
    if (!ep || epoll_ctl(ep.get(), EPOLL_CTL_ADD, fd, &want) != 0) return false;
    for (;;) {
        const ssize_t r = recv(fd, p, n, MSG_PEEK | MSG_DONTWAIT);
        if (r == static_cast<ssize_t>(n)) return true;
        if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR)) return false;
        epoll_event got{};
        const int ready = epoll_wait(ep.get(), &got, 1, kOutputLimitMs);
        if (ready == 0) return false;
        if (ready > 0 && (got.events & (EPOLLRDHUP | EPOLLHUP)) && !(got.events & EPOLLIN)) return false;
    }
}

}  // namespace

lk::UniqueFd new_network_namespace() {
    lk::UniqueFd ns;
    // A network namespace belongs to a thread: make it on one that ends right after.
    std::thread([&] {
        if (unshare(CLONE_NEWNET) == 0) ns.reset(open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC));
    }).join();
    return ns;
}

void in_namespace(int netns, const std::function<void()>& fn) {
    std::exception_ptr failure;
    std::thread([&] {
        try {
            if (setns(netns, CLONE_NEWNET) != 0) throw std::runtime_error("setns failed");
            fn();
        } catch (...) {
            failure = std::current_exception();
        }
    }).join();
    if (failure) std::rethrow_exception(failure);
}

std::string frame_header(uint32_t n) {
    std::string h(4, '\0');
    for (int i = 0; i < 4; ++i) h[static_cast<std::size_t>(i)] = static_cast<char>((n >> (8 * i)) & 0xFF);
    return h;
}

std::string frame(const std::string& body) {
    return frame_header(static_cast<uint32_t>(body.size())) + body;
}

BridgeProcess::BridgeProcess(int netns) {
    // A write to a program that has ended must fail here, not end the test.
    signal(SIGPIPE, SIG_IGN);
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC))
        throw std::runtime_error("pipe2 failed");
    pid_ = fork();
    if (pid_ == 0) {
        // Only system calls between fork and exec: the parent has threads.
        if (setns(netns, CLONE_NEWNET) != 0) _exit(126);
        // An ignored signal stays ignored across exec; the program must cope on its own.
        signal(SIGPIPE, SIG_DFL);
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        char* const argv[] = {const_cast<char*>(LK_BRIDGE_PATH), nullptr};
        char* const envp[] = {nullptr};
        execve(LK_BRIDGE_PATH, argv, envp);
        _exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    in_.reset(in[1]);
    out_.reset(out[0]);
    err_.reset(err[0]);
    if (pid_ < 0) throw std::runtime_error("fork failed");
}

BridgeProcess::~BridgeProcess() {
    if (!status_ && pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

void BridgeProcess::write(const std::string& bytes) {
    write_all(in_.get(), bytes.data(), bytes.size());
}

void BridgeProcess::close_input() {
    in_.reset();
}

void BridgeProcess::close_output() {
    out_.reset();
}

std::optional<std::string> BridgeProcess::read_line() {
    for (;;) {
        const auto lf = pending_.find('\n');
        if (lf != std::string::npos) {
            std::string line = pending_.substr(0, lf);
            pending_.erase(0, lf + 1);
            return line;
        }
        pollfd p{out_.get(), POLLIN, 0};
        const int ready = poll(&p, 1, kOutputLimitMs);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) throw std::runtime_error("no answer from the bridge in time");
        char buf[65536];
        const ssize_t n = ::read(out_.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (!pending_.empty()) throw std::runtime_error("answer without line feed: " + pending_);
            return std::nullopt;
        }
        pending_.append(buf, static_cast<std::size_t>(n));
    }
}

std::string BridgeProcess::read_rest() {
    std::string all = std::move(pending_);
    pending_.clear();
    char buf[65536];
    for (;;) {
        pollfd p{out_.get(), POLLIN, 0};
        const int ready = poll(&p, 1, kOutputLimitMs);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) throw std::runtime_error("the bridge did not close its output in time");
        const ssize_t n = ::read(out_.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return all;
        all.append(buf, static_cast<std::size_t>(n));
    }
}

int BridgeProcess::wait() {
    if (status_) return *status_;
    // The output closes when the program ends; only then is waiting for it bounded.
    if (out_) (void)read_rest();
    int st = 0;
    while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
    status_ = st;
    return st;
}

std::string BridgeProcess::error_output() {
    std::string all;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(err_.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return all;
        all.append(buf, static_cast<std::size_t>(n));
    }
}

FakeService::FakeService(int netns, std::function<Reply(const std::string&)> answer, uid_t euid,
                         std::function<bool()> refuse)
    : netns_(netns), answer_(std::move(answer)), euid_(euid), refuse_(std::move(refuse)) {
    signal(SIGPIPE, SIG_IGN);
    thread_ = std::thread([this] { serve(); });
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return ready_; });
}

FakeService::~FakeService() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    in_namespace(netns_, [] { pipe::wake_pipe_server(pipe::vpn_pipe_name); });
    thread_.join();
}

void FakeService::serve() {
    std::unique_ptr<pipe::PipeServer> server;
    // The user is changed for this thread only (the raw call, not the process-wide wrapper); the
    // listening socket keeps it as the credentials a client sees.
    if (setns(netns_, CLONE_NEWNET) == 0 && (euid_ == 0 || syscall(SYS_setresuid, -1, euid_, -1) == 0)) {
        server = pipe::make_linux_pipe_server(std::string(pipe::vpn_pipe_name));
        if (!server->create_instance()) server.reset();
    }
    {
        std::lock_guard lock(mutex_);
        ready_ = true;
    }
    changed_.notify_all();
    if (!server) return;
    for (;;) {
        auto client = server->connect_client();
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return;
        }
        // A client that gave up waiting before it was taken is no client.
        if (!client) continue;
        const int fd = client->get();
        const bool refuse = refuse_ && refuse_();
        // A refusal looks at the frame without taking it (small frames only: a peek cannot wait
        // for more than the socket holds).
        auto take = refuse ? peek_exact : read_exact;
        std::string body;
        char header[4];
        bool complete = take(fd, header, 4);
        if (complete) {
            uint32_t n = 0;
            for (int i = 3; i >= 0; --i) n = (n << 8) | static_cast<uint8_t>(header[i]);
            if (refuse) {
                std::string whole(4 + std::size_t{n}, '\0');
                complete = peek_exact(fd, whole.data(), whole.size());
                body = whole.substr(4);
            } else {
                body.resize(n);
                complete = read_exact(fd, body.data(), n);
            }
        }
        // The reply is chosen before the request shows as recorded, so that a test that waits
        // for a request and then scripts the next reply never has it taken by this one.
        const Reply reply = complete && !refuse ? answer_(body) : std::nullopt;
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(complete ? body : "<closed>");
        }
        changed_.notify_all();
        if (!complete || refuse) continue;
        if (reply) {
            try {
                write_all(fd, reply->data(), reply->size());
            } catch (const std::exception&) {
                // The bridge may close first when the reply is broken on purpose.
            }
        }
        (void)server->disconnect(fd);
    }
}

std::vector<std::string> FakeService::requests() {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::vector<std::string> FakeService::wait_requests(std::size_t n) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, std::chrono::milliseconds(kOutputLimitMs),
                           [&] { return requests_.size() >= n; }))
        throw std::runtime_error("the service got fewer requests than expected");
    return requests_;
}

PipeHolder::PipeHolder(int netns) {
    in_namespace(netns, [&] {
        auto client = pipe::make_linux_pipe_client({.server_uid = std::nullopt});
        auto instance = client->wait(pipe::vpn_pipe_name, std::chrono::milliseconds(5000));
        if (!instance) throw std::runtime_error("no pipe instance to hold");
        fd_ = std::move(instance->fd);
    });
}

PipeHolder::~PipeHolder() = default;

}  // namespace bridge_test
