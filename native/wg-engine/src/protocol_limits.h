#pragma once
// The protocol's fixed times and message limits.
#include <chrono>
#include <cstdint>
#include <limits>

namespace wg::limits {

using std::chrono::nanoseconds;
using namespace std::chrono_literals;

inline constexpr uint64_t rekey_after_messages = uint64_t(1) << 60;
inline constexpr uint64_t reject_after_messages = std::numeric_limits<uint64_t>::max() - (uint64_t(1) << 13);
inline constexpr nanoseconds rekey_after_time = 120s;
inline constexpr nanoseconds reject_after_time = 180s;
inline constexpr nanoseconds rekey_attempt_time = 90s;
inline constexpr nanoseconds rekey_timeout = 5s;
inline constexpr nanoseconds rekey_jitter_max = 334ms;  // exclusive bound of the added jitter
inline constexpr nanoseconds keepalive_timeout = 10s;
inline constexpr nanoseconds cookie_lifetime = 120s;
// An initiator rekeys when receiving on a session this old, so it never runs into the reject time.
inline constexpr nanoseconds rekey_on_receive_age = reject_after_time - keepalive_timeout - rekey_timeout;
inline constexpr nanoseconds zero_keys_after = 3 * reject_after_time;
// Initiations accepted from the peer at most this often.
inline constexpr nanoseconds initiation_min_interval = 20ms;

}  // namespace wg::limits
