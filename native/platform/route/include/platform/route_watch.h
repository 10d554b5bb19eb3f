#pragma once
// Notice of the system's route, link and address changes (on Linux the rtnetlink notification
// groups of IPv4 routes, links and IPv4 addresses) and of its packet filters' (nftables' group:
// every committed change of the ruleset), from the opening of a watch on, in the calling thread's
// network namespace. No polling: a wait sleeps until the kernel tells of a change.
#include <chrono>
#include <memory>
#include <optional>

#include "base/win_error.h"

namespace platform::route {

class ChangeWatch {
public:
    virtual ~ChangeWatch() = default;
    // Sleeps until a change was told since the last call (true) or wake() was called (false).
    // What the kernel could not queue for us (a burst) counts as a change, and so does the end of
    // LIMIT when one is given (a caller that has something to try again).
    virtual PResult<bool> wait(std::optional<std::chrono::milliseconds> limit = std::nullopt) = 0;
    // Ends the wait of another thread, or the next wait when none is under way.
    virtual void wake() = 0;
};

PResult<std::unique_ptr<ChangeWatch>> open_linux_change_watch();

}  // namespace platform::route
