/*
 * Ranks servers for the automatic choice, and turns one server into the key-value map the screens
 * read.
 */
#include "src/server_choice.h"

#include <algorithm>

std::optional<VpnServer> pickOptimalServer(const QList<VpnServer>& servers, const PingResults& pings,
                                           bool gamingMode) {
    // Returns nullopt for an empty list. Otherwise a copy is stably sorted, so full ties keep
    // their input order.
    if (servers.isEmpty()) return std::nullopt;
    QList<VpnServer> sorted = servers;
    // A server whose ping target has no entry ranks as kNoPingKey, the same as a failed ping.
    const auto key = [&pings](const VpnServer& s) {
        const auto it = pings.find(s.pingTarget);
        return it == pings.end() ? kNoPingKey : it->sortKey();
    };
    std::stable_sort(sorted.begin(), sorted.end(), [&](const VpnServer& a, const VpnServer& b) {
        // In gaming mode the optimised flag outranks ping, so an optimised server at 90 ms beats a
        // plain one at 10 ms.
        if (gamingMode && a.isOptimized() != b.isOptimized()) return a.isOptimized();
        if (key(a) != key(b)) return key(a) < key(b);
        if (a.loadPercent() != b.loadPercent()) return a.loadPercent() < b.loadPercent();
        return a.regionCode < b.regionCode;
    });
    return sorted.first();
}

QVariantMap serverMap(const VpnServer& s) {
    return {{QStringLiteral("id"), s.id},
            {QStringLiteral("name"), s.name},
            {QStringLiteral("regionCode"), s.regionCode},
            {QStringLiteral("countryName"), s.countryName()},
            {QStringLiteral("cityName"), s.cityName()},
            {QStringLiteral("pingTarget"), s.pingTarget},
            {QStringLiteral("loadPercent"), s.loadPercent()},
            {QStringLiteral("isGaming"), s.isGaming()},
            {QStringLiteral("isStreaming"), s.isStreaming()},
            {QStringLiteral("tags"), s.tags}};
}
