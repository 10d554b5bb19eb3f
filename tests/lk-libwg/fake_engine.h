#pragma once
// A protocol engine stand-in for worker tests: plain framing instead of cryptography.
//   encapsulate(p)      -> network  [4,0,0,0] + p
//   decapsulate(4+p)    -> tunnel   p (v4 when p starts with 0x45, else v6)
//   decapsulate(resp)   -> the handshake completes (a 92-byte type-2 message)
//   decapsulate(init)   -> network  a 92-byte type-2 response; the handshake completes
//   update_timers()     -> network  one 148-byte initiation on the first call, then nothing
//   next_timer_due()    -> what the test gave (nullopt: the engine cannot tell)
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

#include "lkwg/engine_port.h"

namespace lkwg::testing {

// Counts the worker's passes (one update_timers call each), so that a test can wait for them.
struct PassCounter {
    std::mutex mutex;
    std::condition_variable changed;
    uint64_t passes = 0;
    void bump() {
        std::lock_guard lock(mutex);
        ++passes;
        changed.notify_all();
    }
    uint64_t now() {
        std::lock_guard lock(mutex);
        return passes;
    }
    // False when no pass came within the (generous) limit.
    bool wait_beyond(uint64_t seen) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(5), [&] { return passes > seen; });
    }
};

class FakeEngine : public TunnelEngine {
public:
    explicit FakeEngine(std::shared_ptr<PassCounter> passes,
                        std::optional<std::chrono::nanoseconds> due = std::nullopt)
        : passes_(std::move(passes)), due_(due) {}

    EngineResult encapsulate(std::span<const uint8_t> packet, std::span<uint8_t> out) override {
        const uint8_t head[4] = {4, 0, 0, 0};
        std::memmove(out.data() + 4, packet.data(), packet.size());  // it may lie in OUT
        std::memcpy(out.data(), head, 4);
        return {EngineOp::write_to_network, packet.size() + 4};
    }
    EngineResult decapsulate(std::span<const uint8_t> d, std::span<uint8_t> out) override {
        if (d.size() < 4) return {EngineOp::done, 0};
        if (d[0] == 4) {
            std::memcpy(out.data(), d.data() + 4, d.size() - 4);
            return {d.size() > 4 && (d[4] >> 4) == 6 ? EngineOp::write_to_tunnel_v6
                                                     : EngineOp::write_to_tunnel_v4,
                    d.size() - 4};
        }
        if (d[0] == 2 && d.size() == 92) {
            handshake_ = std::chrono::steady_clock::now();
            return {EngineOp::done, 0};
        }
        if (d[0] == 1 && d.size() == 148) {
            handshake_ = std::chrono::steady_clock::now();
            std::memset(out.data(), 0x22, 92);
            const uint8_t head[4] = {2, 0, 0, 0};
            std::memcpy(out.data(), head, 4);
            return {EngineOp::write_to_network, 92};
        }
        return {EngineOp::error, 0};
    }
    EngineResult update_timers(std::span<uint8_t> out) override {
        passes_->bump();
        if (initiated_) return {EngineOp::done, 0};
        initiated_ = true;
        std::memset(out.data(), 0x11, 148);
        const uint8_t head[4] = {1, 0, 0, 0};
        std::memcpy(out.data(), head, 4);
        return {EngineOp::write_to_network, 148};
    }
    std::optional<std::chrono::nanoseconds> time_since_last_handshake() override {
        if (!handshake_) return std::nullopt;
        return std::chrono::steady_clock::now() - *handshake_;
    }
    std::optional<std::chrono::nanoseconds> next_timer_due() override { return due_; }

private:
    std::shared_ptr<PassCounter> passes_;
    std::optional<std::chrono::nanoseconds> due_;
    bool initiated_ = false;
    std::optional<std::chrono::steady_clock::time_point> handshake_;
};

}  // namespace lkwg::testing
