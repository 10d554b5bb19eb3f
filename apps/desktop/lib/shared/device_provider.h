#pragma once

#include <QtQml/qqmlregistration.h>

#include <QObject>
#include <QString>
#include <optional>

#include "core/app_error.h"

class BackendClient;
class DeviceService;
class Preferences;

// The stored id of this computer at the backend ("lk_current_device_id").
std::optional<QString> getCurrentDeviceId(const Preferences& prefs);
void setCurrentDeviceId(Preferences& prefs, const QString& id);
void clearCurrentDeviceId(Preferences& prefs);

// The user text of a failed registration.
QString deviceFriendlyMessage(const QString& errorText);

// The device registration of this sign-in: idle, loading, ready (with the device id) or error.
class DeviceInitNotifier : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("the app's one device registration")
    Q_PROPERTY(Kind kind READ kind NOTIFY stateChanged)
    Q_PROPERTY(QString deviceId READ deviceId NOTIFY stateChanged)
    Q_PROPERTY(QString friendlyMessage READ friendlyMessage NOTIFY stateChanged)
public:
    enum class Kind { idle, loading, ready, error };
    Q_ENUM(Kind)

    struct Options {
        int registerTimeoutMs = 15000;
    };

    // Resets on every sign-out of `backend` (may be null in tests).
    DeviceInitNotifier(DeviceService* service, Preferences* prefs, BackendClient* backend, Options options,
                       QObject* parent = nullptr);
    DeviceInitNotifier(DeviceService* service, Preferences* prefs, BackendClient* backend,
                       QObject* parent = nullptr)
        : DeviceInitNotifier(service, prefs, backend, Options{}, parent) {}

    Kind kind() const { return kind_; }
    QString deviceId() const { return deviceId_; }
    const AppError& error() const { return error_; }
    QString friendlyMessage() const;

    // Registers the public key unless a registration runs or succeeded; never fails.
    Q_INVOKABLE void init(const QString& publicKey);
    Q_INVOKABLE void reset();

signals:
    void stateChanged();
    // The stored device id changed (the device list reads it again).
    void currentDeviceIdChanged();

private:
    void finish(quint64 attempt, const Kind kind, const QString& id, const AppError& error);

    DeviceService* service_;
    Preferences* prefs_;
    Options options_;
    Kind kind_ = Kind::idle;
    QString deviceId_;
    AppError error_;
    // Each registration and each reset take a new number; a result of an older one is dropped.
    quint64 attempt_ = 0;
};
