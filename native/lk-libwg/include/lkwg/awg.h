#pragma once
// The optional obfuscation layer between the protocol engine and the UDP socket. With default
// parameters every datagram passes unchanged in both directions.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "lkwg/config.h"

namespace lkwg {

inline constexpr size_t max_datagram = 65535;

// Where the layer's outgoing datagrams go. send() must be done with the bytes when it returns
// (the layer reuses its scratch buffer); errors are the sink's to drop.
class DatagramSink {
public:
    virtual ~DatagramSink() = default;
    virtual void send(std::span<const uint8_t> datagram) = 0;
};

bool awg_enabled(const AwgParams& params);

// Sends one WireGuard message from the engine, with whatever the parameters put before or around it.
// SCRATCH holds at least max_datagram bytes.
void send_to_network(DatagramSink& sink, std::span<const uint8_t> message, std::span<uint8_t> scratch,
                     const AwgParams& params, const Key& peer_public_key);

// The plain WireGuard message inside a received datagram, rewritten in place; nullopt = drop it.
// An initiation or response is taken only when its MAC1, as the sender made it over the changed
// type word, holds under OWN_PUBLIC_KEY.
std::optional<std::span<uint8_t>> receive_from_network(std::span<uint8_t> datagram, const AwgParams& params,
                                                       const Key& own_public_key);

// Rewrites MAC1 of a handshake initiation (148 bytes) or response (92 bytes) under PUBLIC_KEY;
// leaves messages of any other length alone.
void recompute_mac1(std::span<uint8_t> message, const Key& public_key);

}  // namespace lkwg
