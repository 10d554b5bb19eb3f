#include "service/pipe_server.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <limits>
#include <list>
#include <map>
#include <system_error>
#include <thread>
#include <vector>

#include "service/event_log.h"
#include "service/refusal_log.h"

using errors::Code;

namespace service {
namespace {

using Clock = std::chrono::steady_clock;
using Refused = std::function<void(const ipc::ServiceError&)>;

// The user of a connection whose credentials could not be read.
constexpr uint32_t unknown_uid = std::numeric_limits<uint32_t>::max();

// Sleeps up to `pause`, in slices, so that a stop is seen soon.
void pause_unless_stopping(std::chrono::milliseconds pause, const std::atomic<bool>& shutdown) {
    const auto until = Clock::now() + pause;
    while (!shutdown.load() && Clock::now() < until)
        std::this_thread::sleep_for(std::min<Clock::duration>(stop_check_slice, until - Clock::now()));
}

void pause_before_retry(PipeServerContext& ctx, std::chrono::milliseconds pause, const std::atomic<bool>& shutdown) {
    if (ctx.pause_before_retry) {
        ctx.pause_before_retry(pause, shutdown);
    } else {
        pause_unless_stopping(pause, shutdown);
    }
}

struct ReadRequest {
    ipc::Request request;
    identity::ClientIdentity client;
};

// Identifications run side by side; only the digest kept between them is shared.
ipc::Result<identity::ClientIdentity> identify(PipeServerContext& ctx, const identity::AcceptedClient& accepted,
                                               int conn) {
    identity::ImageDigestCache cache;
    {
        std::lock_guard lock(ctx.digest_mutex);
        cache = ctx.digest_cache;
    }
    auto id = identity::identify_client(conn, ctx.os, accepted, cache);
    {
        std::lock_guard lock(ctx.digest_mutex);
        ctx.digest_cache = cache;
    }
    if (!id) return ipc::fail(std::move(id).error());
    return identity::verify_client(accepted, std::move(*id));
}

// What waits for the client. It is known before any byte it sent is read: a stranger is closed at
// once, and REFUSED hears of it. The whole request must arrive by the deadline, however slowly it
// trickles in.
ipc::Result<ReadRequest> read_request(PipeServerContext& ctx, const identity::AcceptedClient& accepted, int conn,
                                      Clock::time_point deadline, const Refused& refused) {
    auto verified = identify(ctx, accepted, conn);
    if (!verified) {
        refused(verified.error());
        return ipc::fail(std::move(verified).error());
    }
    auto body = ipc::read_frame(conn, deadline);
    if (!body) return ipc::fail(std::move(body).error());
    auto request = ipc::decode_request(*body);
    if (!request) return ipc::fail(std::move(request).error());
    return ReadRequest{std::move(*request), std::move(*verified)};
}

// The command, alone under the state lock.
ipc::Result<ipc::Response> run_command(PipeServerContext& ctx, ServiceState& state, ReadRequest read,
                                       const std::atomic<bool>* stopping) {
    auto guard = state.lock();
    // The stop sets the flag before it takes the lock for its teardown: seen here, the teardown
    // has run or waits for this lock, and a command now would outlive it.
    if (stopping && stopping->load()) return ipc::fail(errors::bare(Code::service_stopping));
    if (guard.poisoned()) return ipc::failure_response(read.request.id, errors::bare(Code::service_state_poisoned));
    try {
        return dispatch_command(ctx.dispatch, *guard, std::move(read.request), std::move(read.client));
    } catch (...) {
        // A command that broke off may have left the state half changed.
        guard.poison();
        return ipc::fail(errors::bare(Code::service_state_poisoned));
    }
}

// The answer, then the connection's orderly end.
ipc::Result<> answer(PipeServerContext& ctx, int conn, const ipc::Response& response) {
    auto bytes = ipc::encode_response(response);
    if (!bytes) return ipc::fail(std::move(bytes).error());
    if (auto r = ipc::write_frame(conn, *bytes, Clock::now() + ctx.request_limit); !r) return r;
    if (auto r = ctx.pipe.flush(conn); !r) return ipc::fail(errors::system(Code::pipe_flush_failed, r.error().code));
    if (auto r = ctx.pipe.disconnect(conn); !r)
        return ipc::fail(errors::system(Code::pipe_disconnect_failed, r.error().code));
    return ipc::Ok{};
}

// Commands take turns in the order their requests were read whole.
class Turns {
public:
    uint64_t take() {
        std::lock_guard lock(mutex_);
        return next_++;
    }
    void wait(uint64_t turn) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return serving_ == turn; });
    }
    void done() {
        {
            std::lock_guard lock(mutex_);
            ++serving_;
        }
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    uint64_t next_ = 0;
    uint64_t serving_ = 0;
};

