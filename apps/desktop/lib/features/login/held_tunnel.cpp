/*
 * Backs the sign-in side's notice that a tunnel is still held after sign-out, together with its
 * disconnect button. While signed out, it asks the controller to check for a held tunnel at
 * construction and after each auth change. It also relays the controller's changes so that the
 * screen reads the texts again.
 */
#include "features/login/held_tunnel.h"

#include "features/common/app_objects.h"
#include "shared/backend/backend_client.h"
#include "src/vpn_controller.h"

HeldTunnel::HeldTunnel(QObject* parent) : HeldTunnel(appobjects::vpnController(), appobjects::backend(), parent) {}

HeldTunnel::HeldTunnel(VpnController* vpn, BackendClient* backend, QObject* parent)
    : QObject(parent), vpn_(vpn), backend_(backend) {
    if (vpn_) connect(vpn_, &VpnController::changed, this, &HeldTunnel::changed);
    if (backend_) {
        // The change is emitted first, so the notice hides on sign-in before look() decides
        // whether to check.
        connect(backend_, &BackendClient::authStateChanged, this, [this] {
            emit changed();
            look();
        });
    }
    // Without a backend the app counts as signed out, so a check runs here as well.
    look();
}

void HeldTunnel::look() {
    if (vpn_ && signedOut()) vpn_->checkHeldTunnel();
}

bool HeldTunnel::signedOut() const {
    return !backend_ || !backend_->signedIn();
}

bool HeldTunnel::disconnecting() const {
    return vpn_ && vpn_->state() == TunnelState::disconnecting;
}

// A disconnect in progress keeps the notice up even when the controller no longer reports holding
// the tunnel, so the button can show its busy text.
bool HeldTunnel::shown() const {
    return vpn_ && signedOut() && (vpn_->holdsTunnel() || disconnecting());
}

QString HeldTunnel::headline() const {
    return QStringLiteral("The VPN is still on.");
}

QString HeldTunnel::detail() const {
    if (vpn_ && vpn_->tunnelKillSwitch())
        return QStringLiteral("With the kill switch, the internet is blocked outside it until you disconnect.");
    return QStringLiteral("Your traffic still goes through it until you disconnect.");
}

QString HeldTunnel::errorText() const {
    return vpn_ && shown() ? vpn_->errorMessage() : QString();
}

QString HeldTunnel::buttonText() const {
    return disconnecting() ? QStringLiteral("Disconnecting...") : QStringLiteral("Disconnect");
}

bool HeldTunnel::buttonEnabled() const {
    return shown() && !disconnecting();
}

// buttonEnabled requires shown(), which needs vpn_, so this call never runs without a controller;
// a second press while disconnecting does nothing.
void HeldTunnel::disconnect() {
    if (buttonEnabled()) vpn_->disconnect();
}
