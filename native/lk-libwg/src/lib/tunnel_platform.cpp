/*
 * Supplies the tunnel's default seams: address assignment through the Linux interface
 * configuration and the WireGuard engine factory, plus key wiping through libsodium's
 * sodium_memzero.
 */
#include "tunnel_platform.h"

#include <sodium.h>

#include "base/ipv4.h"
#include "base/win_error.h"
#include "platform/netcfg.h"

namespace lkwg {

void sodium_memzero_key(Key& key) {
    sodium_memzero(key.data(), key.size());
}

// The address as a /32 without gateway, through the interface layer, in the caller's namespace.
std::optional<std::string> assign_tunnel_address(uint64_t luid, std::string_view ipv4) {
    const auto address = platform::parse_ipv4(ipv4);
    // Text that does not parse as IPv4 is reported with the invalid-parameter error text; the
    // interface layer is never called.
    if (!address) {
        return "Failed to set the adapter address: " +
               platform::system_text_form(platform::win32::invalid_parameter);
    }
    auto set = platform::netcfg::make_linux_interface_config()->set_ipv4_address(luid, *address);
    if (!set) return "Failed to set the adapter address: " + platform::system_text_form(set.error().code);
    return std::nullopt;
}

TunnelSeams default_seams() {
    TunnelSeams seams;
    seams.set_address = assign_tunnel_address;
    seams.make_engine = make_wg_engine;
    return seams;
}

}  // namespace lkwg