struct Connection {
    lk::UniqueFd fd;
    uint32_t uid = 0;
    uint64_t serial = 0;
    Clock::time_point deadline{};
    // Until its request was read whole; only then may it lose its place to another user's.
    bool reading = true;
    bool evicted = false;
};

// One thread takes connections; workers, at most one per connection held, identify and read them
// and then wait for their command's turn.
class Server {
public:
    Server(PipeServerContext& ctx, const identity::AcceptedClient& accepted, const std::atomic<bool>& shutdown,
           ServiceState& state)
        : ctx_(ctx),
          accepted_(accepted),
          shutdown_(shutdown),
          state_(state),
          refusals_(ctx.refusal_interval, ctx.journal) {}

    void run() {
        auto pause = ctx_.create_retry_first;
        while (!shutdown_.load()) {
            if (!ctx_.pipe.create_instance()) {
                // Someone else may hold the name for a long time: wait longer each time, not in a spin.
                pause_before_retry(ctx_, pause, shutdown_);
                pause = std::min(pause * 2, ctx_.create_retry_most);
                continue;
            }
            pause = ctx_.create_retry_first;
            auto conn = ctx_.pipe.connect_client();
            if (!conn) continue;
            // The stop's own wake-up connection is no client.
            if (shutdown_.load()) break;
            admit(std::move(*conn));
        }
        finish();
    }

private:
    void admit(lk::UniqueFd fd) {
        auto cred = ctx_.os.peer_credentials(fd.get());
        if (!cred) {
            refusals_.refused(unknown_uid, identity::identity_os_error(Code::impersonation_failed, cred.error().code));
            return;
        }
        const uint32_t uid = cred->uid;
        std::unique_lock lock(mutex_);
        const size_t mine = held_by(uid);
        if (mine >= ctx_.connections_per_user || (held_ >= ctx_.connections_in_all && !make_room(mine))) {
            lock.unlock();
            // Closed without a greeting: to the client there was no free instance.
            refusals_.refused(uid, errors::bare(Code::client_limit_reached));
            return;
        }
        if (!ctx_.pipe.greet(fd.get())) return;
        auto c = std::make_shared<Connection>(Connection{std::move(fd), uid, serial_++, Clock::now() + ctx_.request_limit});
        ++per_user_[uid];
        ++held_;
        live_.push_back(c);
        work_.push_back(std::move(c));
        changed_.notify_one();
        if (work_.size() > idle_ && workers_.size() < ctx_.connections_in_all + ctx_.connections_per_user) {
            try {
                workers_.emplace_back([this] { work(); });
            } catch (const std::system_error&) {
                // No thread now: a worker already running takes it when it is free.
            }
        }
    }

    size_t held_by(uint32_t uid) const {
        const auto at = per_user_.find(uid);
        return at == per_user_.end() ? 0 : at->second;
    }

    // All places are taken: the oldest connection still being read of a user who holds more than
    // the newcomer's user gives up its place. The lock is held.
    bool make_room(size_t newcomers) {
        size_t most = 0;
        for (const auto& [uid, n] : per_user_) most = std::max(most, n);
        if (most <= newcomers) return false;
        std::shared_ptr<Connection> victim;
        for (const auto& c : live_) {
            if (!c->reading || c->evicted || held_by(c->uid) != most) continue;
            if (!victim || c->serial < victim->serial) victim = c;
        }
        if (!victim) return false;
        victim->evicted = true;
        forget(*victim);
        (void)ctx_.pipe.disconnect(victim->fd.get());
        return true;
    }

