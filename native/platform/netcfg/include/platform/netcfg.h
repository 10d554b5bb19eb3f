#pragma once
// Interface configuration: what the Windows interface calls (netsh address, SetIpInterfaceEntry,
// GetIpInterfaceEntry, the LUID/index/name conversions) do, on Linux over rtnetlink. Every call
// works in the network namespace of the calling thread. Errors are Windows numbers: an interface
// that does not exist is 1168 (not found), refused access 5, a bad value 87.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/ipv4.h"
#include "base/luid.h"
#include "base/win_error.h"

namespace platform::netcfg {

class InterfaceConfig {
public:
    virtual ~InterfaceConfig() = default;

    // The LUID of an interface, its type taken from the link (a TUN device is a tunnel).
    virtual PResult<uint64_t> luid_from_index(uint32_t ifindex) = 0;
    virtual PResult<uint64_t> luid_from_name(std::string_view name) = 0;
    virtual PResult<std::string> name_from_luid(uint64_t luid) = 0;

    // The interface's IPv4 address as a /32 with no gateway; an address already there is kept.
    virtual PResult<void> set_ipv4_address(uint64_t luid, Ipv4 address) = 0;
    // Administratively up.
    virtual PResult<void> set_link_up(uint64_t luid) = 0;
    // The interface's IPv4 MTU (on Linux the link MTU).
    virtual PResult<void> set_mtu(uint64_t luid, uint32_t mtu) = 0;
    virtual PResult<uint32_t> get_mtu(uint64_t luid) = 0;
};

std::unique_ptr<InterfaceConfig> make_linux_interface_config();

// ConvertInterfaceLuidToGuid. On Linux the GUID is derived from the LUID alone, so it exists also
// for an interface that is gone (a TUN device ends with its process): recovery after a crash can
// still clear what was set for it. A LUID without an interface index is invalid (87).
inline PResult<Guid> guid_from_luid_checked(uint64_t luid) {
    if (ifindex_from_luid(luid) == 0) return fail(win32::invalid_parameter);
    return guid_from_luid(luid);
}

}  // namespace platform::netcfg
