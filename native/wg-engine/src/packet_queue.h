#pragma once
// Packets waiting for a session: a fixed ring of slots whose storage is reused, so queueing
// allocates only when a packet is longer than any the slot held before.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "wg/engine.h"

namespace wg {

class PacketQueue {
public:
    PacketQueue();
    ~PacketQueue();
    // Adds a copy of PACKET; when full, the oldest is dropped first and false is returned.
    bool push(std::span<const uint8_t> packet);
    bool empty() const { return count_ == 0; }
    size_t size() const { return count_; }
    std::span<const uint8_t> front() const;
    void pop();
    // Drops everything; returns how many packets were dropped.
    size_t clear();

private:
    std::array<std::vector<uint8_t>, queued_packet_limit> slots_;
    size_t head_ = 0;
    size_t count_ = 0;
};

}  // namespace wg
