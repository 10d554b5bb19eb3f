#pragma once
// In-memory DNS settings for tests: records calls, fails any call on demand.
#include <functional>
#include <map>
#include <mutex>

#include "base/fault_plan.h"
#include "platform/dns.h"

namespace platform::dns {

enum class Call { set_name_servers, get_name_servers, clear_vanished_interfaces };

class FakeDnsSettings : public DnsSettings {
public:
    FaultPlan<Call> faults;
    // Servers by GUID text; tests change them to play another program.
    std::map<std::string, std::string> servers;
    // When set, get_name_servers reports this for every interface (a system that reorders).
    std::optional<std::optional<std::string>> reported;
    // Whether the interface of a GUID text still exists; unset: every interface does.
    std::function<bool(const std::string& guid_text)> interface_exists;
    // Every set call: GUID text and what was set.
    std::vector<std::pair<std::string, std::optional<std::string>>> sets;

    PResult<void> set_name_servers(const Guid& interface_guid,
                                   const std::optional<std::string>& list) override;
    PResult<std::optional<std::string>> get_name_servers(const Guid& interface_guid) override;
    PResult<void> clear_vanished_interfaces() override;

private:
    std::mutex mutex_;
};

}  // namespace platform::dns
