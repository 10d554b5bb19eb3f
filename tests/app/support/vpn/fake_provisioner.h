#pragma once

#include <QObject>

#include "src/peer_provisioner.h"

namespace vpntest {

// A provisioner whose answers the test sets, and holds back where a test needs a late answer.
class FakeProvisioner : public QObject, public PeerProvisioner {
    Q_OBJECT
public:
    struct EndCall {
        qint64 rx = 0;
        qint64 tx = 0;
        QString reason;
        QString sessionId;
    };

    QList<VpnServer> servers;
    std::optional<AppError> loadError;
    std::optional<AppError> provisionError;
    PeerConfig config;
    Result<QString> startResult = QStringLiteral("session-1");
    bool holdStart = false;            // startSession answers only when releaseStart is called
    int endFailures = 0;               // this many endSession calls fail first
    std::optional<AppError> endError;  // how they fail ("Backend failed to close VPN session." if none)

    int provisionCalls = 0;
    int startCalls = 0;
    QList<EndCall> ends;

    FakeProvisioner();

    Task<QList<VpnServer>> loadServers() override;
    Task<PeerConfig> provision(const QString& deviceId, const VpnServer& server) override;
    Task<QString> startSession(const QString& deviceId, const QString& peerId) override;
    VoidTask endSession(qint64 rxBytes, qint64 txBytes, const QString& reason,
                        const QString& sessionId) override;

    void releaseStart(Result<QString> r) { held_.settle(std::move(r)); }

signals:
    void sessionStarted();
    void sessionEnded();

private:
    Task<QString> held_;
};

VpnServer makeServer(const char* id, const char* region, qint64 load, QStringList tags = {});

}  // namespace vpntest
