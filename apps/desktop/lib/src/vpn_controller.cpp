#include "src/vpn_controller.h"

#include <QCoreApplication>
#include <QDebug>
#include <algorithm>

#include "core/preferences.h"
#include "src/autostart_entry.h"
#include "src/peer_provisioner.h"
#include "src/server_choice.h"
#include "src/vpn_messages.h"

namespace {

// What a person reads while the service holds a tunnel that carries nothing (the service's own
// status text names handshakes, which means nothing to them), and once it is gone.
const char kTunnelLost[] = "The connection to the server was lost. Waiting for the server to answer again.";
const char kTunnelGone[] = "The VPN connection has ended. Connect to start a new one.";

}  // namespace

VpnController::VpnController(PeerProvisioner* provisioner, VpnCore* core, Preferences* prefs,
                             PingService* pings, VpnControllerOptions options, QObject* parent)
    : QObject(parent),
      provisioner_(provisioner),
      core_(core),
      prefs_(prefs),
      pings_(pings),
      options_(std::move(options)) {
    statsTimer_.setInterval(options_.pollIntervalMs);
    QObject::connect(&statsTimer_, &QTimer::timeout, this, [this] { refreshStatus(); });
}

VpnController::~VpnController() {
    dispose();
}

void VpnController::dispose() {
    if (disposed_) return;
    disposed_ = true;
    stopPoll();
    // The bridge's shutdown is not waited for.
    (void)core_->dispose();
}

// --- start-up ---

VoidTask VpnController::initialize() {
    VoidTask out;
    core_->start().then(this, [this, out](const Result<void>& started) {
        if (!started) return out.settle(failure(started.error()));
        smartServer_ = prefs_->boolValue(prefkeys::smartServer, true);
        autoConnectOnLaunch_ = prefs_->boolValue(prefkeys::autoConnectOnLaunch, false);
        killSwitchEnabled_ = prefs_->boolValue(prefkeys::killSwitchEnabled, true);
        allowLan_ = prefs_->boolValue(prefkeys::allowLan, false);
        gamingMode_ = prefs_->boolValue(prefkeys::gamingMode, false);
        const QVariant saved = prefs_->value(prefkeys::selectedServer);
        savedServerId_ = saved.isValid() ? std::optional<QString>(saved.toString()) : std::nullopt;
        notify();
        core_->status().then(this, [this, out](const Result<TunnelStatus>& status) {
            if (!status) return out.settle(failure(status.error()));
            const auto load = [this, out] {
                loadServers().then(this, [out](const Result<void>& r) { out.settle(r); });
            };
            // A connect pressed meanwhile owns the state; the survivor check applies only before.
            if (status->healthyAndConnected() && state_ == TunnelState::disconnected) {
                adoptTunnel(*status);
                return load();
            }
            if (status->phase == TunnelPhase::disconnected) {
                return recoverOrphanSession().then(this, [load](const Result<void>&) { load(); });
            }
            load();
        });
    });
    return out;
}

void VpnController::adoptTunnel(const TunnelStatus& status) {
    // A tunnel of this user survived: adopt it and its open backend session. Where it leads is not
    // known; it was made with this user's kill-switch setting as far as the app can tell.
    state_ = TunnelState::connected;
    errorMessage_.clear();
    tunnelHeld_ = true;
    tunnelPeerId_.clear();
    tunnelDeviceId_.clear();
    tunnelServer_.reset();
    tunnelKillSwitch_ = prefs_->boolValue(prefkeys::killSwitchEnabled, true);
    const QVariant orphan = prefs_->value(prefkeys::orphanSessionId);
    sessionId_ = orphan.isValid() ? std::optional<QString>(orphan.toString()) : std::nullopt;
    rxBytes_ = status.stats.rxBytes;
    txBytes_ = status.stats.txBytes;
    startPoll();
    notify();
}

void VpnController::releaseTunnel() {
    tunnelHeld_ = false;
    tunnelServer_.reset();
    tunnelKillSwitch_ = false;
}

