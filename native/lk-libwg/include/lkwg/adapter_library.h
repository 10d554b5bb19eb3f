#pragma once
// The adapter library, loaded by full path and bound by symbol, and what the tunnel holds of it.
#include <memory>
#include <string>

#include "lk/expected.h"
#include "platform/lktun.h"

namespace lkwg {

struct AdapterLibrary {
    void* handle = nullptr;
    LkTunOpenAdapterFn* open_adapter = nullptr;
    LkTunCreateAdapterFn* create_adapter = nullptr;
    LkTunCloseAdapterFn* close_adapter = nullptr;
    LkTunGetAdapterLuidFn* get_adapter_luid = nullptr;
    LkTunStartSessionFn* start_session = nullptr;
    LkTunEndSessionFn* end_session = nullptr;
    LkTunGetReadWaitEventFn* get_read_wait_event = nullptr;
    LkTunReceivePacketFn* receive_packet = nullptr;
    LkTunReleaseReceivePacketFn* release_receive_packet = nullptr;
    LkTunAllocateSendPacketFn* allocate_send_packet = nullptr;
    LkTunSendPacketFn* send_packet = nullptr;
    LkTunSendPacketsFn* send_packets = nullptr;               // optional: null when the library lacks it
    LkTunReceivePacketIntoFn* receive_packet_into = nullptr;  // optional too

    AdapterLibrary() = default;
    AdapterLibrary(const AdapterLibrary&) = delete;
    AdapterLibrary& operator=(const AdapterLibrary&) = delete;
    ~AdapterLibrary();
};

lk::Expected<std::unique_ptr<AdapterLibrary>, std::string> load_adapter_library(const std::string& path);

// An adapter and its session, released in order (session, adapter, then the library).
struct AdapterSession {
    std::unique_ptr<AdapterLibrary> library;
    LkTunAdapter* adapter = nullptr;
    LkTunSession* session = nullptr;

    AdapterSession() = default;
    AdapterSession(const AdapterSession&) = delete;
    AdapterSession& operator=(const AdapterSession&) = delete;
    ~AdapterSession();
};

}  // namespace lkwg
