#pragma once
// Sliding window over received transport counters: each counter is accepted once, and only while it
// is not older than the window allows (a ring of bit blocks, so sliding costs no shifting).
#include <array>
#include <cstddef>
#include <cstdint>

namespace wg {

class ReplayWindow {
public:
    static constexpr size_t block_bits = 64;
    static constexpr size_t blocks = 64;
    // One block of the ring is always being recycled, so it does not count.
    static constexpr uint64_t size = (blocks - 1) * block_bits;

    // True when COUNTER has not been seen and is recent enough; changes nothing. Used before the
    // (expensive) tag check so that replays cost no decryption.
    bool may_accept(uint64_t counter) const;
    // Marks COUNTER as seen after its message authenticated; false when it was already taken.
    bool accept(uint64_t counter);

private:
    std::array<uint64_t, blocks> bits_{};
    uint64_t greatest_ = 0;  // highest counter accepted + 1; 0 = nothing accepted yet
};

}  // namespace wg
