#include "src/vpn_controller.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QSaveFile>
#include <QStandardPaths>
#include <algorithm>

#include "core/preferences.h"
#include "src/peer_provisioner.h"

namespace {

const char kLostHealthy[] = "The tunnel lost its healthy state.";

struct KeywordRow {
    QList<const char*> keywords;
    const char* text;
};

const QList<KeywordRow>& keywordTable() {
    static const QList<KeywordRow> rows = {
        {{"handshake", "Handshake"}, "Unable to establish a secure connection. Please try another server."},
        {{"timeout", "Timeout", "did not respond"},
         "The connection timed out. Check your internet and try again."},
        {{"backend", "Backend", "provisioning", "Provisioning"},
         "The service is temporarily unavailable. Please try again in a moment."},
        {{"tunnel", "Tunnel"}, "The VPN tunnel could not be established. Try restarting the app."},
        {{"server", "Server"}, "The selected server is unavailable. Please choose another server."},
        {{"already connected", "already_connected"},
         "You are already connected. Disconnect first before switching."},
        {{"cleanup", "Cleanup"}, "The previous session is still cleaning up. Please wait a moment."},
    };
    return rows;
}

// Quotes a path for the Exec key of a desktop entry, so spaces and the reserved characters
// stay part of the one program argument.
QString _desktopExecQuote(const QString& path) {
    QString out = QStringLiteral("\"");
    for (const QChar c : path) {
        if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') ||
            c == QLatin1Char('\\')) {
            out += QLatin1Char('\\');
        }
        out += c;
    }
    out += QLatin1Char('"');
    // A literal percent sign is written twice in the Exec key.
    return out.replace(QLatin1Char('%'), QStringLiteral("%%"));
}

QVariantMap _serverMap(const VpnServer& s) {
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

}  // namespace

QString vpnUserMessage(const QString& errorText) {
    QString text = errorText;
    const qsizetype prefix = text.indexOf(QLatin1String("Bad state: "));
    if (prefix >= 0) text.remove(prefix, 11);
    for (const KeywordRow& row : keywordTable()) {
        for (const char* keyword : row.keywords) {
            if (text.contains(QLatin1String(keyword))) return QLatin1String(row.text);
        }
    }
    if (text.size() <= 120) return text;
    return QStringLiteral("Something went wrong. Please try again.");
}

QString vpnUserMessage(const AppError& error) {
    return vpnUserMessage(error.text());
}

std::optional<VpnServer> pickOptimalServer(const QList<VpnServer>& servers, const PingResults& pings,
                                           bool gamingMode) {
    if (servers.isEmpty()) return std::nullopt;
    QList<VpnServer> sorted = servers;
    const auto key = [&pings](const VpnServer& s) {
        const auto it = pings.find(s.pingTarget);
        return it == pings.end() ? kNoPingKey : it->sortKey();
    };
    std::stable_sort(sorted.begin(), sorted.end(), [&](const VpnServer& a, const VpnServer& b) {
        if (gamingMode && a.isOptimized() != b.isOptimized()) return a.isOptimized();
        if (key(a) != key(b)) return key(a) < key(b);
        if (a.loadPercent() != b.loadPercent()) return a.loadPercent() < b.loadPercent();
        return a.regionCode < b.regionCode;
    });
    return sorted.first();
}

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
                // A tunnel of this user survived: adopt it and its open backend session.
                state_ = TunnelState::connected;
                const QVariant orphan = prefs_->value(prefkeys::orphanSessionId);
                sessionId_ = orphan.isValid() ? std::optional<QString>(orphan.toString()) : std::nullopt;
                rxBytes_ = status->stats.rxBytes;
                txBytes_ = status->stats.txBytes;
                startPoll();
                notify();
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

VoidTask VpnController::recoverOrphanSession() {
    const QVariant id = prefs_->value(prefkeys::orphanSessionId);
    if (!id.isValid() || id.toString().isEmpty()) return VoidTask::settled(ok());
    VoidTask out;
    const qint64 in = prefs_->value(prefkeys::orphanBytesIn, 0).toLongLong();
    const qint64 outBytes = prefs_->value(prefkeys::orphanBytesOut, 0).toLongLong();
    provisioner_->endSession(in, outBytes, QStringLiteral("orphan_recovered"), id.toString())
        .then(this, [this, out](const Result<void>& r) {
            // A failure keeps the record for the next start.
            if (r) clearOrphanSession();
            out.settle(ok());
        });
    return out;
}

