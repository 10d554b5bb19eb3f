// The controller's server list and choice: the smart choice by ping, or the user's own pick.
#include "core/preferences.h"
#include "src/server_choice.h"
#include "src/vpn_controller.h"

// When the smart choice is off, this settles at once with the current selection. Otherwise it
// pings every server that has a ping target and picks with pickOptimalServer, which also weighs
// gaming mode. A failed ping batch still picks, using empty results. Only a found pick replaces,
// saves and announces the selection. With none, the old selection stays and the task settles
// empty.
Task<std::optional<VpnServer>> VpnController::refreshSmartSelection() {
    if (!smartServer_) return Task<std::optional<VpnServer>>::settled(selectedServer_);
    Task<std::optional<VpnServer>> out;
    QStringList targets;
    for (const VpnServer& s : servers_) {
        if (!s.pingTarget.isEmpty()) targets << s.pingTarget;
    }
    pings_->pingMany(targets).then(this, [this, out](const Result<PingResults>& r) {
        const auto pick = pickOptimalServer(servers_, r ? *r : PingResults(), gamingMode_);
        if (pick) {
            selectedServer_ = pick;
            persistSelectedServer();
            notify();
        }
        out.settle(pick);
    });
    return out;
}

// The saved id follows the selection. With no selection the preference is removed, so no stale id
// is read back.
void VpnController::persistSelectedServer() {
    savedServerId_ = selectedServer_ ? std::optional<QString>(selectedServer_->id) : std::nullopt;
    if (savedServerId_) {
        prefs_->setValue(prefkeys::selectedServer, *savedServerId_);
    } else {
        prefs_->remove(prefkeys::selectedServer);
    }
}

// A manual pick turns the smart choice off and stores both settings, so the next start keeps this
// server.
void VpnController::selectServer(const VpnServer& server) {
    smartServer_ = false;
    selectedServer_ = server;
    prefs_->setValue(prefkeys::smartServer, false);
    persistSelectedServer();
    notify();
}

bool VpnController::selectServerById(const QString& id) {
    // The first server with a matching id wins.
    for (const VpnServer& s : servers_) {
        if (s.id == id) {
            selectServer(s);
            return true;
        }
    }
    return false;
}

// Picks at once with empty ping results, as a failed ping batch would. This may leave no
// selection, which then removes the saved id.
void VpnController::enableSmartServer() {
    smartServer_ = true;
    selectedServer_ = pickOptimalServer(servers_, {}, gamingMode_);
    prefs_->setValue(prefkeys::smartServer, true);
    persistSelectedServer();
    notify();
}

QVariantList VpnController::serverList() const {
    QVariantList out;
    for (const VpnServer& s : servers_) out << serverMap(s);
    return out;
}

QVariantMap VpnController::selectedServerMap() const {
    return selectedServer_ ? serverMap(*selectedServer_) : QVariantMap();
}
