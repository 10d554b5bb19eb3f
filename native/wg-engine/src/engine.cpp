#include "wg/engine.h"

#include "crypto.h"

namespace wg {

struct RateLimiter::State {};
RateLimiter::RateLimiter(uint32_t, const Clock&) : s_(std::make_unique<State>()) {}
RateLimiter::~RateLimiter() = default;
bool RateLimiter::under_load() {
    return forced_;
}
Mac RateLimiter::cookie_for(std::span<const uint8_t>) {
    return {};
}

struct Engine::State {
    Stats stats;
};

Engine::Engine(std::unique_ptr<State> s) : s_(std::move(s)) {}
Engine::~Engine() = default;

lk::Expected<std::unique_ptr<Engine>, CreateError> Engine::create(const EngineConfig&) {
    crypto::init();
    return std::unique_ptr<Engine>(new Engine(std::make_unique<State>()));
}

Result Engine::encapsulate(std::span<const uint8_t>, std::span<uint8_t>) {
    return {};
}
Result Engine::decapsulate(const sockaddr*, socklen_t, std::span<const uint8_t>, std::span<uint8_t>) {
    return {};
}
Result Engine::update_timers(std::span<uint8_t>) {
    return {};
}
std::optional<std::chrono::nanoseconds> Engine::time_since_last_handshake() const {
    return std::nullopt;
}
const Stats& Engine::stats() const {
    return s_->stats;
}

}  // namespace wg
