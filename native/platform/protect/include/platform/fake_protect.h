#pragma once
// Reversible stand-in for data protection: records calls, fails on demand, can return nothing.
#include "base/fault_plan.h"
#include "platform/protect.h"

namespace platform::protect {

enum class Call { protect, unprotect };

class FakeDataProtector : public DataProtector {
public:
    FaultPlan<Call> faults;
    // Both calls succeed with nothing.
    bool empty_output = false;

    PResult<Bytes> protect(std::span<const uint8_t> data, std::span<const uint8_t> entropy) override;
    PResult<Bytes> unprotect(std::span<const uint8_t> blob, std::span<const uint8_t> entropy) override;
};

}  // namespace platform::protect
