/*
 * Backs the server screen. It keeps the chip, the search text, this machine's favourites and the
 * one expanded country, and each change to these or to the controller runs rebuild, which filters
 * and groups the controller's servers into one map per group for QML. groupsChanged goes out only
 * when those maps differ; changed goes out after every change. Controller, preferences and router
 * may each be null, and every method checks before use.
 */
#include "features/servers/server_model.h"

#include <algorithm>

#include "core/preferences.h"
#include "core/router.h"
#include "features/common/app_objects.h"
#include "features/servers/country_flag.h"
#include "features/servers/favourites.h"
#include "src/vpn_controller.h"

namespace {

struct FilterName {
    ServerFilter filter;
    const char* name;
};
constexpr FilterName _filterNames[] = {
    {ServerFilter::all, "all"},
    {ServerFilter::favourites, "favourites"},
    {ServerFilter::gaming, "gaming"},
};

}  // namespace

ServerModel::ServerModel(QObject* parent)
    : ServerModel(appobjects::vpnController(), appobjects::preferences(), appobjects::router(), parent) {}

ServerModel::ServerModel(VpnController* vpn, Preferences* prefs, Router* router, QObject* parent)
    : QObject(parent), vpn_(vpn), prefs_(prefs), router_(router) {
    // Favourites are read from preferences only here; after that, toggleFavorite updates the
    // model's copy and writes it back.
    if (prefs_) favourites_ = favourites::load(*prefs_);
    if (vpn_) {
        // Every controller change rebuilds, but groups only signal when their maps differ; changed
        // always goes out.
        connect(vpn_, &VpnController::changed, this, [this] {
            rebuild();
            emit changed();
        });
    }
    rebuild();
}

QString ServerModel::filterName() const {
    for (const FilterName& f : _filterNames) {
        if (f.filter == filter_) return QLatin1String(f.name);
    }
    return QString();
}

void ServerModel::setFilter(ServerFilter f) {
    if (f == filter_) return;
    filter_ = f;
    rebuild();
    emit changed();
}

void ServerModel::setFilterName(const QString& name) {
    for (const FilterName& f : _filterNames) {
        // Names match exactly, so "Gaming" only logs a warning and keeps the current chip.
        if (name == QLatin1String(f.name)) return setFilter(f.filter);
    }
    qWarning("servers: no filter named %s", qPrintable(name));
}

void ServerModel::setQuery(const QString& q) {
    if (q == query_) return;
    query_ = q;
    rebuild();
    emit changed();
}

bool ServerModel::hasServers() const {
    return vpn_ && !vpn_->servers().isEmpty();
}

bool ServerModel::loadFailed() const {
    // A failed load over an earlier list still counts as having servers, so it is not shown as
    // failed.
    return vpn_ && vpn_->serversFailed() && !hasServers();
}

bool ServerModel::smartServer() const {
    return vpn_ && vpn_->smartServer();
}

QString ServerModel::emptyText() const {
    // With no servers at all the text stays empty, so the no-match text appears only when a list
    // exists but nothing passes.
    return hasServers() && groups_.isEmpty() ? noMatchText(filter_) : QString();
}

std::optional<QString> ServerModel::markedId() const {
    if (!vpn_ || vpn_->smartServer() || !vpn_->selected()) return std::nullopt;
    return vpn_->selected()->id;
}

QList<ServerGroup> ServerModel::builtGroups() const {
    if (!vpn_) return {};
    return groupServers(filterServers(vpn_->servers(), filter_, favourites_, query_));
}

bool ServerModel::isOpen(const ServerGroup& group) const {
    // A group holding the marked server is open even while another is expanded; tapping it then
    // stores its code, so it stays open.
    if (expanded_ && *expanded_ == group.code) return true;
    const auto marked = markedId();
    if (!marked) return false;
    // Also when another server of the marked one's city stands for that city in the rows.
    return std::any_of(group.members.begin(), group.members.end(),
                       [&marked](const VpnServer& s) { return s.id == *marked; });
}

QVariantMap ServerModel::groupMap(const ServerGroup& group) const {
    const auto marked = markedId();
    QVariantList cities;
    for (const VpnServer& s : group.cities) {
        cities.append(QVariantMap{
            {QStringLiteral("id"), s.id},
            {QStringLiteral("cityName"), s.cityName()},
            {QStringLiteral("selected"), marked && *marked == s.id},
            {QStringLiteral("optimized"), s.isOptimized()},
            {QStringLiteral("favourite"), favourites_.contains(s.id)},
        });
    }
    const FlagMark mark = flagMark(group.code);
    // A two-letter code with no flag image falls back to the badge; exactly one of flag and badge
    // is non-empty.
    const bool flag = mark.isFlag && hasCountryFlag(mark.code);
    return {
        {QStringLiteral("code"), group.code},
        {QStringLiteral("countryName"), group.countryName},
        {QStringLiteral("subtitle"), groupSubtitle(group)},
        {QStringLiteral("open"), isOpen(group)},
        {QStringLiteral("flag"), flag ? mark.code : QString()},
        {QStringLiteral("badge"), flag ? QString() : mark.code},
        {QStringLiteral("cities"), cities},
    };
}

void ServerModel::rebuild() {
    QVariantList next;
    for (const ServerGroup& g : builtGroups()) next.append(groupMap(g));
    if (next == groups_) return;
    groups_ = next;
    emit groupsChanged();
}

void ServerModel::toggleGroup(const QString& code) {
    // Only one code is held, so opening a group closes the one that was open before.
    if (expanded_ && *expanded_ == code) {
        expanded_.reset();
    } else {
        expanded_ = code;
    }
    rebuild();
    emit changed();
}

void ServerModel::toggleFavorite(const QString& id) {
    if (!prefs_) return;
    favourites_ = favourites::toggle(*prefs_, favourites_, id);
    rebuild();
    emit changed();
}

void ServerModel::goHome() {
    if (router_) router_->go(QStringLiteral("/home"));
}

void ServerModel::chooseSmart() {
    if (vpn_) vpn_->enableSmartServer();
    goHome();
}

bool ServerModel::chooseServer(const QString& id) {
    if (!vpn_ || !vpn_->selectServerById(id)) return false;
    goHome();
    return true;
}

void ServerModel::refresh() {
    // A call made while a load runs is ignored, so loads never overlap from here.
    if (!vpn_ || refreshing_) return;
    refreshing_ = true;
    emit changed();
    // The result is not inspected: success and failure alike clear the flag and emit
    // refreshFinished.
    vpn_->loadServers().then(this, [this](const Result<void>&) {
        refreshing_ = false;
        emit changed();
        emit refreshFinished();
    });
}
