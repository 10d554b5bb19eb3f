#pragma once
// An in-memory routing table for tests: records every call, fails any call on demand.
#include <mutex>
#include <optional>
#include <vector>

#include "base/fault_plan.h"
#include "platform/route.h"

namespace platform::route {

enum class Call { best_route, way_out, add, get, remove, own_routes };

class FakeRouteTable : public RouteTable {
public:
    FaultPlan<Call> faults;
    // The table as the system holds it: rows that `add` stored carry the service's tag in
    // `protocol`; tests seed others ("a route that already exists") or change it behind our back.
    std::vector<RouteRow> routes;
    // What best_route answers; unset: network unreachable (1231).
    std::optional<BestRoute> best;
    // What way_out answers; unset: not found (1168). Tests move it as a network change would.
    std::optional<BestRoute> way;
    // Rows handed to add/get/remove, in order.
    std::vector<RouteRow> added, looked_up, removed;

    PResult<BestRoute> best_route(Ipv4 destination) override;
    PResult<BestRoute> way_out(Ipv4 destination, uint64_t avoided_luid) override;
    PResult<void> add(const RouteRow& row) override;
    PResult<RouteRow> get(const RouteRow& key) override;
    PResult<void> remove(const RouteRow& key) override;
    PResult<std::vector<RouteRow>> own_routes() override;

    // The stored route with this prefix text's key, if any (for assertions).
    const RouteRow* find(const RouteRow& key) const;

private:
    std::mutex mutex_;
};

// Same prefix, same interface index, same next hop: the key of a route.
bool same_route(const RouteRow& a, const RouteRow& b);

}  // namespace platform::route
