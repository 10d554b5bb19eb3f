#pragma once
// An app group for tests: records every move, fails any call on demand.
#include <mutex>
#include <utility>
#include <vector>

#include "platform/appgroup.h"
#include "platform/fault_plan.h"

namespace platform::appgroup {

enum class Call { move_parent };

class FakeAppGroup : public AppGroup {
public:
    FaultPlan<Call> faults;

    PResult<void> move_parent(uint32_t child_pid, const std::string& image) override;
    // Every call that succeeded: the child's pid and the image asked for.
    std::vector<std::pair<uint32_t, std::string>> moves() const;

private:
    mutable std::mutex mutex_;
    std::vector<std::pair<uint32_t, std::string>> moves_;
};

}  // namespace platform::appgroup
