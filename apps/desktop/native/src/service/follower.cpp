#include "service/follower.h"

namespace service {
namespace {

constexpr std::chrono::milliseconds retry_lost_filters{1000};

}  // namespace

NetworkFollower::NetworkFollower(ServiceState& state, NetworkSteps& steps)
    : state_(state), steps_(steps), thread_([this] { run(); }) {}

NetworkFollower::~NetworkFollower() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        if (watch_) watch_->wake();
    }
    cv_.notify_all();
    thread_.join();
}

void NetworkFollower::tunnel_changed() {
    {
        std::lock_guard lock(mutex_);
        ++changes_;
        if (watch_) watch_->wake();
    }
    cv_.notify_all();
}

NetworkFollower::Followed NetworkFollower::follow_stored_tunnel() {
    auto guard = state_.lock();
    if (guard.poisoned() || !guard->session) return {};
    // A failure (a route refused, no way out yet) is met again at the next change.
    (void)steps_.follow_network(*guard->session);
    return {true, guard->session->installed_mode.lost.empty()};
}

void NetworkFollower::run() {
    for (;;) {
        {
            std::unique_lock lock(mutex_);
            cv_.wait(lock, [&] { return stopping_ || changes_ > 0; });
            if (stopping_) return;
            changes_ = 0;
        }
        auto watch = steps_.watch_network();
        if (!watch) continue;
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return;
            watch_ = watch.get();
        }
        // Opened after the tunnel came up: what changed before is looked at first.
        Followed now = follow_stored_tunnel();
        while (now.up) {
            // A set another program holds may go without a word from the kernel (an owner
            // table ends with its program): tried again each second while the set is not in force.
            auto changed = watch->wait(now.protected_now ? std::nullopt
                                                         : std::optional<std::chrono::milliseconds>(retry_lost_filters));
            {
                std::lock_guard lock(mutex_);
                if (stopping_) {
                    watch_ = nullptr;
                    return;
                }
                changes_ = 0;
            }
            if (!changed) break;  // the watch failed: it is opened again when a tunnel next comes up
            now = follow_stored_tunnel();
        }
        std::lock_guard lock(mutex_);
        watch_ = nullptr;
    }
}

}  // namespace service
