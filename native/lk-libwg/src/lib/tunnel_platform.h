#pragma once
// The tunnel's defaults beyond the adapter library: the protocol engine and address assignment.
#include <optional>
#include <string>
#include <string_view>

#include "lkwg/config.h"
#include "lkwg/tunnel.h"

namespace lkwg {

std::optional<std::string> assign_tunnel_address(uint64_t luid, std::string_view ipv4);

void sodium_memzero_key(Key& key);

// Our WireGuard engine behind the worker's engine port.
lk::Expected<std::unique_ptr<TunnelEngine>, std::string> make_wg_engine(const EngineKeys& keys);

}  // namespace lkwg
