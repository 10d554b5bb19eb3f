#pragma once

// The fuzz input read front to back as a script: past its end every byte reads as zero, so a
// script cut short still runs to its end.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace fuzz {

struct ByteReader {
    const uint8_t* p;
    size_t n;

    uint8_t byte() {
        if (n == 0) return 0;
        --n;
        return *p++;
    }

    // Up to `count` bytes, fewer when the input ends first.
    std::vector<uint8_t> take(size_t count) {
        count = count < n ? count : n;
        std::vector<uint8_t> out(p, p + count);
        p += count;
        n -= count;
        return out;
    }
};

}  // namespace fuzz
