#pragma once

#include <QDateTime>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QString>
#include <optional>

#include "core/task.h"
#include "shared/services/auth_recovery.h"

class BackendClient;

// One row of the account's device list.
struct RegisteredDevice {
    QString id;
    QString name;
    QString status;
    std::optional<QDateTime> lastSeenAt;  // local time

    bool isActive() const { return status == QLatin1String("active"); }

    static Result<RegisteredDevice> fromJson(const QJsonObject& row);
};

// An ISO-8601 date-time in local time; none for anything else (never a failure).
std::optional<QDateTime> parseDeviceDate(const QJsonValue& v);

// "Larkspire Desktop (<operating system>)".
QString deviceName();
// The local time zone's offset from UTC in whole minutes, positive east of UTC.
int timezoneOffsetMinutes();

// The account's devices at the backend.
class DeviceService : public QObject {
    Q_OBJECT
public:
    explicit DeviceService(BackendClient* client, AuthRecoveryOptions recovery = {},
                           QObject* parent = nullptr);

    // Registers this computer by its WireGuard public key; completes with the backend's device id.
    Task<QString> registerDevice(const QString& publicKey);
    Task<QList<RegisteredDevice>> listDevices();
    VoidTask renameDevice(const QString& deviceId, const QString& name);
    VoidTask revokeDevice(const QString& deviceId);

private:
    VoidTask rpcCall(const QString& name, const QJsonObject& params);

    BackendClient* client_;
    AuthRecoveryOptions recovery_;
};
