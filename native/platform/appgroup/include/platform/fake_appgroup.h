#pragma once
// An app group for tests: records every move and every move back, fails any call on demand.
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "base/fault_plan.h"
#include "platform/appgroup.h"

namespace platform::appgroup {

enum class Call { move_parent, release_all };

class FakeAppGroup : public AppGroup {
public:
    FaultPlan<Call> faults;

    PResult<std::unique_ptr<MovedApp>> move_parent(uint32_t child_pid, const std::string& image) override;
    // The fake's moves end with their owners: nothing is left to release.
    PResult<void> release_all() override;
    // Every call that succeeded: the child's pid and the image asked for.
    std::vector<std::pair<uint32_t, std::string>> moves() const;
    // The child pids of the moves that were dropped again, in order.
    std::vector<uint32_t> moved_back() const;
    // Moves not yet dropped.
    size_t in_group() const;
    // The app of the latest move that is not yet dropped leaves the group: its event fires.
    void app_leaves();

private:
    class Moved;
    mutable std::mutex mutex_;
    std::vector<std::pair<uint32_t, std::string>> moves_;
    std::vector<uint32_t> moved_back_;
    std::vector<Moved*> current_;
};

}  // namespace platform::appgroup
