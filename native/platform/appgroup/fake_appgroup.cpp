#include "platform/fake_appgroup.h"

namespace platform::appgroup {

PResult<void> FakeAppGroup::move_parent(uint32_t child_pid, const std::string& image) {
    if (auto c = faults.next(Call::move_parent)) return fail(c);
    std::lock_guard lock(mutex_);
    moves_.emplace_back(child_pid, image);
    return lk::Ok{};
}

std::vector<std::pair<uint32_t, std::string>> FakeAppGroup::moves() const {
    std::lock_guard lock(mutex_);
    return moves_;
}

}  // namespace platform::appgroup
