/*
 * Test double whose blob is a length byte, the entropy and then the data in the clear, so
 * unprotect succeeds only with the same entropy. Each call asks its fault plan first, then checks
 * empty_output.
 */
#include "platform/fake_protect.h"

namespace platform::protect {

// Blob: entropy length, entropy, data; unprotect needs the same entropy.
PResult<Bytes> FakeDataProtector::protect(std::span<const uint8_t> data, std::span<const uint8_t> entropy) {
    if (auto code = faults.next(Call::protect)) return fail(code);
    if (empty_output) return Bytes{};
    // For example entropy {7, 8} and data {1} give {2, 7, 8, 1}.
    Bytes blob{static_cast<uint8_t>(entropy.size())};
    blob.insert(blob.end(), entropy.begin(), entropy.end());
    blob.insert(blob.end(), data.begin(), data.end());
    return blob;
}

PResult<Bytes> FakeDataProtector::unprotect(std::span<const uint8_t> blob, std::span<const uint8_t> entropy) {
    if (auto code = faults.next(Call::unprotect)) return fail(code);
    if (empty_output) return Bytes{};
    if (blob.empty() || blob[0] != entropy.size() || blob.size() < 1 + entropy.size() ||
        !std::equal(entropy.begin(), entropy.end(), blob.begin() + 1))
        return fail(win32::invalid_data);
    return Bytes(blob.begin() + 1 + static_cast<long>(entropy.size()), blob.end());
}

}  // namespace platform::protect
