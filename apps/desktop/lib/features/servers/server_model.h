#pragma once

#include <QtQml/qqmlregistration.h>

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <optional>

#include "features/servers/server_list.h"

class Preferences;
class Router;
class VpnController;

// The server screen's model: the controller's servers filtered, searched and grouped by country,
// the favourites of this machine, and the two ways to choose (smart selection or one city), each
// of which returns to the home tab. It lives as long as the screen's page.
class ServerModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    // "all", "favourites" or "gaming".
    Q_PROPERTY(QString filter READ filterName WRITE setFilterName NOTIFY changed)
    Q_PROPERTY(QString query READ query WRITE setQuery NOTIFY changed)
    Q_PROPERTY(bool hasServers READ hasServers NOTIFY changed)
    // No list because loading it failed (not because the backend listed none).
    Q_PROPERTY(bool loadFailed READ loadFailed NOTIFY changed)
    Q_PROPERTY(bool smartServer READ smartServer NOTIFY changed)
    Q_PROPERTY(bool refreshing READ refreshing NOTIFY changed)
    Q_PROPERTY(QStringList favouriteIds READ favouriteIds NOTIFY changed)
    // Empty while some server passes the filter and the search.
    Q_PROPERTY(QString emptyText READ emptyText NOTIFY changed)
    // One map per country group; see groupMap() for its members. Changes only when what it shows
    // changes, so the screen keeps its rows across the controller's counter updates.
    Q_PROPERTY(QVariantList groups READ groups NOTIFY groupsChanged)
public:
    explicit ServerModel(QObject* parent = nullptr);
    ServerModel(VpnController* vpn, Preferences* prefs, Router* router, QObject* parent = nullptr);

    ServerFilter filter() const { return filter_; }
    QString filterName() const;
    void setFilter(ServerFilter f);
    void setFilterName(const QString& name);
    QString query() const { return query_; }
    void setQuery(const QString& q);
    bool hasServers() const;
    bool loadFailed() const;
    bool smartServer() const;
    bool refreshing() const { return refreshing_; }
    QStringList favouriteIds() const { return favourites_; }
    QString emptyText() const;
    QVariantList groups() const { return groups_; }
    std::optional<QString> expandedCountry() const { return expanded_; }

    // The groups as built now, with which of them are open.
    QList<ServerGroup> builtGroups() const;
    bool isOpen(const ServerGroup& group) const;
    // The id of the server marked as chosen: none while smart selection is on.
    std::optional<QString> markedId() const;

    Q_INVOKABLE void toggleGroup(const QString& code);
    Q_INVOKABLE void toggleFavorite(const QString& id);
    Q_INVOKABLE void chooseSmart();
    // Chooses the listed server with this id; false when the list has none.
    Q_INVOKABLE bool chooseServer(const QString& id);
    // Reloads the controller's list; a failure leaves the list as it was and shows nothing.
    Q_INVOKABLE void refresh();

signals:
    void changed();
    void groupsChanged();
    // A refresh ended, well or not (tests wait for it).
    void refreshFinished();

private:
    void rebuild();
    QVariantMap groupMap(const ServerGroup& group) const;
    void goHome();

    QPointer<VpnController> vpn_;
    Preferences* prefs_;
    Router* router_;
    ServerFilter filter_ = ServerFilter::all;
    QString query_;
    QStringList favourites_;
    std::optional<QString> expanded_;
    bool refreshing_ = false;
    QVariantList groups_;
};
