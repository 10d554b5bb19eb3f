#pragma once
// The tunnel's worker thread and what it owns once start_tunnel has returned.
#include <memory>
#include <span>
#include <thread>

#include "lk/unique_fd.h"
#include "lkwg/adapter_library.h"
#include "lkwg/engine_port.h"
#include "lkwg/tunnel.h"

namespace lkwg {

struct WorkerShare {
    std::unique_ptr<AdapterSession> adapter;
    lk::UniqueFd socket;
    TunnelConfig config;
    std::unique_ptr<TunnelEngine> engine;
    std::shared_ptr<StopFlag> stop;
    std::shared_ptr<TunnelCounters> counters;
};

// Moves SHARE into a new thread running tunnel_worker; throws std::system_error when no thread starts
// (SHARE is then released).
std::thread spawn_worker(std::unique_ptr<WorkerShare> share);

void tunnel_worker(WorkerShare& share);

// Where the newest of PENDING (decrypted packets waiting for the adapter, oldest first) that may
// wait for the next write begin: the end of a TCP run its sender is still sending (one flow's data
// segments in sequence, of one size, flags ACK alone) that fits one write to the adapter and holds
// none of the first HELD packets, whose hold has ended. PENDING's size when none may wait.
size_t unfinished_run_start(std::span<const LkTunPacket> pending, size_t held);

// Unix seconds of a handshake that lies SINCE in the past; 0 when there is none or it would be
// before 1970.
uint64_t handshake_unix_sec(std::optional<std::chrono::nanoseconds> since,
                            std::chrono::system_clock::time_point now);

}  // namespace lkwg
