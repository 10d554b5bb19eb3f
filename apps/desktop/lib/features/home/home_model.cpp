#include "features/home/home_model.h"

#include <algorithm>
#include <iterator>

#include "core/router.h"
#include "features/common/app_objects.h"
#include "features/maintenance/app_gate.h"
#include "features/usage/format_bytes.h"
#include "shared/backend/backend_client.h"
#include "shared/device_provider.h"
#include "src/vpn_controller.h"
#include "src/vpn_messages.h"

QString tunnelStateLabel(TunnelState state) {
    switch (state) {
        case TunnelState::disconnected:
            return QStringLiteral("Disconnected");
        case TunnelState::connecting:
            return QStringLiteral("Connecting...");
        case TunnelState::connected:
            return QStringLiteral("Connected");
        case TunnelState::disconnecting:
            return QStringLiteral("Disconnecting...");
        case TunnelState::error:
            return QStringLiteral("Error");
    }
    return QString();
}

QColor tunnelStateColor(TunnelState state) {
    switch (state) {
        case TunnelState::connected:
            return QColor::fromRgba(0xFF38C96B);
        case TunnelState::connecting:
        case TunnelState::disconnecting:
            return QColor::fromRgba(0xFFFFB020);
        case TunnelState::error:
            return QColor::fromRgba(0xFFE11D2A);
        case TunnelState::disconnected:
            break;
    }
    return QColor::fromRgba(0xFF9E9E9E);
}

HomeModel::HomeModel(QObject* parent)
    : HomeModel(appobjects::vpnController(), appobjects::deviceInit(), nullptr, appobjects::backend(),
                appobjects::router(), parent) {}

namespace {

// While the service does not answer it is asked again at this pace, so that Connect comes back
// within a few seconds of its start.
constexpr int kServiceRecheckMs = 2000;
// The backend (device registration, server list) is tried again after growing waits.
constexpr int kBackendRetryMs[] = {2000, 4000, 8000, 16000, 30000};

}  // namespace

HomeModel::HomeModel(VpnController* vpn, DeviceInitNotifier* device, AppGate* gate, BackendClient* backend,
                     Router* router, QObject* parent)
    : QObject(parent), vpn_(vpn), device_(device), gate_(gate), router_(router) {
    recheck_.setSingleShot(true);
    connect(&recheck_, &QTimer::timeout, this, &HomeModel::recover);
    if (vpn_) connect(vpn_, &VpnController::changed, this, &HomeModel::changed);
    if (gate_) connect(gate_, &AppGate::changed, this, &HomeModel::changed);
    if (device_) {
        connect(device_, &DeviceInitNotifier::stateChanged, this, [this] {
            emit changed();
            // A registration that finishes later still lets auto-connect fire (the controller
            // fires it at most once per run); not while the maintenance notice stands in.
            if (!maintenance() && device_->kind() == DeviceInitNotifier::Kind::ready && !running_)
                maybeAutoConnect();
            // After the sequence, a registration that failed (or a step still missing) is tried again.
            if (started_ && !running_ && device_->kind() != DeviceInitNotifier::Kind::loading && incomplete())
                scheduleRecovery();
        });
    }
    if (backend) {
        // A new sign-in is a new start of the signed-in app: the sequence runs again.
        connect(backend, &BackendClient::authStateChanged, this, [this](BackendClient::AuthEvent e) {
            if (e == BackendClient::AuthEvent::signedOut) recheck_.stop();
            if (e != BackendClient::AuthEvent::signedIn) return;
            started_ = false;
            updateCheckStarted_ = false;
            backoffStep_ = 0;
        });
    }
}

void HomeModel::setGate(AppGate* gate) {
    if (gate == gate_) return;
    if (gate_) disconnect(gate_, nullptr, this, nullptr);
    gate_ = gate;
    if (gate_) connect(gate_, &AppGate::changed, this, &HomeModel::changed);
    emit changed();
}

void HomeModel::setUpdateCheck(UpdateCheck* check) {
    if (check == updateCheck_) return;
    if (updateCheck_) disconnect(updateCheck_, nullptr, this, nullptr);
    updateCheck_ = check;
    // The listener: an offer that arrives while the screen itself shows (not the maintenance
    // notice) opens the dialog, at most one at a time.
    if (updateCheck_) {
        connect(updateCheck_, &UpdateCheck::statusChanged, this, [this] {
            if (!maintenance()) offerUpdate();
        });
    }
    emit changed();
}

bool HomeModel::maintenance() const {
    return gate_ && gate_->maintenance();
}

TunnelState HomeModel::state() const {
    return vpn_ ? vpn_->state() : TunnelState::disconnected;
}

QString HomeModel::stateLabel() const {
    return tunnelStateLabel(state());
}

QColor HomeModel::stateColor() const {
    return tunnelStateColor(state());
}

