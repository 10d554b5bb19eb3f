#pragma once
// A change watch for tests: a test tells of a change as the kernel would, and sees the waits.
#include <condition_variable>
#include <mutex>

#include "base/fault_plan.h"
#include "platform/route_watch.h"

namespace platform::route {

enum class WatchCall { wait };

class FakeChangeWatch : public ChangeWatch {
public:
    FaultPlan<WatchCall> faults;

    PResult<bool> wait(std::optional<std::chrono::milliseconds> limit = std::nullopt) override;
    // The limit the last wait was given.
    std::optional<std::chrono::milliseconds> last_limit();
    void wake() override;
    // A change the system made (a route gone, an address moved, a link down).
    void tell_change();
    // Waits in the test's thread until N waits have begun (the watcher is asleep again).
    bool wait_for_waits(int n, std::chrono::milliseconds limit);

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    int changes_ = 0, wakes_ = 0, waits_ = 0;
    std::optional<std::chrono::milliseconds> last_limit_;
};

}  // namespace platform::route
