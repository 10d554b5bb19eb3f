#pragma once
// Deadlines of the protocol's timers. Each is either unset or the boot-clock time it falls due.
#include <chrono>
#include <optional>

namespace wg {

using Deadline = std::optional<std::chrono::nanoseconds>;

struct Timers {
    Deadline retransmit_handshake;  // no response to our initiation yet
    Deadline send_keepalive;        // data received and nothing sent since
    Deadline new_handshake;         // data sent and nothing received since
    Deadline zero_keys;             // no new handshake for a long time: wipe all keys
    Deadline persistent_keepalive;  // the configured interval passed without traffic
    std::optional<std::chrono::nanoseconds> handshake_attempts_began;  // first initiation of this attempt
    std::optional<std::chrono::nanoseconds> last_initiation_sent;
};

inline bool due(const Deadline& d, std::chrono::nanoseconds now) {
    return d && now >= *d;
}

// Arms D for NOW + AFTER unless it is already armed (timers that must not be pushed back).
inline void arm_if_unset(Deadline& d, std::chrono::nanoseconds now, std::chrono::nanoseconds after) {
    if (!d) d = now + after;
}

// Retry delay after an initiation: the rekey timeout plus a random jitter.
std::chrono::nanoseconds retransmit_delay();

}  // namespace wg
