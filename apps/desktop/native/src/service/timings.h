#pragma once
// Every timing of the service in one place: the handshake, the health check, the pipe and the
// service manager. Callers pass them on; none stands in as a default argument.
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace service {

// A handshake counts as fresh while it is younger than this many seconds.
inline constexpr uint64_t handshake_fresh_limit_sec = 181;
// The health check repeats after this pause while only the handshake is stale...
inline constexpr std::chrono::milliseconds health_check_pause{250};
// ...until this many whole seconds have passed since the first check.
inline constexpr int handshake_wait_whole_seconds = 29;
// The health check's DNS probe asks again within this...
inline constexpr std::chrono::seconds dns_probe_limit{10};
// ...and its HTTPS probe, tries again included, gives up after this.
inline constexpr std::chrono::seconds https_probe_limit{15};
// The app waits 45 s for a connect's answer: the probes start no try past this much of it, counted
// from the connect's start, so that a slow handshake plus slow probes still answer in time.
inline constexpr std::chrono::seconds connect_answer_limit{41};

// A whole request must arrive within this, and its answer leave within it again.
inline constexpr std::chrono::milliseconds pipe_request_limit{3000};
// Connections the pipe server holds at once, from the greeting to the answer: of one user (more
// are closed without a greeting), and of all users together (at that many, a user with fewer than
// the user with most takes the place of that user's oldest connection still being read).
inline constexpr size_t pipe_connections_per_user = 8;
inline constexpr size_t pipe_connections_in_all = 64;
// A refused client's line is written once; its repeats by the same user, with the same code and
// message, are summed into one line per this interval.
inline constexpr std::chrono::seconds client_refusal_interval{60};
// A pipe instance that could not be created is tried again after the first pause, doubling up to
// the most.
inline constexpr std::chrono::milliseconds pipe_create_retry_first{100};
inline constexpr std::chrono::milliseconds pipe_create_retry_most{5000};
// A pause before a retry is cut into slices so that a stop is seen soon.
inline constexpr std::chrono::milliseconds stop_check_slice{50};

// Uninstall waits this long for the running service to stop, asking again after each pause.
inline constexpr std::chrono::seconds service_stop_wait{29};
inline constexpr std::chrono::milliseconds service_stop_pause{250};

}  // namespace service