void VpnController::checkHeldTunnel() {
    if (disposed_ || tunnelHeld_ || runningConnect_ || runningDisconnect_ || deferredDisconnect_) return;
    if (state_ != TunnelState::disconnected && state_ != TunnelState::error) return;
    core_->start().then(this, [this](const Result<void>& started) {
        if (!started) return;
        core_->status().then(this, [this](const Result<TunnelStatus>& status) {
            if (!status || tunnelHeld_ || runningConnect_ || runningDisconnect_) return;
            if (state_ != TunnelState::disconnected && state_ != TunnelState::error) return;
            if (status->phase == TunnelPhase::disconnected) return;
            adoptTunnel(*status);
            // Held but carrying nothing (its server gone, or the account that had it deleted): its
            // kill switch still holds, so it is offered for Disconnect all the same.
            if (!status->healthyAndConnected()) tunnelLost(*status);
        });
    });
}

VoidTask VpnController::loadServers() {
    VoidTask out;
    provisioner_->loadServers().then(this, [this, out](const Result<QList<VpnServer>>& r) {
        if (!r) {
            if (!serversFailed_) {
                serversFailed_ = true;
                notify();
            }
            return out.settle(failure(r.error()));
        }
        serversFailed_ = false;
        servers_ = *r;
        const std::optional<QString> wanted =
            selectedServer_ ? std::optional<QString>(selectedServer_->id) : savedServerId_;
        std::optional<VpnServer> pick;
        if (!smartServer_ && wanted) {
            const auto it = std::find_if(servers_.begin(), servers_.end(),
                                         [&wanted](const VpnServer& s) { return s.id == *wanted; });
            if (it != servers_.end()) pick = *it;
        }
        selectedServer_ = pick ? pick : pickOptimalServer(servers_, {}, gamingMode_);
        notify();
        out.settle(ok());
    });
    return out;
}

// --- settings ---

void VpnController::setGamingModeEnabled(bool v) {
    gamingMode_ = v;
    if (smartServer_) {
        selectedServer_ = pickOptimalServer(servers_, {}, v);
        persistSelectedServer();
    }
    prefs_->setValue(prefkeys::gamingMode, v);
    notify();
}

void VpnController::setAllowLan(bool v) {
    allowLan_ = v;
    notify();
    prefs_->setValue(prefkeys::allowLan, v);
}

void VpnController::setKillSwitchEnabled(bool v) {
    killSwitchEnabled_ = v;
    notify();
    prefs_->setValue(prefkeys::killSwitchEnabled, v);
}

void VpnController::setAutoConnectOnLaunch(bool v) {
    autoConnectOnLaunch_ = v;
    notify();
    prefs_->setValue(prefkeys::autoConnectOnLaunch, v);
    // Turning it off leaves the entry in place.
    if (v) registerStartup();
}

QString VpnController::autostartEntryPath() const {
    const QString dir = options_.autostartDir.isEmpty() ? defaultAutostartDir() : options_.autostartDir;
    return dir + QStringLiteral("/LarkspireDesktop.desktop");
}

void VpnController::registerStartup() {
    const QString program =
        options_.appExecutable.isEmpty() ? QCoreApplication::applicationFilePath() : options_.appExecutable;
    // The user sees nothing either way.
    if (!writeAutostartEntry(autostartEntryPath(), program)) qDebug() << "Failed to register startup.";
}

// --- connect ---

VoidTask VpnController::connect(const QString& deviceId) {
    // A second press, or the tray's item while a connect runs, joins the running attempt; a live,
    // lost or closing tunnel is not connected over (the service would refuse it, and the watch of
    // a lost one would end).
    if (runningConnect_) return *runningConnect_;
    if (holdsTunnel() || state_ == TunnelState::disconnecting) return VoidTask::settled(ok());
    VoidTask done;
    runningConnect_ = done;
    stopPoll();
    state_ = TunnelState::connecting;
    errorMessage_.clear();
    notify();
    connectSteps(deviceId, done);
    return done;
}

void VpnController::fail(const AppError& error) {
    state_ = TunnelState::error;
    errorMessage_ = vpnUserMessage(error);
}

bool VpnController::takeDeferredDisconnect(VoidTask done) {
    if (!deferredDisconnect_) return false;
    // The connect ends here; the disconnect that waited for it runs now.
    runningConnect_.reset();
    done.settle(ok());
    const VoidTask waiting = *deferredDisconnect_;
    deferredDisconnect_.reset();
    runDisconnect(waiting);
    return true;
}

void VpnController::connectSteps(const QString& deviceId, VoidTask done) {
    if (!smartServer_) return provisionAndConnect(deviceId, done);
    refreshSmartSelection().then(this, [this, deviceId, done](const Result<std::optional<VpnServer>>&) {
        provisionAndConnect(deviceId, done);
    });
}