VoidTask VpnController::loadServers() {
    VoidTask out;
    provisioner_->loadServers().then(this, [this, out](const Result<QList<VpnServer>>& r) {
        if (!r) return out.settle(failure(r.error()));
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

// --- server choice ---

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

void VpnController::persistSelectedServer() {
    savedServerId_ = selectedServer_ ? std::optional<QString>(selectedServer_->id) : std::nullopt;
    if (savedServerId_) {
        prefs_->setValue(prefkeys::selectedServer, *savedServerId_);
    } else {
        prefs_->remove(prefkeys::selectedServer);
    }
}

void VpnController::selectServer(const VpnServer& server) {
    smartServer_ = false;
    selectedServer_ = server;
    prefs_->setValue(prefkeys::smartServer, false);
    persistSelectedServer();
    notify();
}

bool VpnController::selectServerById(const QString& id) {
    for (const VpnServer& s : servers_) {
        if (s.id == id) {
            selectServer(s);
            return true;
        }
    }
    return false;
}

void VpnController::enableSmartServer() {
    smartServer_ = true;
    selectedServer_ = pickOptimalServer(servers_, {}, gamingMode_);
    prefs_->setValue(prefkeys::smartServer, true);
    persistSelectedServer();
    notify();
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
    const QString dir = options_.autostartDir.isEmpty()
                            ? QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
                                  QStringLiteral("/autostart")
                            : options_.autostartDir;
    return dir + QStringLiteral("/LarkspireDesktop.desktop");
}

void VpnController::registerStartup() {
    const QString program =
        options_.appExecutable.isEmpty() ? QCoreApplication::applicationFilePath() : options_.appExecutable;
    const QString path = autostartEntryPath();
    const QString text = QStringLiteral("[Desktop Entry]\nType=Application\nName=Larkspire\nExec=") +
                         _desktopExecQuote(program) + QStringLiteral("\nX-GNOME-Autostart-enabled=true\n");
    QSaveFile file(path);
    const bool written = QDir().mkpath(QFileInfo(path).absolutePath()) && file.open(QIODevice::WriteOnly) &&
                         file.write(text.toUtf8()) >= 0 && file.commit();
    // The user sees nothing either way.
    if (!written) qDebug() << "Failed to register startup.";
}

// --- connect ---

VoidTask VpnController::connect(const QString& deviceId) {
    // A second press, or the tray's item while a connect runs, joins the running attempt; a live
    // or closing tunnel is not connected over.
    if (runningConnect_) return *runningConnect_;
    if (state_ == TunnelState::connected || state_ == TunnelState::disconnecting)
        return VoidTask::settled(ok());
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
    provisioner_->provision(deviceId, *selectedServer_)
        .then(this, [this, deviceId, done](const Result<PeerConfig>& config) {
            if (takeDeferredDisconnect(done)) return;
            if (!config) return finishConnect(failure(config.error()), {}, deviceId, done);
            const PeerConfig c = *config;
            core_->connect(c, allowLan_, killSwitchEnabled_)
                .then(this, [this, c, deviceId, done](const Result<TunnelStatus>& s) {
                    finishConnect(s, c, deviceId, done);
                });
        });
}

void VpnController::finishConnect(const Result<TunnelStatus>& status, const PeerConfig& config,
                                  const QString& deviceId, VoidTask done) {
    if (takeDeferredDisconnect(done)) return;
    runningConnect_.reset();
    if (!status) {
        fail(status.error());
    } else if (!status->healthyAndConnected()) {
        QString why = QStringLiteral("The tunnel is not healthy yet.");
        if (status->phase == TunnelPhase::waitingHandshake) {
            why = QStringLiteral("The tunnel is still waiting for an authenticated handshake.");
        } else if (status->message) {
            why = *status->message;
        }
        fail(AppError::badState(why));
    } else {
        state_ = TunnelState::connected;
        rxBytes_ = status->stats.rxBytes;
        txBytes_ = status->stats.txBytes;
        startPoll();
        startSession(config.peerId, deviceId);
    }
    notify();
    done.settle(ok());
}

// --- sessions ---

void VpnController::startSession(const QString& peerId, const QString& deviceId) {
    PendingSession pending;
    provisioner_->startSession(deviceId, peerId).then(this, [pending](const Result<QString>& r) {
        // A session that could not be recorded is no session.
        pending.settle(r ? std::optional<QString>(*r) : std::nullopt);
    });
    pendingSession_ = pending;
    pending.then(this, [this, pending](const Result<std::optional<QString>>& r) {
        // A disconnect or a failed poll that took the pending result closes the session itself.
        if (!pendingSession_ || !pendingSession_->sameAs(pending)) return;
        pendingSession_.reset();
        if (state_ == TunnelState::connected && *r) {
            sessionId_ = **r;
            persistOrphanSession(**r, {});
            notify();
        }
    });
}

void VpnController::persistOrphanSession(const QString& id, Counters counters) {
    prefs_->setValue(prefkeys::orphanSessionId, id);
    prefs_->setValue(prefkeys::orphanBytesIn, counters.rx);
    prefs_->setValue(prefkeys::orphanBytesOut, counters.tx);
    prefs_->sync();
}

void VpnController::clearOrphanSession() {
    prefs_->remove(prefkeys::orphanSessionId);
    prefs_->remove(prefkeys::orphanBytesIn);
    prefs_->remove(prefkeys::orphanBytesOut);
    prefs_->sync();
}

VoidTask VpnController::finishSession(const QString& reason, std::optional<PendingSession> pending,
                                      std::optional<QString> sessionId, Counters counters) {
    VoidTask out;
    const auto close = [this, reason, counters, out](const std::optional<QString>& id) {
        if (!id) return out.settle(ok());
        persistOrphanSession(*id, counters);
        provisioner_->endSession(counters.rx, counters.tx, reason, *id)
            .then(this, [this, out](const Result<void>& r) {
                // A session that could not be closed keeps its record for the next start.
                if (r) clearOrphanSession();
                out.settle(ok());
            });
    };
    if (sessionId) {
        close(sessionId);
    } else if (pending) {
        pending->then(this,
                      [close](const Result<std::optional<QString>>& r) { close(r ? *r : std::nullopt); });
    } else {
        out.settle(ok());
    }
    return out;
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
        if (error) fail(*error);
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
    if (state_ == TunnelState::connected) return disconnect();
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
    stopPoll();
    // The backend session stays open; its record lets the next start close it.
    fail(error);
    notify();
}

void VpnController::refreshStatus() {
    // A tick that finds the previous one still waiting is skipped.
    if (pollInFlight_) return;
    pollInFlight_ = true;
    const quint64 generation = pollGeneration_;
    core_->status().then(this, [this, generation](const Result<TunnelStatus>& status) {
        if (generation != pollGeneration_) return;
        if (!status) return pollFailed(generation, status.error());
        if (!status->healthyAndConnected()) {
            stopPoll();
            state_ = TunnelState::error;
            errorMessage_ = status->message.value_or(QLatin1String(kLostHealthy));
            notify();
            const std::optional<QString> id = sessionId_;
            const std::optional<PendingSession> pending = pendingSession_;
            sessionId_.reset();
            pendingSession_.reset();
            const Counters counters{std::max(rxBytes_, status->stats.rxBytes),
                                    std::max(txBytes_, status->stats.txBytes)};
            finishSession(QStringLiteral("tunnel_unhealthy"), pending, id, counters);
            return;
        }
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

// --- for the screens ---

QVariantList VpnController::serverList() const {
    QVariantList out;
    for (const VpnServer& s : servers_) out << _serverMap(s);
    return out;
}

QVariantMap VpnController::selectedServerMap() const {
    return selectedServer_ ? _serverMap(*selectedServer_) : QVariantMap();
}