QString HomeModel::selectedName() const {
    return vpn_ && vpn_->selected() ? vpn_->selected()->name : QString();
}

bool HomeModel::smartServer() const {
    return vpn_ && vpn_->smartServer();
}

const VpnServer* HomeModel::tunnelServer() const {
    return vpn_ && vpn_->holdsTunnel() && vpn_->tunnelServer() ? &*vpn_->tunnelServer() : nullptr;
}

QString HomeModel::serverLine() const {
    // While a tunnel is held the line names where it goes, whatever was picked since.
    if (const VpnServer* inUse = tunnelServer()) return inUse->name;
    if (smartServer() && state() != TunnelState::connected)
        return QStringLiteral("Best server selected on connect");
    const QString name = selectedName();
    return name.isEmpty() ? QStringLiteral("Select server") : name;
}

QString HomeModel::nextConnectLine() const {
    const VpnServer* inUse = tunnelServer();
    if (!inUse) return QString();
    if (smartServer()) return vpn_->tunnelSmart() ? QString() : QStringLiteral("Next connect: Velomax");
    const std::optional<VpnServer>& next = vpn_->selected();
    if (!next || next->id == inUse->id) return QString();
    return QStringLiteral("Next connect: ") + next->cityName();
}

QString HomeModel::errorText() const {
    return vpn_ ? vpn_->errorMessage() : QString();
}

QString HomeModel::deviceLine() const {
    if (!device_) return QString();
    switch (device_->kind()) {
        case DeviceInitNotifier::Kind::loading:
            return QStringLiteral("Setting up device...");
        case DeviceInitNotifier::Kind::error:
            return QStringLiteral("Failed to set up device: ") + device_->friendlyMessage();
        default:
            return QString();
    }
}

bool HomeModel::deviceLineIsError() const {
    return device_ && device_->kind() == DeviceInitNotifier::Kind::error;
}

QString HomeModel::serverButtonText() const {
    if (!smartServer()) {
        if (const VpnServer* inUse = tunnelServer()) return inUse->name;
        const QString name = selectedName();
        return name.isEmpty() ? QStringLiteral("Select server") : name;
    }
    if (state() != TunnelState::connected) return QStringLiteral("Velomax");
    const VpnServer* inUse = tunnelServer();
    return QStringLiteral("Velomax · ") + (inUse ? inUse->name : selectedName());
}

bool HomeModel::stops() const {
    return vpn_ && vpn_->holdsTunnel();
}

QString HomeModel::mainButtonText() const {
    // A lost tunnel is still the service's, with its kill switch: the button undoes it.
    if (stops()) return QStringLiteral("Disconnect");
    switch (state()) {
        case TunnelState::connecting:
            return QStringLiteral("Connecting...");
        case TunnelState::disconnecting:
            return QStringLiteral("Disconnecting...");
        case TunnelState::connected:
            return QStringLiteral("Disconnect");
        default:
            return QStringLiteral("Connect");
    }
}

bool HomeModel::mainButtonStops() const {
    return stops();
}

QString HomeModel::readyDeviceId() const {
    return device_ && device_->kind() == DeviceInitNotifier::Kind::ready ? device_->deviceId() : QString();
}

bool HomeModel::mainButtonEnabled() const {
    const TunnelState s = state();
    if (s == TunnelState::connecting || s == TunnelState::disconnecting) return false;
    // Disconnect needs no registered device.
    return stops() || !readyDeviceId().isEmpty();
}

QString HomeModel::mainButtonReason() const {
    const TunnelState s = state();
    // Busy: the button's own text says what runs; a device line says what the device lacks.
    if (mainButtonEnabled() || s == TunnelState::connecting || s == TunnelState::disconnecting)
        return QString();
    if (!deviceLine().isEmpty()) return QString();
    if (!keyFailure_.isEmpty()) return keyFailure_;
    return QStringLiteral("Preparing this device...");
}

void HomeModel::keyRead(const Result<QString>& key) {
    const QString failure = key ? QString() : vpnUserMessage(key.error());
    if (key) publicKey_ = *key;
    if (failure == keyFailure_) return;
    keyFailure_ = failure;
    emit changed();
}

QString HomeModel::download() const {
    return formatBytes(vpn_ ? vpn_->rxBytes() : 0);
}

QString HomeModel::upload() const {
    return formatBytes(vpn_ ? vpn_->txBytes() : 0);
}

void HomeModel::shown() {
    if (started_ || !vpn_) return;
    started_ = true;
    running_ = true;
    // A failed initialise does not stop the sequence: the screen shows what the controller holds,
    // and what failed is tried again once the sequence has ended.
    vpn_->initialize().then(this, [this](const Result<void>& r) {
        initialized_ = r.has_value();
        registerDevice();
    });
}

