#pragma once
// Fault injection for every fake: each call is recorded, and a test plans which call fails with
// which error number (a Windows error number, or an errno where the call reports one): the Nth
// call of a kind, the Nth call of a kind and every one after it, or the Nth call of any kind.
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

namespace platform {

template <class Call>
class FaultPlan {
public:
    // The Nth (1-based) call of this kind from now on fails with the code.
    void fail(Call call, uint32_t code, int nth = 1) {
        std::lock_guard lock(mutex_);
        faults_.push_back({call, true, false, code, count(call) + nth});
    }
    // The Nth (1-based) call of this kind from now on and every later one fail with the code.
    void keep_failing(Call call, uint32_t code, int nth = 1) {
        std::lock_guard lock(mutex_);
        faults_.push_back({call, true, true, code, count(call) + nth});
    }
    // The Nth (1-based) call of any kind from now on fails with the code.
    void fail_any(uint32_t code, int nth = 1) {
        std::lock_guard lock(mutex_);
        faults_.push_back({Call{}, false, false, code, static_cast<int>(calls_.size()) + nth});
    }
    // Records the call; the code it must fail with, or 0.
    uint32_t next(Call call) {
        std::lock_guard lock(mutex_);
        calls_.push_back(call);
        const int n_kind = ++counts_[call];
        const int n_all = static_cast<int>(calls_.size());
        for (const auto& f : faults_) {
            if (!f.named) {
                if (f.nth == n_all) return f.code;
            } else if (f.call == call && (f.nth == n_kind || (f.after && n_kind > f.nth))) {
                return f.code;
            }
        }
        return 0;
    }
    // Forgets every call and every planned failure.
    void clear() {
        std::lock_guard lock(mutex_);
        faults_.clear();
        calls_.clear();
        counts_.clear();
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
        bool after;  // the later calls of the kind fail too
        uint32_t code;
        int nth;
    };
    int count(Call call) const {
        auto it = counts_.find(call);
        return it == counts_.end() ? 0 : it->second;
    }
    mutable std::mutex mutex_;
    std::vector<Fault> faults_;
    std::vector<Call> calls_;
    std::map<Call, int> counts_;
};

}  // namespace platform
