#include <time.h>

#include <chrono>

#include "wg/engine.h"

namespace wg {
namespace {

class SystemClock final : public Clock {
public:
    // Not the steady clock: that one stops while the machine sleeps.
    std::chrono::nanoseconds since_boot() const override {
        timespec ts{};
        clock_gettime(CLOCK_BOOTTIME, &ts);
        return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
    }
    std::chrono::nanoseconds wall() const override {
        return std::chrono::system_clock::now().time_since_epoch();
    }
};

}  // namespace

const Clock& system_clock() {
    static const SystemClock clock;
    return clock;
}

}  // namespace wg