void HomeModel::registerDevice() {
    if (!vpn_ || !device_ || device_->kind() != DeviceInitNotifier::Kind::idle) return afterRegistration();
    vpn_->publicKey().then(this, [this](const Result<QString>& key) {
        keyRead(key);
        if (!key || !device_) return afterRegistration();
        device_->init(*key);
        if (device_->kind() != DeviceInitNotifier::Kind::loading) return afterRegistration();
        // The registration reports its end through its state; the sequence goes on then.
        auto wait = std::make_shared<QMetaObject::Connection>();
        *wait = connect(device_, &DeviceInitNotifier::stateChanged, this, [this, wait] {
            if (device_ && device_->kind() == DeviceInitNotifier::Kind::loading) return;
            disconnect(*wait);
            afterRegistration();
        });
    });
}

void HomeModel::afterRegistration() {
    maybeAutoConnect().then(this, [this](const Result<void>&) {
        running_ = false;
        // Not awaited: the sequence ends while the check runs.
        checkForUpdate();
        if (incomplete()) scheduleRecovery();
        emit sequenceFinished();
    });
}

VoidTask HomeModel::maybeAutoConnect() {
    const QString id = readyDeviceId();
    if (vpn_ && !id.isEmpty()) return vpn_->maybeAutoConnect(id);
    return VoidTask::settled(ok());
}

void HomeModel::checkForUpdate() {
    if (updateCheckStarted_ || !updateCheck_) return;
    updateCheckStarted_ = true;
    // One check per run: a later state gets the kept result at once. The sequence's own check
    // offers the update also behind the maintenance notice.
    updateCheck_->read();
    if (updateCheck_->settled()) return offerUpdate();
    auto wait = std::make_shared<QMetaObject::Connection>();
    *wait = connect(updateCheck_, &UpdateCheck::statusChanged, this, [this, wait] {
        disconnect(*wait);
        offerUpdate();
    });
}

void HomeModel::offerUpdate() {
    if (!updateCheck_ || updateDialogOpen_) return;
    if (updateCheck_->statusKind() != UpdateCheck::Status::UpdateAvailable) return;
    updateDialogOpen_ = true;
    emit updateOffered(updateCheck_);
}

void HomeModel::updateDialogClosed() {
    updateDialogOpen_ = false;
}

void HomeModel::toggle() {
    if (!vpn_ || !mainButtonEnabled()) return;
    if (stops()) {
        vpn_->disconnect();
        return;
    }
    vpn_->toggle(readyDeviceId());
}

void HomeModel::openSettings() {
    if (router_) router_->push(QStringLiteral("/settings"));
}

void HomeModel::openServers() {
    if (router_) router_->go(QStringLiteral("/servers"));
}

bool HomeModel::incomplete() const {
    if (!vpn_ || !device_) return false;
    if (!initialized_ || device_->kind() != DeviceInitNotifier::Kind::ready) return true;
    return vpn_->serversFailed() && vpn_->servers().isEmpty();
}

void HomeModel::scheduleRecovery() {
    if (recheck_.isActive() || !started_) return;
    if (publicKey_.isEmpty()) {
        recheck_.start(kServiceRecheckMs);
        return;
    }
    const int last = int(std::size(kBackendRetryMs)) - 1;
    recheck_.start(kBackendRetryMs[std::min(backoffStep_, last)]);
    ++backoffStep_;
}

void HomeModel::recover() {
    if (!vpn_ || !device_ || running_ || !started_) return;
    if (!incomplete()) {
        backoffStep_ = 0;
        return;
    }
    if (!initialized_) {
        // Also the server list: initialise loads it at its end.
        vpn_->initialize().then(this, [this](const Result<void>& r) {
            initialized_ = r.has_value();
            recoverDevice();
        });
        return;
    }
    if (vpn_->serversFailed() && vpn_->servers().isEmpty()) {
        vpn_->loadServers().then(this, [this](const Result<void>&) { recoverDevice(); });
        return;
    }
    recoverDevice();
}

void HomeModel::recoverDevice() {
    if (!vpn_ || !device_) return;
    const DeviceInitNotifier::Kind kind = device_->kind();
    if (kind == DeviceInitNotifier::Kind::loading) return;  // its end reports through stateChanged
    if (kind == DeviceInitNotifier::Kind::ready) {
        if (incomplete()) scheduleRecovery();
        return;
    }
    if (!publicKey_.isEmpty()) {
        device_->init(publicKey_);
        if (device_->kind() != DeviceInitNotifier::Kind::loading && incomplete()) scheduleRecovery();
        return;
    }
    vpn_->publicKey().then(this, [this](const Result<QString>& key) {
        keyRead(key);
        if (!key || !device_) return scheduleRecovery();
        // A service that answers again: the backend's waits start from the shortest.
        backoffStep_ = 0;
        device_->init(*key);
        if (device_->kind() != DeviceInitNotifier::Kind::loading && incomplete()) scheduleRecovery();
    });
}
