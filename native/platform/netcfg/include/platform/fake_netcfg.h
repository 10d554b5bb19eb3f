#pragma once
// In-memory interfaces for tests: every call is recorded and any call can be made to fail.
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "base/fault_plan.h"
#include "platform/netcfg.h"

namespace platform::netcfg {

enum class Call {
    luid_from_index,
    luid_from_name,
    name_from_luid,
    set_ipv4_address,
    set_link_up,
    set_mtu,
    get_mtu
};

struct FakeInterface {
    std::string name;
    uint32_t mtu = 1500;
    bool up = false;
    std::vector<Ipv4> addresses;
};

class FakeInterfaceConfig : public InterfaceConfig {
public:
    FaultPlan<Call> faults;
    // Interfaces by LUID; tests add and change them freely (say, to move an MTU behind our back).
    std::map<uint64_t, FakeInterface> interfaces;
    // When set, get_mtu reports this instead of what was set (a system that keeps its own value).
    std::optional<uint32_t> reported_mtu;

    // Adds an interface and gives its LUID.
    uint64_t add(std::string name, uint32_t ifindex, uint16_t if_type = if_type_ethernet,
                 uint32_t mtu = 1500);

    PResult<uint64_t> luid_from_index(uint32_t ifindex) override;
    PResult<uint64_t> luid_from_name(std::string_view name) override;
    PResult<std::string> name_from_luid(uint64_t luid) override;
    PResult<void> set_ipv4_address(uint64_t luid, Ipv4 address) override;
    PResult<void> set_link_up(uint64_t luid) override;
    PResult<void> set_mtu(uint64_t luid, uint32_t mtu) override;
    PResult<uint32_t> get_mtu(uint64_t luid) override;

private:
    FakeInterface* find(uint64_t luid);
    std::mutex mutex_;
};

}  // namespace platform::netcfg
