#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <optional>

#include "src/vpn_server.h"

// The three filter chips of the server screen.
enum class ServerFilter { all, favourites, gaming };

// One country group of the server screen: its region code (upper case) and its cities, one server
// per city, sorted by city name.
struct ServerGroup {
    QString code;
    QString countryName;
    QList<VpnServer> members;  // every server of the group, in the list's order
    QList<VpnServer> cities;
};

// How a group's code is drawn: a flag for a two-letter code, else a small badge with this text.
struct FlagMark {
    bool isFlag = false;
    QString code;  // trimmed, upper case: the flag's country, or the badge's text ("?" when empty)
};

// A text as the search compares it: case folded, accents and other combining marks dropped.
QString searchKey(const QString& text);
// The servers that pass the filter and the search (both in the list's order); the search finds
// part of a country or city name, whatever the case and accents on either side.
QList<VpnServer> filterServers(const QList<VpnServer>& servers, ServerFilter filter,
                               const QStringList& favouriteIds, const QString& query);
// The first server of each city (by lower-cased city name), in the order of first appearance.
QList<VpnServer> dedupeCities(const QList<VpnServer>& servers);
// Groups by upper-cased region code, sorted by the country name of each group's first server;
// within a group the cities are deduplicated and sorted by city name.
QList<ServerGroup> groupServers(const QList<VpnServer>& servers);
// "Berlin" for a group of one city, else "2 cities".
QString groupSubtitle(const ServerGroup& group);
FlagMark flagMark(const QString& regionCode);
// The text shown when no server passes the filter and the search.
QString noMatchText(ServerFilter filter);
