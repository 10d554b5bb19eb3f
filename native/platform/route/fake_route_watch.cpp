#include "platform/fake_route_watch.h"

namespace platform::route {

PResult<bool> FakeChangeWatch::wait(std::optional<std::chrono::milliseconds> limit) {
    std::unique_lock lock(mutex_);
    ++waits_;
    last_limit_ = limit;
    cv_.notify_all();
    // Checked after counting, so a wait that fails still counts for `wait_for_waits`.
    if (auto c = faults.next(WatchCall::wait)) return fail(c);
    const auto told = [&] { return changes_ > 0 || wakes_ > 0; };
    if (!limit) {
        cv_.wait(lock, told);
    } else if (!cv_.wait_for(lock, *limit, told)) {
        return true;
    }
    // A wake wins over pending changes. Each wait uses up one wake, and the changes stay for the
    // next wait.
    if (wakes_ > 0) {
        --wakes_;
        return false;
    }
    // Any number of changes told before this wait collapse into one true.
    changes_ = 0;
    return true;
}

std::optional<std::chrono::milliseconds> FakeChangeWatch::last_limit() {
    std::lock_guard lock(mutex_);
    return last_limit_;
}

void FakeChangeWatch::wake() {
    std::lock_guard lock(mutex_);
    ++wakes_;
    cv_.notify_all();
}

void FakeChangeWatch::tell_change() {
    std::lock_guard lock(mutex_);
    ++changes_;
    cv_.notify_all();
}

bool FakeChangeWatch::wait_for_waits(int n, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return waits_ >= n; });
}

}  // namespace platform::route
