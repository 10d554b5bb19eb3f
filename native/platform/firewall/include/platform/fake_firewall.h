#pragma once
// An in-memory filtering engine for tests: transactions, keys and weights as the real one, every
// call recorded, any call failing on demand.
#include <map>
#include <mutex>

#include "base/fault_plan.h"
#include "platform/firewall.h"

namespace platform::firewall {

enum class Call {
    open_engine,
    app_id_from_file_name,
    transaction_begin,
    transaction_commit,
    transaction_abort,
    add_provider,
    add_sublayer,
    add_filter,
    delete_filter,
    delete_sublayer,
    delete_provider,
    get_provider,
    get_filter,
    read_set,
};

// What is installed (shared by every engine of one fake platform).
struct FakeFirewallState {
    std::vector<Provider> providers;
    std::vector<Sublayer> sublayers;
    std::vector<Filter> filters;  // in weight order, highest first
};

class FakeFilterPlatform : public FilterPlatform {
public:
    FaultPlan<Call> faults;
    FakeFirewallState state;
    // Program paths that app_id_from_file_name knows (others: file not found).
    std::vector<std::string> programs;
    int open_engines = 0;  // engines not yet closed

    PResult<std::unique_ptr<Engine>> open_engine() override;
    PResult<std::string> app_id_from_file_name(const std::string& path) override;

    const Filter* filter(const Guid& key) const;
    std::mutex mutex;
};

}  // namespace platform::firewall
