/*
 * Counts handshakes in one-second windows and answers with cookies: a MAC of the source under a
 * random secret, which is replaced once it reaches cookie_lifetime. Both read the same injected
 * clock.
 */
#include <chrono>

#include "crypto.h"
#include "protocol_limits.h"
#include "wg/engine.h"

namespace wg {

struct RateLimiter::State {
    const Clock* clock = nullptr;
    uint32_t per_second = 0;
    std::chrono::nanoseconds window_start{};
    uint32_t in_window = 0;
    Key secret{};
    std::optional<std::chrono::nanoseconds> secret_made;
    ~State() { crypto::wipe(secret); }
};

RateLimiter::RateLimiter(uint32_t handshakes_per_second, const Clock& clock) : s_(std::make_unique<State>()) {
    crypto::init();
    s_->clock = &clock;
    s_->per_second = handshakes_per_second;
}

RateLimiter::~RateLimiter() = default;

bool RateLimiter::under_load() {
    const auto now = s_->clock->since_boot();
    if (now - s_->window_start >= std::chrono::seconds(1)) {
        s_->window_start = now;
        s_->in_window = 0;
    }
    // The count saturates instead of wrapping, so a flood cannot roll it back under the limit.
    if (s_->in_window < UINT32_MAX) ++s_->in_window;
    // With per_second at 10, the eleventh call in a window reports load. forced_ reports load
    // regardless.
    return forced_ || s_->in_window > s_->per_second;
}

Mac RateLimiter::cookie_for(std::span<const uint8_t> source) {
    const auto now = s_->clock->since_boot();
    // There is no secret before the first call, so one is drawn then.
    if (!s_->secret_made || now - *s_->secret_made >= limits::cookie_lifetime) {
        crypto::random_bytes(s_->secret);
        s_->secret_made = now;
    }
    return crypto::mac(s_->secret, {source});
}

}  // namespace wg