void VpnController::provisionAndConnect(const QString& deviceId, VoidTask done) {
    if (takeDeferredDisconnect(done)) return;
    if (!selectedServer_) {
        finishConnect(failure(AppError::badState(QStringLiteral("No server is available for this plan."))),
                      {}, deviceId, done);
        return;
    }
    // The tunnel goes where the choice stood when the connect began, with the kill switch as sent.
    const VpnServer server = *selectedServer_;
    provisioner_->provision(deviceId, server)
        .then(this, [this, deviceId, done, server](const Result<PeerConfig>& config) {
            if (takeDeferredDisconnect(done)) return;
            if (!config) return finishConnect(failure(config.error()), {}, deviceId, done);
            const PeerConfig c = *config;
            const bool killSwitch = killSwitchEnabled_;
            const bool smart = smartServer_;
            core_->connect(c, allowLan_, killSwitch)
                .then(this, [this, c, deviceId, done, server, killSwitch, smart](const Result<TunnelStatus>& s) {
                    finishConnect(s, c, deviceId, done, server, killSwitch, smart);
                });
        });
}

void VpnController::finishConnect(const Result<TunnelStatus>& status, const PeerConfig& config,
                                  const QString& deviceId, VoidTask done,
                                  const std::optional<VpnServer>& server, bool killSwitch, bool smart) {
    if (takeDeferredDisconnect(done)) return;
    runningConnect_.reset();
    if (!status) {
        fail(status.error());
    } else if (!status->healthyAndConnected()) {
        // A connect that did not come up healthy is rolled back by the service.
        QString why = QStringLiteral("The tunnel is not healthy yet.");
        if (status->phase == TunnelPhase::waitingHandshake) {
            why = QStringLiteral("The tunnel is still waiting for an authenticated handshake.");
        } else if (status->message) {
            why = *status->message;
        }
        fail(AppError::badState(why));
    } else {
        state_ = TunnelState::connected;
        tunnelHeld_ = true;
        tunnelPeerId_ = config.peerId;
        tunnelDeviceId_ = deviceId;
        tunnelServer_ = server;
        tunnelKillSwitch_ = killSwitch;
        tunnelSmart_ = smart;
        rxBytes_ = status->stats.rxBytes;
        txBytes_ = status->stats.txBytes;
        startPoll();
        startSession(config.peerId, deviceId);
    }
    notify();
    done.settle(ok());
}

// --- disconnect ---

VoidTask VpnController::disconnect() {
    if (runningDisconnect_) return *runningDisconnect_;
    if (deferredDisconnect_) return *deferredDisconnect_;
    VoidTask done;
    if (runningConnect_) {
        // The bridge serves one line at a time: the disconnect waits for the connect to end (it
        // may still bring the tunnel up) and then takes the tunnel down.
        deferredDisconnect_ = done;
        state_ = TunnelState::disconnecting;
        notify();
        return done;
    }
    runDisconnect(done);
    return done;
}

void VpnController::runDisconnect(VoidTask done) {
    runningDisconnect_ = done;
    state_ = TunnelState::disconnecting;
    notify();
    stopPoll();
    const std::optional<QString> noted = sessionId_;
    const std::optional<PendingSession> notedPending = pendingSession_;
    const Counters last{rxBytes_, txBytes_};
    const auto end = [this, done](const std::optional<AppError>& error) {
        if (error) {
            fail(*error);
            // The service may still hold the tunnel (it is gone, or its cleanup did not finish):
            // the poll finds out, and Disconnect stays offered meanwhile.
            if (tunnelHeld_) startPoll();
        }
        runningDisconnect_.reset();
        notify();
        done.settle(ok());
    };
    core_->stats().then(this, [this, noted, notedPending, last, end](const Result<TunnelStats>& stats) {
        const Counters counters = stats ? Counters{stats->rxBytes, stats->txBytes} : last;
        core_->disconnect().then(
            this, [this, noted, notedPending, counters, end](const Result<TunnelStatus>& s) {
                if (!s) return end(s.error());
                if (s->phase != TunnelPhase::disconnected || s->connected) {
                    return end(
                        AppError::badState(QStringLiteral("The service has not finished tunnel cleanup.")));
                }
                state_ = TunnelState::disconnected;
                releaseTunnel();
                // What went wrong before is over: "Disconnected" stands alone.
                errorMessage_.clear();
                rxBytes_ = 0;
                txBytes_ = 0;
                sessionId_.reset();
                pendingSession_.reset();
                // The screens see the tunnel down at once; closing the session may take its retries.
                notify();
                finishSession(QStringLiteral("user"), notedPending, noted, counters)
                    .then(this, [end](const Result<void>&) { end(std::nullopt); });
            });
    });
}

