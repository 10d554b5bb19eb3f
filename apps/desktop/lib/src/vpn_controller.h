#pragma once

#include <QtQml/qqmlregistration.h>

#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QVariantList>
#include <QVariantMap>
#include <optional>

#include "core/task.h"
#include "core/tunnel_state.h"
#include "src/ping_service.h"
#include "src/vpn_core.h"
#include "src/vpn_server.h"

class PeerProvisioner;
class Preferences;

struct VpnControllerOptions {
    int pollIntervalMs = 2000;
    // Where the login autostart entry goes; empty: the user's XDG autostart folder.
    QString autostartDir;
    // The program the autostart entry starts; empty: the running app.
    QString appExecutable;
};

// The app's one model of the VPN connection: state, server list and choice, the user's
// connection settings, the live counters and the backend session of the current tunnel. Every
// change the screens show is followed by `changed`. Its server choice and its backend sessions
// live in files of their own (vpn_controller_servers.cpp, vpn_controller_sessions.cpp).
class VpnController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("the app's one VPN controller")
    Q_PROPERTY(TunnelState state READ state NOTIFY changed)
    Q_PROPERTY(QString errorMessage READ errorMessage NOTIFY changed)
    Q_PROPERTY(bool holdsTunnel READ holdsTunnel NOTIFY changed)
    Q_PROPERTY(bool tunnelKillSwitch READ tunnelKillSwitch NOTIFY changed)
    Q_PROPERTY(qint64 rxBytes READ rxBytes NOTIFY changed)
    Q_PROPERTY(qint64 txBytes READ txBytes NOTIFY changed)
    Q_PROPERTY(QVariantList servers READ serverList NOTIFY changed)
    Q_PROPERTY(QVariantMap selectedServer READ selectedServerMap NOTIFY changed)
    Q_PROPERTY(bool smartServer READ smartServer NOTIFY changed)
    Q_PROPERTY(bool serversFailed READ serversFailed NOTIFY changed)
    Q_PROPERTY(bool autoConnectOnLaunch READ autoConnectOnLaunch WRITE setAutoConnectOnLaunch NOTIFY changed)
    Q_PROPERTY(bool killSwitchEnabled READ killSwitchEnabled WRITE setKillSwitchEnabled NOTIFY changed)
    Q_PROPERTY(bool allowLan READ allowLan WRITE setAllowLan NOTIFY changed)
    Q_PROPERTY(bool gamingMode READ gamingMode WRITE setGamingModeEnabled NOTIFY changed)
public:
    VpnController(PeerProvisioner* provisioner, VpnCore* core, Preferences* prefs, PingService* pings,
                  VpnControllerOptions options = {}, QObject* parent = nullptr);
    ~VpnController() override;

    // Starts the bridge, reads the settings, adopts a surviving tunnel or closes a session a
    // previous run left open, and loads the server list. Fails when the bridge or the list fails.
    VoidTask initialize();
    VoidTask loadServers();
    // Never fail: a failure ends in the error state with a user text.
    VoidTask connect(const QString& deviceId);
    VoidTask disconnect();
    VoidTask toggle(const QString& deviceId);
    VoidTask maybeAutoConnect(const QString& deviceId);
    Task<QString> publicKey();
    Task<std::optional<VpnServer>> refreshSmartSelection();
    // For the screens shown while signed out (no home screen initialises the controller then):
    // starts the bridge and adopts a tunnel of this user that the service holds, healthy or not, so
    // that it can be seen and ended. Does nothing while the controller already knows the tunnel or is busy.
    Q_INVOKABLE void checkHeldTunnel();
    void selectServer(const VpnServer& server);
    Q_INVOKABLE void enableSmartServer();
    // Picks the server of the list with this id; false when there is none.
    Q_INVOKABLE bool selectServerById(const QString& id);
    // For the screens: the main button and the tray items.
    Q_INVOKABLE void toggleVpn(const QString& deviceId) { toggle(deviceId); }
    Q_INVOKABLE void connectVpn(const QString& deviceId) { connect(deviceId); }
    Q_INVOKABLE void disconnectVpn() { disconnect(); }
    void dispose();

    void setGamingModeEnabled(bool v);
    void setAllowLan(bool v);
    void setKillSwitchEnabled(bool v);
    void setAutoConnectOnLaunch(bool v);

    TunnelState state() const { return state_; }
    // The service holds this user's tunnel as far as the controller last heard: connected, or
    // lost and watched (its kill switch stays until the person disconnects). Disconnect is what
    // undoes it, whatever state is shown.
    bool holdsTunnel() const {
        return state_ == TunnelState::connected || (state_ == TunnelState::error && tunnelHeld_);
    }
    QString errorMessage() const { return errorMessage_; }
    qint64 rxBytes() const { return rxBytes_; }
    qint64 txBytes() const { return txBytes_; }
    const QList<VpnServer>& servers() const { return servers_; }
    // The last load of the server list failed (the list holds what an earlier load gave).
    bool serversFailed() const { return serversFailed_; }
    const std::optional<VpnServer>& selected() const { return selectedServer_; }
    // The server the held tunnel goes to; none without one, or for a tunnel adopted at start
    // (the service does not say where it leads). A choice made while connected is for the next
    // connect and does not change it.
    const std::optional<VpnServer>& tunnelServer() const { return tunnelServer_; }
    // Whether the held tunnel was made by the smart choice.
    bool tunnelSmart() const { return tunnelSmart_; }
    // Whether the held tunnel blocks everything outside it (the setting it was made with).
    bool tunnelKillSwitch() const { return holdsTunnel() && tunnelKillSwitch_; }
    bool smartServer() const { return smartServer_; }
    bool autoConnectOnLaunch() const { return autoConnectOnLaunch_; }
    bool killSwitchEnabled() const { return killSwitchEnabled_; }
    bool allowLan() const { return allowLan_; }
    bool gamingMode() const { return gamingMode_; }
    std::optional<QString> sessionId() const { return sessionId_; }
    bool sessionPending() const { return pendingSession_.has_value(); }

    QVariantList serverList() const;
    QVariantMap selectedServerMap() const;

    // The autostart entry that setAutoConnectOnLaunch(true) writes.
    QString autostartEntryPath() const;

