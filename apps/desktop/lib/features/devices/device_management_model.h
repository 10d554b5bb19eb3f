#pragma once

#include <QtQml/qqmlregistration.h>

#include <QDateTime>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QVariantList>
#include <memory>
#include <optional>

#include "shared/services/device_service.h"

class BackendClient;
class DeviceInitNotifier;
class Preferences;

// The line under a device's name: its status when not active, else "Aktif" or how long ago it
// was last seen (minutes under an hour, days from one day on, hours between).
QString deviceSubtitle(const RegisteredDevice& device, const QDateTime& now);
// "<number of active devices> perangkat aktif".
QString activeDevicesText(const QList<RegisteredDevice>& devices);

// The device management page: the account's devices as the backend lists them, this computer
// marked by the stored device id, and rename and revoke. The list is read when the page opens
// and after every reload; it lives as long as the page.
class DeviceManagementModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(State state READ state NOTIFY changed)
    // "Gagal memuat perangkat: " and the failure's text (failed state only).
    Q_PROPERTY(QString failureText READ failureText NOTIFY changed)
    Q_PROPERTY(QString headerText READ headerText NOTIFY changed)
    // One map per card: id, name, subtitle, isActive, isCurrent, canRevoke.
    Q_PROPERTY(QVariantList devices READ deviceMaps NOTIFY changed)
    // A reload runs while the last list stays on screen.
    Q_PROPERTY(bool refreshing READ refreshing NOTIFY changed)
public:
    enum class State { Loading, Failed, Loaded };  // capitalised for QML
    Q_ENUM(State)

    // Over the app's own backend client, preferences and device registration.
    explicit DeviceManagementModel(QObject* parent = nullptr);
    // `registration` (may be null) tells when the stored device id changes.
    DeviceManagementModel(BackendClient* client, Preferences* prefs, DeviceInitNotifier* registration,
                          QObject* parent = nullptr);
    ~DeviceManagementModel() override;

    State state() const { return state_; }
    QString failureText() const;
    QString headerText() const { return activeDevicesText(devices_); }
    const QList<RegisteredDevice>& devices() const { return devices_; }
    QVariantList deviceMaps() const;
    bool refreshing() const { return refreshing_; }
    std::optional<QString> currentDeviceId() const { return currentDeviceId_; }

    // Reads the list again (page open, refresh icon, pull, "Coba lagi", after a change).
    Q_INVOKABLE void load();
    // The rename dialog's answer: sent only when it is not blank and differs from the name.
    Q_INVOKABLE void rename(const QString& deviceId, const QString& newName);
    // The revoke dialog's yes: never for this computer nor for a device that is not active.
    Q_INVOKABLE void revoke(const QString& deviceId);

signals:
    void changed();
    // A rename or revoke that was sent has finished (a failure is not shown on the page).
    void actionFinished(bool ok);

private:
    const RegisteredDevice* find(const QString& deviceId) const;
    bool isCurrent(const RegisteredDevice& device) const;
    void readCurrentDeviceId();
    void afterAction(const VoidTask& task);

    QPointer<BackendClient> client_;
    Preferences* prefs_;
    std::unique_ptr<DeviceService> service_;
    State state_ = State::Loading;
    QList<RegisteredDevice> devices_;
    QString failure_;
    bool refreshing_ = false;
    std::optional<QString> currentDeviceId_;
    // Each load takes a new number; the answer of an overtaken load is dropped.
    quint64 generation_ = 0;
};
