/*
 * Keeps test interfaces in a map keyed by LUID and serves the interface calls from it. Each call
 * first draws from the fault plan, so an injected fault wins even for an unknown interface. It
 * then takes the mutex and finds the interface by index. find does not lock: its callers must hold
 * the mutex.
 */
#include "platform/fake_netcfg.h"

#include <algorithm>

namespace platform::netcfg {

uint64_t FakeInterfaceConfig::add(std::string name, uint32_t ifindex, uint16_t if_type, uint32_t mtu) {
    std::lock_guard lock(mutex_);
    const uint64_t luid = luid_from_ifindex(ifindex, if_type);
    // A LUID already present is overwritten. A new interface starts down and with no addresses.
    interfaces[luid] = FakeInterface{std::move(name), mtu, false, {}};
    return luid;
}

// Interfaces are matched by index, as the Linux layer does: the type bits only describe.
FakeInterface* FakeInterfaceConfig::find(uint64_t luid) {
    for (auto& [key, iface] : interfaces) {
        // Index 0 never matches, so a LUID without an index finds nothing. A LUID with other type
        // bits still finds the interface with its index.
        if (ifindex_from_luid(key) == ifindex_from_luid(luid) && ifindex_from_luid(luid) != 0) return &iface;
    }
    return nullptr;
}

PResult<uint64_t> FakeInterfaceConfig::luid_from_index(uint32_t ifindex) {
    if (auto code = faults.next(Call::luid_from_index)) return fail(code);
    std::lock_guard lock(mutex_);
    for (const auto& [key, iface] : interfaces) {
        // Returns the stored key, type bits included, not one built from the index alone.
        if (ifindex_from_luid(key) == ifindex && ifindex != 0) return key;
    }
    return fail(win32::not_found);
}

PResult<uint64_t> FakeInterfaceConfig::luid_from_name(std::string_view name) {
    if (auto code = faults.next(Call::luid_from_name)) return fail(code);
    std::lock_guard lock(mutex_);
    for (const auto& [key, iface] : interfaces) {
        if (iface.name == name) return key;
    }
    return fail(win32::not_found);
}

PResult<std::string> FakeInterfaceConfig::name_from_luid(uint64_t luid) {
    if (auto code = faults.next(Call::name_from_luid)) return fail(code);
    std::lock_guard lock(mutex_);
    auto* iface = find(luid);
    if (!iface) return fail(win32::not_found);
    return iface->name;
}

PResult<void> FakeInterfaceConfig::set_ipv4_address(uint64_t luid, Ipv4 address) {
    if (auto code = faults.next(Call::set_ipv4_address)) return fail(code);
    std::lock_guard lock(mutex_);
    auto* iface = find(luid);
    if (!iface) return fail(win32::not_found);
    // An address already held is kept once, as the interface contract says an existing address
    // stays.
    if (std::find(iface->addresses.begin(), iface->addresses.end(), address) == iface->addresses.end()) {
        iface->addresses.push_back(address);
    }
    return lk::Ok{};
}

PResult<void> FakeInterfaceConfig::set_link_up(uint64_t luid) {
    if (auto code = faults.next(Call::set_link_up)) return fail(code);
    std::lock_guard lock(mutex_);
    auto* iface = find(luid);
    if (!iface) return fail(win32::not_found);
    iface->up = true;
    return lk::Ok{};
}

PResult<void> FakeInterfaceConfig::set_mtu(uint64_t luid, uint32_t mtu) {
    if (auto code = faults.next(Call::set_mtu)) return fail(code);
    std::lock_guard lock(mutex_);
    auto* iface = find(luid);
    if (!iface) return fail(win32::not_found);
    // Here a missing interface is reported before a zero MTU.
    if (mtu == 0) return fail(win32::invalid_parameter);
    iface->mtu = mtu;
    return lk::Ok{};
}

PResult<uint32_t> FakeInterfaceConfig::get_mtu(uint64_t luid) {
    if (auto code = faults.next(Call::get_mtu)) return fail(code);
    std::lock_guard lock(mutex_);
    auto* iface = find(luid);
    if (!iface) return fail(win32::not_found);
    // reported_mtu wins even right after set_mtu, though the stored mtu still changes.
    return reported_mtu ? *reported_mtu : iface->mtu;
}

}  // namespace platform::netcfg
