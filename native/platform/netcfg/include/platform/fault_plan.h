#pragma once
// Fault injection shared by the fakes of the network layers: every call is recorded, and the Nth
// call of a named kind (or the Nth call of any kind) can be told to fail with a Windows error number.
#include <cstdint>
#include <mutex>
#include <vector>

namespace platform {

template <class Call>
class FaultPlan {
public:
    // The Nth (1-based) call of this kind from now on fails with the code.
    void fail(Call call, uint32_t code, int nth = 1) {
        std::lock_guard lock(mutex_);
        faults_.push_back({call, true, code, count(call) + nth});
    }
    // The Nth (1-based) call of any kind from now on fails with the code.
    void fail_any(uint32_t code, int nth = 1) {
        std::lock_guard lock(mutex_);
        faults_.push_back({Call{}, false, code, static_cast<int>(calls_.size()) + nth});
    }
    // Records the call; the code it must fail with, or 0.
    uint32_t next(Call call) {
        std::lock_guard lock(mutex_);
        calls_.push_back(call);
        const int n_kind = count(call);
        const int n_all = static_cast<int>(calls_.size());
        for (const auto& f : faults_) {
            if (f.named ? (f.call == call && f.nth == n_kind) : f.nth == n_all) return f.code;
        }
        return 0;
    }
    std::vector<Call> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    int count_of(Call call) const {
        std::lock_guard lock(mutex_);
        return count(call);
    }

private:
    struct Fault {
        Call call;
        bool named;
        uint32_t code;
        int nth;
    };
    int count(Call call) const {
        int n = 0;
        for (auto c : calls_) n += c == call;
        return n;
    }
    mutable std::mutex mutex_;
    std::vector<Fault> faults_;
    std::vector<Call> calls_;
};

}  // namespace platform
