#include "bridge/bridge_harness.h"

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
constexpr std::chrono::milliseconds kOutputLimit{kOutputLimitMs};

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

std::string frame_header(uint32_t n) {
    std::string h(4, '\0');
    for (int i = 0; i < 4; ++i) h[static_cast<std::size_t>(i)] = static_cast<char>((n >> (8 * i)) & 0xFF);
    return h;
}

std::string frame(const std::string& body) {
    return frame_header(static_cast<uint32_t>(body.size())) + body;
}

BridgeProcess::BridgeProcess(int netns) : BridgeProcess(netns, LK_BRIDGE_PATH) {}

BridgeProcess::BridgeProcess(int netns, const std::string& program)
    : child_(test_support::Launch({program}).with_env({}).in_netns(netns)) {}

void BridgeProcess::write(const std::string& bytes) {
    if (!child_.write(bytes)) throw std::runtime_error(std::string("write: ") + std::strerror(errno));
}

void BridgeProcess::close_input() {
    child_.close_input();
}

void BridgeProcess::close_output() {
    child_.close_output();
}

std::optional<std::string> BridgeProcess::read_line() {
    if (auto line = child_.read_line(kOutputLimit)) return line;
    if (!child_.output_ended()) throw std::runtime_error("no answer from the bridge in time");
    if (const auto rest = child_.read_rest(kOutputLimit); rest && !rest->empty())
        throw std::runtime_error("answer without line feed: " + *rest);
    return std::nullopt;
}

std::string BridgeProcess::read_rest() {
    auto all = child_.read_rest(kOutputLimit);
    if (!all) throw std::runtime_error("the bridge did not close its output in time");
    return *all;
}

int BridgeProcess::wait() {
    // The output closes when the program ends; only then is waiting for it bounded.
    (void)read_rest();
    const auto status = child_.wait(kOutputLimit);
    if (!status) throw std::runtime_error("the bridge did not end in time");
    return *status;
}

std::string BridgeProcess::error_output() {
    return child_.error_output();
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
        if (!client || !server->greet(client->get())) continue;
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
