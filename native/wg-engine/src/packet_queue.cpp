#include "packet_queue.h"

#include "crypto.h"

namespace wg {

// Room for a full-size packet of the usual tunnel MTU, so common traffic never allocates.
constexpr size_t slot_reserve = 1500;

PacketQueue::PacketQueue() {
    for (auto& s : slots_) s.reserve(slot_reserve);
}

PacketQueue::~PacketQueue() {
    clear();
}

bool PacketQueue::push(std::span<const uint8_t> packet) {
    bool kept_all = true;
    if (count_ == slots_.size()) {
        pop();
        kept_all = false;
    }
    auto& slot = slots_[(head_ + count_) % slots_.size()];
    slot.assign(packet.begin(), packet.end());
    ++count_;
    return kept_all;
}

std::span<const uint8_t> PacketQueue::front() const {
    return slots_[head_];
}

void PacketQueue::pop() {
    auto& slot = slots_[head_];
    // Plaintext packets do not linger in memory after they leave.
    if (!slot.empty()) crypto::wipe(slot.data(), slot.size());
    slot.clear();
    head_ = (head_ + 1) % slots_.size();
    --count_;
}

size_t PacketQueue::clear() {
    const size_t n = count_;
    while (count_ > 0) pop();
    head_ = 0;
    return n;
}

}  // namespace wg
