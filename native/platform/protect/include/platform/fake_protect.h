#pragma once
// Reversible stand-in for data protection: records calls, fails on demand, can return nothing.
#include <optional>

#include "platform/protect.h"

namespace platform::protect {

class FakeDataProtector : public DataProtector {
public:
    std::optional<uint32_t> protect_fails, unprotect_fails;
    bool empty_output = false;
    int protect_calls = 0, unprotect_calls = 0;

    PResult<Bytes> protect(std::span<const uint8_t> data, std::span<const uint8_t> entropy) override;
    PResult<Bytes> unprotect(std::span<const uint8_t> blob, std::span<const uint8_t> entropy) override;
};

}  // namespace platform::protect
