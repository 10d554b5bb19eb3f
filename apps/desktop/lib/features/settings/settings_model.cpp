/*
 * Passes the settings screen's four switches straight to the VPN controller and sends page
 * navigation to the router. Getters read false and setters do nothing while there is no
 * controller.
 */
#include "features/settings/settings_model.h"

#include "core/router.h"
#include "features/common/app_objects.h"
#include "features/common/version_info.h"
#include "src/vpn_controller.h"

namespace {
// Shared by both subtitles while the tunnel is up.
const char* _reconnectHint = "Changes apply after reconnecting.";
}  // namespace

SettingsModel::SettingsModel(QObject* parent)
    : SettingsModel(appobjects::vpnController(), appobjects::router(), parent) {}

SettingsModel::SettingsModel(VpnController* vpn, Router* router, QObject* parent)
    : QObject(parent), vpn_(vpn), router_(router) {
    // The setters emit nothing themselves; switches and subtitles update in QML only through this
    // forwarded signal.
    if (vpn_) connect(vpn_, &VpnController::changed, this, &SettingsModel::changed);
}

bool SettingsModel::autoConnectOnLaunch() const {
    return vpn_ && vpn_->autoConnectOnLaunch();
}
bool SettingsModel::killSwitchEnabled() const {
    return vpn_ && vpn_->killSwitchEnabled();
}
bool SettingsModel::allowLan() const {
    return vpn_ && vpn_->allowLan();
}
bool SettingsModel::gamingMode() const {
    return vpn_ && vpn_->gamingMode();
}
void SettingsModel::setAutoConnectOnLaunch(bool v) {
    if (vpn_) vpn_->setAutoConnectOnLaunch(v);
}
void SettingsModel::setKillSwitchEnabled(bool v) {
    if (vpn_) vpn_->setKillSwitchEnabled(v);
}
void SettingsModel::setAllowLan(bool v) {
    if (vpn_) vpn_->setAllowLan(v);
}
void SettingsModel::setGamingMode(bool v) {
    if (vpn_) vpn_->setGamingModeEnabled(v);
}

bool SettingsModel::connected() const {
    // Only the connected state counts; any other tunnel state shows the normal descriptions.
    return vpn_ && vpn_->state() == TunnelState::connected;
}

QString SettingsModel::killSwitchSubtitle() const {
    return connected() ? QLatin1String(_reconnectHint)
                       : QStringLiteral("Block traffic outside the tunnel when VPN is active.");
}

QString SettingsModel::allowLanSubtitle() const {
    return connected()
               ? QLatin1String(_reconnectHint)
               : QStringLiteral("Access local devices (printer, NAS, home server) while VPN is active.");
}

QString SettingsModel::versionLine() const {
    return appVersionLine();
}

void SettingsModel::back() {
    if (!router_) return;
    // A page opened through open() is pushed, so back pops from there to this screen; with nothing
    // to pop it goes home.
    if (router_->canPop()) {
        router_->pop();
    } else {
        router_->go(QStringLiteral("/home"));
    }
}

void SettingsModel::open(const QString& path) {
    if (router_) router_->push(path);
}
