#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>
#include <optional>

#include "core/task.h"

// JSON object members in the order they are written (QJsonObject sorts its keys; the bridge's
// lines and the connect payload keep a declared order).
struct JsonMembers {
    QList<QPair<QString, QJsonValue>> members;

    JsonMembers& add(const QString& name, const QJsonValue& value) {
        members.append({name, value});
        return *this;
    }
    // Compact JSON text of the object.
    QByteArray compact() const;
};

// Compact JSON text of any value.
QByteArray compactJson(const QJsonValue& value);
// A value's text form as the answers are read: a text as it is, anything else in JSON notation.
QString jsonText(const QJsonValue& value);

// The connect settings of one tunnel, as the backend provided them.
struct PeerConfig {
    QString peerId;  // the backend's peer id; never sent to the bridge
    QString tunnelIp;
    QStringList dns;
    QString endpoint;
    QString serverPublicKey;
    QStringList allowedIps;
    int persistentKeepalive = 25;
    int mtu = 1280;

    // The connect payload: the seven settings and the two flags, in the bridge's member order.
    JsonMembers toJson(bool killSwitchEnabled = true, bool allowLan = false) const;
};

enum class TunnelPhase {
    preparing,
    waitingHandshake,
    healthy,
    disconnecting,
    rollingBack,
    recoveryRequired,
    disconnected,
};

// Every unknown text, and an absent phase, reads as disconnected.
TunnelPhase phaseFromWire(const QString& text);

struct TunnelStats {
    qint64 rxBytes = 0;
    qint64 txBytes = 0;
    qint64 lastHandshakeSec = 0;

    static Result<TunnelStats> fromJson(const QJsonObject& o);
};

struct TunnelStatus {
    TunnelPhase phase = TunnelPhase::disconnected;
    bool connected = false;  // only ever true in the healthy phase
    TunnelStats stats;
    std::optional<QString> message;

    bool healthyAndConnected() const { return phase == TunnelPhase::healthy && connected; }

    static Result<TunnelStatus> fromJson(const QJsonObject& o);
};

// The app's side of the conversation with the bridge.
class VpnCore {
public:
    virtual ~VpnCore() = default;

    virtual VoidTask start() = 0;
    virtual Task<QJsonObject> request(const QString& command, const JsonMembers& payload = {}) = 0;
    virtual Task<TunnelStatus> connect(const PeerConfig& config, bool allowLan, bool killSwitchEnabled) = 0;
    virtual Task<TunnelStatus> disconnect() = 0;
    virtual Task<TunnelStatus> status() = 0;
    virtual Task<TunnelStats> stats() = 0;
    virtual Task<QString> publicKey() = 0;
    virtual VoidTask dispose() = 0;
};