signals:
    void changed();

private:
    struct Counters {
        qint64 rx = 0;
        qint64 tx = 0;
    };
    using PendingSession = Task<std::optional<QString>>;

    void notify() { emit changed(); }
    void fail(const AppError& error);
    void connectSteps(const QString& deviceId, VoidTask done);
    void provisionAndConnect(const QString& deviceId, VoidTask done);
    void finishConnect(const Result<TunnelStatus>& status, const PeerConfig& config, const QString& deviceId,
                       VoidTask done, const std::optional<VpnServer>& server = std::nullopt,
                       bool killSwitch = false, bool smart = false);
    void adoptTunnel(const TunnelStatus& status);
    void releaseTunnel();
    bool takeDeferredDisconnect(VoidTask done);
    void runDisconnect(VoidTask done);
    VoidTask finishSession(const QString& reason, std::optional<PendingSession> pending,
                           std::optional<QString> sessionId, Counters counters);
    void startSession(const QString& peerId, const QString& deviceId);
    VoidTask recoverOrphanSession();
    void persistOrphanSession(const QString& id, Counters counters);
    void clearOrphanSession();
    void persistSelectedServer();
    void startPoll();
    void stopPoll();
    void refreshStatus();
    void pollFailed(quint64 generation, const AppError& error);
    void tunnelLost(const TunnelStatus& status);
    void tunnelBack(const TunnelStatus& status);
    void tunnelGone();
    void registerStartup();

    PeerProvisioner* provisioner_;
    VpnCore* core_;
    Preferences* prefs_;
    PingService* pings_;
    VpnControllerOptions options_;

    QList<VpnServer> servers_;
    bool serversFailed_ = false;
    std::optional<VpnServer> selectedServer_;
    bool smartServer_ = true;
    bool autoConnectOnLaunch_ = false;
    bool killSwitchEnabled_ = true;
    bool allowLan_ = false;
    bool gamingMode_ = false;
    TunnelState state_ = TunnelState::disconnected;
    QString errorMessage_;
    qint64 rxBytes_ = 0;
    qint64 txBytes_ = 0;
    QTimer statsTimer_;
    std::optional<QString> savedServerId_;
    std::optional<QString> sessionId_;
    std::optional<PendingSession> pendingSession_;
    bool autoConnectAttempted_ = false;
    // The service holds a tunnel of this run (or one adopted at start); the poll keeps watching
    // it while it is unhealthy or unreadable, until it is healthy again or gone.
    bool tunnelHeld_ = false;
    // Who the tunnel's sessions are recorded for; empty for a tunnel adopted at start.
    QString tunnelPeerId_;
    QString tunnelDeviceId_;
    std::optional<VpnServer> tunnelServer_;
    bool tunnelKillSwitch_ = false;
    bool tunnelSmart_ = false;

    // A disconnect asked for while a connect runs waits for that connect to end (see connect()).
    std::optional<VoidTask> deferredDisconnect_;
    std::optional<VoidTask> runningDisconnect_;
    std::optional<VoidTask> runningConnect_;
    // Poll results of an earlier poll (cancelled by a disconnect or a new connect) are dropped.
    quint64 pollGeneration_ = 0;
    bool pollInFlight_ = false;
    bool disposed_ = false;
};
