#include "platform/fake_appgroup.h"

namespace platform::appgroup {

class FakeAppGroup::Moved final : public MovedApp {
public:
    Moved(FakeAppGroup& group, uint32_t child) : group_(group), child_(child) {}
    ~Moved() override {
        std::lock_guard lock(group_.mutex_);
        group_.moved_back_.push_back(child_);
    }

private:
    FakeAppGroup& group_;
    uint32_t child_;
};

PResult<std::unique_ptr<MovedApp>> FakeAppGroup::move_parent(uint32_t child_pid, const std::string& image) {
    if (auto c = faults.next(Call::move_parent)) return fail(c);
    std::lock_guard lock(mutex_);
    moves_.emplace_back(child_pid, image);
    return std::unique_ptr<MovedApp>(std::make_unique<Moved>(*this, child_pid));
}

PResult<void> FakeAppGroup::release_all() {
    if (auto c = faults.next(Call::release_all)) return fail(c);
    return lk::Ok{};
}

std::vector<std::pair<uint32_t, std::string>> FakeAppGroup::moves() const {
    std::lock_guard lock(mutex_);
    return moves_;
}

std::vector<uint32_t> FakeAppGroup::moved_back() const {
    std::lock_guard lock(mutex_);
    return moved_back_;
}

size_t FakeAppGroup::in_group() const {
    std::lock_guard lock(mutex_);
    return moves_.size() - moved_back_.size();
}

}  // namespace platform::appgroup
