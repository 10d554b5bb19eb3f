/*
 * Test double for AppGroup: move_parent records each call and hands back a Moved that lists itself
 * in current_, and dropping that Moved records its child in moved_back_ and unlists it. app_leaves
 * marks the newest live Moved gone and signals its eventfd. A planned fault fails either call
 * before anything is recorded.
 */
#include "platform/fake_appgroup.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include "lk/unique_fd.h"

namespace platform::appgroup {

class FakeAppGroup::Moved final : public MovedApp {
public:
    Moved(FakeAppGroup& group, uint32_t child)
        : group_(group), child_(child), event_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~Moved() override {
        // The group must outlive every Moved, since this locks its mutex.
        std::lock_guard lock(group_.mutex_);
        group_.moved_back_.push_back(child_);
        std::erase(group_.current_, this);
    }
    int leave_event() const override { return event_.get(); }
    bool left() override {
        uint64_t n = 0;
        // The read drains the counter; gone_ keeps left() true on later calls.
        return ::read(event_.get(), &n, sizeof n) == sizeof n || gone_;
    }
    void leave() {
        const uint64_t one = 1;
        (void)!::write(event_.get(), &one, sizeof one);
    }
    bool gone_ = false;

private:
    FakeAppGroup& group_;
    uint32_t child_;
    lk::UniqueFd event_;
};

PResult<std::unique_ptr<MovedApp>> FakeAppGroup::move_parent(uint32_t child_pid, const std::string& image) {
    if (auto c = faults.next(Call::move_parent)) return fail(c);
    std::lock_guard lock(mutex_);
    moves_.emplace_back(child_pid, image);
    auto moved = std::make_unique<Moved>(*this, child_pid);
    current_.push_back(moved.get());
    return std::unique_ptr<MovedApp>(std::move(moved));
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

void FakeAppGroup::app_leaves() {
    std::lock_guard lock(mutex_);
    if (current_.empty()) return;
    current_.back()->gone_ = true;
    current_.back()->leave();
}

size_t FakeAppGroup::in_group() const {
    std::lock_guard lock(mutex_);
    // Each dropped move adds one to moved_back_: three moves with one dropped gives 2.
    return moves_.size() - moved_back_.size();
}

}  // namespace platform::appgroup
