/*
 * Turns the controller's flat server list into what the server screen draws. filterServers keeps
 * the servers that pass the chip and a search that ignores case and accents. groupServers buckets
 * them by region code, orders the groups by country name and cuts each group down to one server
 * per city, sorted by name. The other functions work only on their arguments and give a group's
 * subtitle, its flag or badge, and the empty-list text.
 */
#include "features/servers/server_list.h"

#include <QHash>
#include <QSet>
#include <algorithm>
#include <utility>

QString searchKey(const QString& text) {
    // Decomposed, "São" is "Sa", a combining tilde and "o"; the marks go.
    const QString decomposed = text.normalized(QString::NormalizationForm_KD);
    QString out;
    out.reserve(decomposed.size());
    for (const QChar c : decomposed) {
        const QChar::Category category = c.category();
        if (category == QChar::Mark_NonSpacing || category == QChar::Mark_SpacingCombining ||
            category == QChar::Mark_Enclosing)
            continue;
        out.append(c);
    }
    // Folding after the marks are gone makes "SÃO", "são" and "Sao" all give "sao".
    return out.toCaseFolded();
}

QList<VpnServer> filterServers(const QList<VpnServer>& servers, ServerFilter filter,
                               const QStringList& favouriteIds, const QString& query) {
    // An empty query, or one made only of marks, gives an empty needle, and then only the chip
    // decides.
    const QString needle = searchKey(query);
    QList<VpnServer> out;
    for (const VpnServer& s : servers) {
        if (filter == ServerFilter::favourites && !favouriteIds.contains(s.id)) continue;
        if (filter == ServerFilter::gaming && !s.isOptimized()) continue;
        // A server stays when either name holds the needle anywhere, so "sao" finds "São Paulo".
        if (!needle.isEmpty() && !searchKey(s.countryName()).contains(needle) &&
            !searchKey(s.cityName()).contains(needle))
            continue;
        out.append(s);
    }
    return out;
}

QList<VpnServer> dedupeCities(const QList<VpnServer>& servers) {
    QSet<QString> seen;
    QList<VpnServer> out;
    for (const VpnServer& s : servers) {
        // The key is only lower-cased, not passed through searchKey: "Berlin" and "BERLIN" are one
        // city, but "Sao" and "São" are two.
        const QString key = s.cityName().toLower();
        if (seen.contains(key)) continue;
        seen.insert(key);
        out.append(s);
    }
    return out;
}

QList<ServerGroup> groupServers(const QList<VpnServer>& servers) {
    QList<ServerGroup> groups;
    // Maps a region code to its group's position, so each server finds its group with one lookup;
    // positions hold because groups only grows until the sort below.
    QHash<QString, qsizetype> index;
    for (const VpnServer& s : servers) {
        const QString code = s.regionCode.toUpper();
        auto it = index.find(code);
        if (it == index.end()) {
            it = index.insert(code, groups.size());
            groups.append(ServerGroup{code, s.countryName(), {}, {}});
        }
        groups[*it].members.append(s);
    }
    // QString's ordering compares the character codes; stable sorts keep equal names in list order.
    std::stable_sort(groups.begin(), groups.end(), [](const ServerGroup& a, const ServerGroup& b) {
        return a.countryName < b.countryName;
    });
    for (ServerGroup& g : groups) {
        // City names are worked out once per server, not once per comparison.
        QList<std::pair<QString, VpnServer>> named;
        for (const VpnServer& s : dedupeCities(g.members)) named.append({s.cityName(), s});
        std::stable_sort(named.begin(), named.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        g.cities.clear();
        for (const auto& [name, s] : named) g.cities.append(s);
        // The header names the country of the first city shown.
        if (!g.cities.isEmpty()) g.countryName = g.cities.first().countryName();
    }
    return groups;
}

QString groupSubtitle(const ServerGroup& group) {
    // Zero cities gives "0 cities", three give "3 cities".
    if (group.cities.size() == 1) return group.cities.first().cityName();
    return QString::number(group.cities.size()) + QStringLiteral(" cities");
}

FlagMark flagMark(const QString& regionCode) {
    const QString code = regionCode.trimmed().toUpper();
    // Only ASCII A to Z counts: " de " gives a flag with "DE", "u1" the badge "U1", and blanks the
    // badge "?".
    const bool letters = code.size() == 2 && std::all_of(code.begin(), code.end(), [](QChar c) {
                             return c >= QLatin1Char('A') && c <= QLatin1Char('Z');
                         });
    if (letters) return {true, code};
    return {false, code.isEmpty() ? QStringLiteral("?") : code};
}

QString noMatchText(ServerFilter filter) {
    switch (filter) {
        case ServerFilter::favourites:
            return QStringLiteral("No favourite servers.");
        case ServerFilter::gaming:
            return QStringLiteral("No gaming or streaming servers.");
        case ServerFilter::all:
            break;
    }
    return QStringLiteral("No servers match this filter.");
}
