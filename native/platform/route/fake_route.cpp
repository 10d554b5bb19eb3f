/*
 * In-memory routing table for tests. Each call first asks the fault plan whether to fail. It then
 * takes the mutex, logs its argument and works on `routes`. Two rows are the same route when
 * `same_route` says so, and the metric is ignored. `add` stores rows with the service's tag.
 * `remove` deletes only tagged rows. `get` and `own_routes` report that tag as the management
 * protocol.
 */
#include "platform/fake_route.h"

#include <algorithm>

#include "base/luid.h"

namespace platform::route {
namespace {

// What the system reports for a stored row: the service's tag reads as the management protocol.
RouteRow reported(RouteRow row) {
    if (row.protocol == service_route_protocol) row.protocol = protocol_netmgmt;
    return row;
}

}  // namespace

bool same_route(const RouteRow& a, const RouteRow& b) {
    // Interfaces are compared by the index taken from each LUID, so LUIDs that give the same index
    // count as one interface; metric and protocol play no part.
    return a.destination == b.destination && a.prefix_length == b.prefix_length && a.next_hop == b.next_hop &&
           ifindex_from_luid(a.interface_luid) == ifindex_from_luid(b.interface_luid);
}

// Linear scan that returns the first match; the pointer points into `routes` and becomes invalid
// once that vector grows or loses an element.
const RouteRow* FakeRouteTable::find(const RouteRow& key) const {
    for (const auto& r : routes) {
        if (same_route(r, key)) return &r;
    }
    return nullptr;
}

PResult<BestRoute> FakeRouteTable::best_route(Ipv4) {
    // Faults are drawn before the lock and before any logging, so a call that fails this way
    // leaves no trace in `added`, `looked_up` or `removed`.
    if (auto c = faults.next(Call::best_route)) return fail(c);
    std::lock_guard lock(mutex_);
    if (!best) return fail(code::network_unreachable);
    return *best;
}

PResult<BestRoute> FakeRouteTable::way_out(Ipv4, uint64_t) {
    if (auto c = faults.next(Call::way_out)) return fail(c);
    std::lock_guard lock(mutex_);
    if (!way) return fail(code::not_found);
    return *way;
}

PResult<void> FakeRouteTable::add(const RouteRow& row) {
    if (auto c = faults.next(Call::add)) return fail(c);
    std::lock_guard lock(mutex_);
    // Logged before the duplicate check, so `added` holds every attempt, including those refused
    // with 5010.
    added.push_back(row);
    // Any row with the same key blocks the add, seeded or ours, whatever its metric or protocol.
    if (find(row)) return fail(code::already_exists);
    routes.push_back(row);
    // The stored copy always carries the service's tag, whatever protocol the caller passed.
    routes.back().protocol = service_route_protocol;
    return lk::Ok{};
}

PResult<RouteRow> FakeRouteTable::get(const RouteRow& key) {
    if (auto c = faults.next(Call::get)) return fail(c);
    std::lock_guard lock(mutex_);
    looked_up.push_back(key);
    // Seeded rows come back with their own protocol; only the service's tag is rewritten.
    if (const auto* r = find(key)) return reported(*r);
    return fail(code::not_found);
}

PResult<void> FakeRouteTable::remove(const RouteRow& key) {
    if (auto c = faults.next(Call::remove)) return fail(c);
    std::lock_guard lock(mutex_);
    removed.push_back(key);
    auto it = std::find_if(routes.begin(), routes.end(), [&](const RouteRow& r) {
        // A seeded row with the same key but no tag stays, and the call answers not found; only
        // the first tagged match is erased.
        return same_route(r, key) && r.protocol == service_route_protocol;
    });
    if (it == routes.end()) return fail(code::not_found);
    routes.erase(it);
    return lk::Ok{};
}

PResult<std::vector<RouteRow>> FakeRouteTable::own_routes() {
    if (auto c = faults.next(Call::own_routes)) return fail(c);
    std::lock_guard lock(mutex_);
    std::vector<RouteRow> out;
    for (const auto& r : routes) {
        if (r.protocol == service_route_protocol) out.push_back(reported(r));
    }
    return out;
}

}  // namespace platform::route