    // The connection no longer counts; the lock is held.
    void forget(const Connection& c) {
        if (--per_user_[c.uid] == 0) per_user_.erase(c.uid);
        --held_;
    }

    void work() {
        std::unique_lock lock(mutex_);
        for (;;) {
            ++idle_;
            changed_.wait(lock, [&] { return stopping_ || !work_.empty(); });
            --idle_;
            if (work_.empty()) return;
            auto c = std::move(work_.front());
            work_.pop_front();
            lock.unlock();
            serve(*c);
            lock.lock();
            if (!c->evicted) forget(*c);
            live_.remove(c);
        }
    }

    void serve(Connection& c) {
        auto read = read_request(ctx_, accepted_, c.fd.get(), c.deadline, [&](const ipc::ServiceError& e) {
            if (!shutdown_.load()) refusals_.refused(c.uid, e);
        });
        if (!read) return;
        {
            std::lock_guard lock(mutex_);
            if (c.evicted) return;
            c.reading = false;
        }
        const uint64_t turn = turns_.take();
        if (ctx_.request_read) ctx_.request_read();
        turns_.wait(turn);
        ipc::Result<ipc::Response> response = ipc::fail(errors::bare(Code::service_stopping));
        try {
            response = run_command(ctx_, state_, std::move(*read), &shutdown_);
        } catch (...) {
            // Even a lock that could not be taken passes the turn on.
        }
        turns_.done();
        if (response) (void)answer(ctx_, c.fd.get(), *response);
    }

    // Whatever is still being read is cut off; commands already read run (and find the stop).
    void finish() {
        std::vector<std::thread> workers;
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            for (const auto& c : live_)
                if (c->reading) (void)ctx_.pipe.disconnect(c->fd.get());
            workers.swap(workers_);
        }
        changed_.notify_all();
        for (auto& t : workers) t.join();
    }

    PipeServerContext& ctx_;
    const identity::AcceptedClient& accepted_;
    const std::atomic<bool>& shutdown_;
    ServiceState& state_;
    RefusalLog refusals_;
    Turns turns_;

    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<uint32_t, size_t> per_user_;
    size_t held_ = 0;
    uint64_t serial_ = 0;
    std::list<std::shared_ptr<Connection>> live_;
    std::deque<std::shared_ptr<Connection>> work_;
    std::vector<std::thread> workers_;
    size_t idle_ = 0;
    bool stopping_ = false;
};

}  // namespace

ipc::Result<> serve_one_client(PipeServerContext& ctx, const identity::AcceptedClient& accepted,
                               ServiceState& state, const std::atomic<bool>* stopping) {
    if (auto r = ctx.pipe.create_instance(); !r) return ipc::fail(errors::bare(Code::pipe_create_failed));
    auto conn = ctx.pipe.connect_client();
    if (!conn) return ipc::fail(errors::system(Code::pipe_accept_failed, conn.error().code));
    if (auto r = ctx.pipe.greet(conn->get()); !r)
        return ipc::fail(errors::system(Code::pipe_accept_failed, r.error().code));
    // From here every early return closes the connection without an answer.
    auto read = read_request(ctx, accepted, conn->get(), Clock::now() + ctx.request_limit,
                             [&](const ipc::ServiceError& e) {
                                 // The stop's own wake-up connection is no client to speak of.
                                 if (!(stopping && stopping->load()))
                                     event_log::write_failure(event_log::Failure::client_refused, e);
                             });
    if (!read) return ipc::fail(std::move(read).error());
    auto response = run_command(ctx, state, std::move(*read), stopping);
    if (!response) return ipc::fail(std::move(response).error());
    return answer(ctx, conn->get(), *response);
}

void serve_loop(PipeServerContext& ctx, const identity::AcceptedClient& accepted,
                const std::atomic<bool>& shutdown, ServiceState& state) {
    Server(ctx, accepted, shutdown, state).run();
}

}  // namespace service
