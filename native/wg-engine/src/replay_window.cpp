/*
 * Tracks counters in a ring of 64 blocks of 64 bits, indexed by (counter / 64) mod 64. accept
 * changes state only once may_accept agrees, and first clears the blocks the top of the window
 * moves into.
 */
#include "replay_window.h"

namespace wg {

bool ReplayWindow::may_accept(uint64_t counter) const {
    if (counter >= greatest_) return true;
    // With greatest_ at 5000, counter 1000 is 4000 behind, within size 4032, so its bit decides.
    // Counter 900, 4100 behind, is refused.
    if (greatest_ - counter > size) return false;
    const uint64_t block = (counter / block_bits) % blocks;
    return (bits_[block] >> (counter % block_bits) & 1) == 0;
}

bool ReplayWindow::accept(uint64_t counter) {
    if (!may_accept(counter)) return false;
    if (counter >= greatest_) {
        // Clear the blocks the window slides over, at most the whole ring.
        const uint64_t top_block = greatest_ == 0 ? 0 : (greatest_ - 1) / block_bits;
        const uint64_t new_block = counter / block_bits;
        uint64_t to_clear = greatest_ == 0 ? blocks : new_block - top_block;
        if (to_clear > blocks) to_clear = blocks;
        for (uint64_t i = 1; i <= to_clear; ++i) bits_[(top_block + i) % blocks] = 0;
        if (greatest_ == 0) bits_[new_block % blocks] = 0;
        greatest_ = counter + 1;
    }
    bits_[(counter / block_bits) % blocks] |= uint64_t(1) << (counter % block_bits);
    return true;
}

}  // namespace wg
