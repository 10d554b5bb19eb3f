#pragma once
// Fixed packet slots in one mapping, handed out last-freed-first so that a busy session keeps
// reusing the same warm memory. Allocated once per session; nothing per packet.
#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace platform::tun {

class SlotPool {
public:
    SlotPool(uint8_t* base, uint32_t slot_size, uint32_t count) : base_(base), slot_size_(slot_size) {
        free_.reserve(count);
        sizes_.assign(count, 0);
        held_.assign(count, false);
        for (uint32_t i = count; i-- > 0;) free_.push_back(i);
    }

    uint32_t slot_size() const { return slot_size_; }
    bool empty() const { return free_.empty(); }

    // A free slot, or nullptr when every slot is held.
    uint8_t* take(uint32_t size) {
        if (free_.empty()) return nullptr;
        const uint32_t i = free_.back();
        free_.pop_back();
        held_[i] = true;
        sizes_[i] = size;
        return base_ + static_cast<size_t>(i) * slot_size_;
    }
    void set_size(const uint8_t* p, uint32_t size) { sizes_[index(p)] = size; }
    uint32_t size_of(const uint8_t* p) const { return sizes_[index(p)]; }

    // The slot of P back to the pool; false when P is no held slot of this pool.
    bool give_back(const uint8_t* p) {
        if (!holds(p)) return false;
        const uint32_t i = index(p);
        held_[i] = false;
        free_.push_back(i);
        return true;
    }
    bool holds(const uint8_t* p) const {
        if (p < base_ || p >= base_ + static_cast<size_t>(slot_size_) * held_.size()) return false;
        const auto off = static_cast<size_t>(p - base_);
        return off % slot_size_ == 0 && held_[off / slot_size_];
    }

private:
    uint32_t index(const uint8_t* p) const {
        return static_cast<uint32_t>(static_cast<size_t>(p - base_) / slot_size_);
    }

    uint8_t* base_;
    uint32_t slot_size_;
    std::vector<uint32_t> free_;
    std::vector<uint32_t> sizes_;
    std::vector<bool> held_;
};

// An anonymous mapping released on every path.
class Mapping {
public:
    explicit Mapping(size_t size)
        : size_(size),
          base_(mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1,
                     0)) {}
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;
    ~Mapping() {
        if (ok()) munmap(base_, size_);
    }
    bool ok() const { return base_ != MAP_FAILED; }
    uint8_t* data() const { return static_cast<uint8_t*>(base_); }

private:
    size_t size_;
    void* base_;
};

// The number of 64 KiB slots a ring capacity gives, split evenly between receive and send.
inline constexpr uint32_t slot_bytes = 0x10000;
inline bool valid_capacity(uint32_t capacity, uint32_t min, uint32_t max) {
    return capacity >= min && capacity <= max && (capacity & (capacity - 1)) == 0;
}

}  // namespace platform::tun
