/*
 * Keeps name servers in memory by GUID text and records every set call. The fault plan can fail
 * any call before it touches state. The reported and interface_exists fields let tests act as a
 * system that reorders servers or loses interfaces.
 */
#include "platform/fake_dns.h"

namespace platform::dns {

PResult<void> FakeDnsSettings::set_name_servers(const Guid& g, const std::optional<std::string>& list) {
    // A planned fault returns before the lock, so a failed set is not added to sets.
    if (auto c = faults.next(Call::set_name_servers)) return fail(c);
    std::lock_guard lock(mutex_);
    sets.emplace_back(guid_text(g), list);
    if (list) {
        servers[guid_text(g)] = *list;
    } else {
        servers.erase(guid_text(g));
    }
    return lk::Ok{};
}

PResult<std::optional<std::string>> FakeDnsSettings::get_name_servers(const Guid& g) {
    if (auto c = faults.next(Call::get_name_servers)) return fail(c);
    std::lock_guard lock(mutex_);
    // An injected report wins for every GUID, even one that was never set.
    if (reported) return *reported;
    auto it = servers.find(guid_text(g));
    if (it == servers.end()) return std::optional<std::string>{};
    return std::optional<std::string>{it->second};
}

PResult<void> FakeDnsSettings::clear_vanished_interfaces() {
    if (auto c = faults.next(Call::clear_vanished_interfaces)) return fail(c);
    std::lock_guard lock(mutex_);
    if (!interface_exists) return lk::Ok{};
    std::erase_if(servers, [&](const auto& entry) { return !interface_exists(entry.first); });
    return lk::Ok{};
}

}  // namespace platform::dns