VoidTask VpnController::toggle(const QString& deviceId) {
    // A connect over a tunnel the service still holds would only be refused.
    if (holdsTunnel()) return disconnect();
    return connect(deviceId);
}

VoidTask VpnController::maybeAutoConnect(const QString& deviceId) {
    if (autoConnectAttempted_ || !autoConnectOnLaunch_) return VoidTask::settled(ok());
    autoConnectAttempted_ = true;
    if (state_ != TunnelState::disconnected && state_ != TunnelState::error) return VoidTask::settled(ok());
    return connect(deviceId);
}

Task<QString> VpnController::publicKey() {
    return core_->publicKey();
}

// --- poll ---

void VpnController::startPoll() {
    ++pollGeneration_;
    pollInFlight_ = false;
    statsTimer_.start();
}

void VpnController::stopPoll() {
    ++pollGeneration_;
    pollInFlight_ = false;
    statsTimer_.stop();
}

void VpnController::pollFailed(quint64 generation, const AppError& error) {
    if (generation != pollGeneration_) return;
    pollInFlight_ = false;
    // The service or the bridge does not answer: the tunnel may still be held. The backend session
    // stays open and the poll goes on, so the window follows once the service answers again.
    fail(error);
    notify();
}

void VpnController::tunnelLost(const TunnelStatus& status) {
    const bool changedNow = state_ != TunnelState::error || errorMessage_ != QLatin1String(kTunnelLost);
    state_ = TunnelState::error;
    errorMessage_ = QLatin1String(kTunnelLost);
    if (changedNow) notify();
    if (!sessionId_ && !pendingSession_) return;
    const std::optional<QString> id = sessionId_;
    const std::optional<PendingSession> pending = pendingSession_;
    sessionId_.reset();
    pendingSession_.reset();
    const Counters counters{std::max(rxBytes_, status.stats.rxBytes),
                            std::max(txBytes_, status.stats.txBytes)};
    finishSession(QStringLiteral("tunnel_unhealthy"), pending, id, counters);
}

void VpnController::tunnelBack(const TunnelStatus& status) {
    state_ = TunnelState::connected;
    errorMessage_.clear();
    rxBytes_ = status.stats.rxBytes;
    txBytes_ = status.stats.txBytes;
    notify();
    // The lost tunnel's session was closed: the tunnel that came back is a new one. A session kept
    // open through a poll that could not read goes on.
    if (!sessionId_ && !pendingSession_ && !tunnelPeerId_.isEmpty())
        startSession(tunnelPeerId_, tunnelDeviceId_);
}

void VpnController::tunnelGone() {
    stopPoll();
    releaseTunnel();
    state_ = TunnelState::error;
    errorMessage_ = QLatin1String(kTunnelGone);
    notify();
    if (!sessionId_ && !pendingSession_) return;
    const std::optional<QString> id = sessionId_;
    const std::optional<PendingSession> pending = pendingSession_;
    sessionId_.reset();
    pendingSession_.reset();
    finishSession(QStringLiteral("tunnel_unhealthy"), pending, id, Counters{rxBytes_, txBytes_});
}

void VpnController::refreshStatus() {
    // A tick that finds the previous one still waiting is skipped.
    if (pollInFlight_) return;
    pollInFlight_ = true;
    const quint64 generation = pollGeneration_;
    core_->status().then(this, [this, generation](const Result<TunnelStatus>& status) {
        if (generation != pollGeneration_) return;
        if (!status) return pollFailed(generation, status.error());
        if (status->phase == TunnelPhase::disconnected) return tunnelGone();
        if (!status->healthyAndConnected()) {
            // Held but carrying nothing: watched until it is healthy again or gone.
            pollInFlight_ = false;
            tunnelLost(*status);
            return;
        }
        if (state_ != TunnelState::connected) tunnelBack(*status);
        core_->stats().then(this, [this, generation](const Result<TunnelStats>& stats) {
            if (generation != pollGeneration_) return;
            if (!stats) return pollFailed(generation, stats.error());
            pollInFlight_ = false;
            rxBytes_ = stats->rxBytes;
            txBytes_ = stats->txBytes;
            notify();
        });
    });
}
