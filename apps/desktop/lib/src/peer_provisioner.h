#pragma once

#include <QDeadlineTimer>
#include <QList>
#include <QObject>
#include <QString>
#include <functional>
#include <optional>

#include "core/task.h"
#include "shared/services/auth_recovery.h"
#include "src/vpn_core.h"
#include "src/vpn_server.h"

class BackendClient;

// What the VPN controller needs from the backend for one connection.
class PeerProvisioner {
public:
    virtual ~PeerProvisioner() = default;

    virtual Task<QList<VpnServer>> loadServers() = 0;
    // The device's peer on `server`, waited for until the backend has provisioned it.
    virtual Task<PeerConfig> provision(const QString& deviceId, const VpnServer& server) = 0;
    virtual Task<QString> startSession(const QString& deviceId, const QString& peerId) = 0;
    virtual VoidTask endSession(qint64 rxBytes, qint64 txBytes, const QString& reason,
                                const QString& sessionId) = 0;
};

struct ProvisionerOptions {
    int peerPollMs = 2000;
    int peerDeadlineMs = 30000;
    int endSessionPauseMs = 600;  // times the attempt number before each further attempt
    AuthRecoveryOptions recovery;
    // The app's build number for the version header; none leaves the header out.
    std::function<std::optional<QString>()> buildNumber;
};

class SupabasePeerProvisioner : public QObject, public PeerProvisioner {
    Q_OBJECT
public:
    explicit SupabasePeerProvisioner(BackendClient* client, ProvisionerOptions options = {},
                                     QObject* parent = nullptr);

    Task<QList<VpnServer>> loadServers() override;
    Task<PeerConfig> provision(const QString& deviceId, const VpnServer& server) override;
    Task<QString> startSession(const QString& deviceId, const QString& peerId) override;
    VoidTask endSession(qint64 rxBytes, qint64 txBytes, const QString& reason,
                        const QString& sessionId) override;

private:
    void waitForPeer(const QJsonObject& answer, Task<QJsonObject> out);
    void pollPeer(const QString& peerId, const QJsonObject& answer, QDeadlineTimer deadline,
                  Task<QJsonObject> out);
    void endAttempt(int attempt, const QJsonObject& body, Task<void> out);

    BackendClient* client_;
    ProvisionerOptions options_;
};

// The pieces of a peer answer, exposed for tests of the readers.
namespace peerfields {
// The member's text form when present and not empty; else "Peer <name> tidak valid.".
Result<QString> required(const QJsonObject& o, const QString& name);
// A list's elements or a comma-separated text, trimmed, empty pieces dropped.
QStringList stringList(const QJsonValue& v);
// "active", "error" or "pending".
QString peerStatus(const QJsonObject& answer);
Result<PeerConfig> configFrom(const QJsonObject& answer);
}  // namespace peerfields
