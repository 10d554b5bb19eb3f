#pragma once
// A running tunnel: adapter, ring session, UDP socket and one worker thread moving packets between
// them through the protocol engine and the obfuscation layer.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "lk/expected.h"
#include "lk/unique_fd.h"
#include "lkwg/config.h"
#include "lkwg/engine_port.h"

namespace lkwg {

// Written by the worker, read by the service: lock `mutex` and copy the three values.
struct TunnelCounters {
    std::mutex mutex;
    uint64_t rx_bytes = 0;                      // IP packets written to the adapter
    uint64_t tx_bytes = 0;                      // IP packets taken from the adapter, before encryption
    uint64_t last_handshake_sec = 0;            // Unix seconds of the last handshake, 0 while none
    std::condition_variable handshake_changed;  // notified when last_handshake_sec changes
};

// Stores SEC as the last handshake and wakes those waiting for a change.
void publish_last_handshake(TunnelCounters& counters, uint64_t sec);
// Waits until last_handshake_sec differs from SEEN or TIMEOUT has passed; true on a change.
bool wait_for_handshake_change(TunnelCounters& counters, uint64_t seen, std::chrono::milliseconds timeout);

// The stop flag, and the event that wakes the worker's wait when the flag is set.
struct StopFlag {
    std::atomic<bool> stop{false};
    lk::UniqueFd wake;  // eventfd
};

// Owned by the service's tunnel session. Dropping it stops and joins the worker.
struct TunnelHandle {
    std::shared_ptr<StopFlag> stop;
    std::shared_ptr<TunnelCounters> counters;
    uint64_t luid = 0;
    std::optional<std::thread> worker;
    // A second descriptor of the worker's UDP socket and the peer it is connected to, through
    // which the service steers the tunnel's datagrams onto the network that leads out.
    lk::UniqueFd socket;
    Endpoint endpoint;

    TunnelHandle() = default;
    TunnelHandle(TunnelHandle&&) noexcept = default;
    TunnelHandle& operator=(TunnelHandle&& other) noexcept;
    TunnelHandle(const TunnelHandle&) = delete;
    TunnelHandle& operator=(const TunnelHandle&) = delete;
    ~TunnelHandle();
};

// Gives the adapter (by LUID) its IPv4 address as a /32 without gateway; an error text on failure.
using AddressSetter = std::function<std::optional<std::string>(uint64_t luid, std::string_view ipv4)>;

// The parts start_tunnel reaches beyond the adapter library, replaceable in tests.
struct TunnelSeams {
    EngineFactory make_engine;
    AddressSetter set_address;
};
TunnelSeams default_seams();

// LIBRARY_PATH is the full path of the adapter library; the error is a short text.
lk::Expected<TunnelHandle, std::string> start_tunnel(const std::string& library_path,
                                                     const std::string& adapter_name,
                                                     std::string_view tunnel_ipv4, TunnelConfig config);
lk::Expected<TunnelHandle, std::string> start_tunnel(const std::string& library_path,
                                                     const std::string& adapter_name,
                                                     std::string_view tunnel_ipv4, TunnelConfig config,
                                                     const TunnelSeams& seams);

// Sets the stop flag and, the first time, joins the worker. Safe to call again.
void stop_tunnel(TunnelHandle& handle);

// The way the tunnel's datagrams leave (way_out.cpp). The socket is tied to one interface (by its
// LUID): its datagrams leave through it or not at all, whatever the routes say, so they never enter
// the tunnel's own adapter and a lost route costs only the datagrams. Errors are short texts.
std::optional<std::string> bind_way_out(TunnelHandle& handle, uint64_t interface_luid);
// Ties the socket to the interface and connects it afresh, so that the kernel picks the source
// address again (the old one is gone, or belongs to another network). The local port is kept
// while it is free. A socket that cannot connect now stays unconnected until a later call.
std::optional<std::string> reconnect_way_out(TunnelHandle& handle, uint64_t interface_luid);
// The IPv4 address the socket sends from now; none while it is not connected.
std::optional<uint32_t> tunnel_source_address(const TunnelHandle& handle);

}  // namespace lkwg
