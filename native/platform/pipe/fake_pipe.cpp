/*
 * Test doubles for both pipe ends that hand out real connected Unix socket pairs instead of
 * binding a named socket. On the server side, client_connects queues the server's end and
 * connect_client takes the ends off that queue in arrival order, with the shared mutex and
 * condition variable waking a waiting connect_client; on the client side, server_accepts queues
 * the client's end for wait to take. Every overridden call asks its fault plan before it touches a
 * queue, so a planned failure leaves queued connections in place.
 */
#include "platform/fake_pipe.h"

#include <sys/socket.h>

#include <algorithm>

namespace platform::pipe {

namespace {
std::pair<lk::UniqueFd, lk::UniqueFd> connected_pair() {
    int fds[2] = {-1, -1};
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return {};
    return {lk::UniqueFd(fds[0]), lk::UniqueFd(fds[1])};
}
}  // namespace

lk::UniqueFd FakePipeServer::client_connects(int* server_end_number) {
    auto [server_end, client_end] = connected_pair();
    // The number is read before the end moves into the queue, so a test can later match it against
    // the handle connect_client hands out.
    if (server_end_number) *server_end_number = server_end.get();
    {
        std::lock_guard lock(mutex_);
        pending_.push_back(std::move(server_end));
    }
    // Notified after the lock is released; the waiter re-checks the queue under the lock, so no
    // arrival is missed.
    arrived_.notify_all();
    return std::move(client_end);
}

void FakePipeServer::wake() {
    {
        std::lock_guard lock(mutex_);
        woken_ = true;
    }
    arrived_.notify_all();
}

PResult<void> FakePipeServer::create_instance() {
    if (auto code = faults.next(Call::create_instance)) return fail(code);
    return lk::Ok{};
}

PResult<lk::UniqueFd> FakePipeServer::connect_client() {
    if (auto code = faults.next(Call::connect_client)) return fail(code);
    std::unique_lock lock(mutex_);
    // Without waits_for_clients an empty queue fails at once. woken_ is cleared only by a call
    // that finds the queue empty, so one wake() ends one empty wait.
    if (waits_for_clients) arrived_.wait(lock, [&] { return woken_ || !pending_.empty(); });
    if (pending_.empty()) {
        woken_ = false;
        return fail(win32::pipe_not_connected);
    }
    auto fd = std::move(pending_.front());
    pending_.pop_front();
    return fd;
}

PResult<void> FakePipeServer::greet(int) {
    if (auto code = faults.next(Call::greet)) return fail(code);
    return lk::Ok{};
}

PResult<void> FakePipeServer::flush(int) {
    if (auto code = faults.next(Call::flush)) return fail(code);
    return lk::Ok{};
}

PResult<void> FakePipeServer::disconnect(int client) {
    if (auto code = faults.next(Call::disconnect)) return fail(code);
    shutdown(client, SHUT_RDWR);
    return lk::Ok{};
}

lk::UniqueFd FakePipeClient::server_accepts() {
    auto [client_end, server_end] = connected_pair();
    std::lock_guard lock(mutex_);
    pending_.push_back(std::move(client_end));
    return std::move(server_end);
}

PResult<PipeInstance> FakePipeClient::wait(std::string_view name, std::chrono::milliseconds limit) {
    {
        std::lock_guard lock(mutex_);
        // Recorded before the fault plan is asked, so failed waits appear in waits too.
        waits.emplace_back(std::string(name), limit);
    }
    if (auto code = faults.next(Call::wait)) return fail(code);
    std::lock_guard lock(mutex_);
    // An empty queue stands for no pipe of that name.
    if (pending_.empty()) return fail(win32::file_not_found);
    PipeInstance instance{std::move(pending_.front())};
    pending_.pop_front();
    return instance;
}

PResult<lk::UniqueFd> FakePipeClient::open(PipeInstance instance) {
    if (auto code = faults.next(Call::open)) return fail(code);
    return std::move(instance.fd);
}

}  // namespace platform::pipe
