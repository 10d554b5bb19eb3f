/*
 * Backs the device management page. Free helpers format a device's subtitle and the active count,
 * and DeviceManagementModel turns DeviceService's list into maps for QML. load() moves between
 * Loading, Loaded and Failed and stamps each request with a generation number, so only the newest
 * answer lands. rename and revoke go through afterAction, which reloads on success and reports the
 * outcome. The current device id is read from preferences at construction and again whenever the
 * registration notifier says it changed.
 */
#include "features/devices/device_management_model.h"

#include <algorithm>

#include "core/preferences.h"
#include "core/user_text.h"
#include "features/common/app_objects.h"
#include "shared/backend/backend_client.h"
#include "shared/device_provider.h"

namespace {

// What the failure view names: the backend's own sentence, or what went wrong in words, never an
// exception class, an address or a port.
QString _failureForPerson(const AppError& e) {
    // Network-level kinds share one sentence whatever their message; any other kind shows its own
    // message only when readsAsSentence accepts it.
    switch (e.kind) {
        case AppError::Kind::socket:
        case AppError::Kind::client:
        case AppError::Kind::timeout:
            return QStringLiteral("Unable to reach the server. Check your internet connection.");
        default:
            break;
    }
    if (readsAsSentence(e.message)) return e.message;
    return QStringLiteral("Something went wrong. Please try again.");
}

}  // namespace

QString deviceSubtitle(const RegisteredDevice& device, const QDateTime& now) {
    if (!device.isActive()) return QStringLiteral("Status: ") + device.status;
    // An active device without a last-seen time has nothing to count from.
    if (!device.lastSeenAt) return QStringLiteral("Aktif");
    // A last-seen time ahead of this computer's clock reads as just now, not as a negative span.
    const qint64 minutes = std::max<qint64>(0, device.lastSeenAt->secsTo(now) / 60);
    const QString prefix = QStringLiteral("Terakhir dilihat ");
    // Integer division truncates at each step: 59 minutes stays 59 minutes, 90 minutes gives 1
    // hour, and 1500 minutes (25 hours) reaches 24 and gives 1 day.
    if (minutes < 60) return prefix + QString::number(minutes) + QStringLiteral(" menit lalu");
    const qint64 hours = minutes / 60;
    if (hours >= 24) return prefix + QString::number(hours / 24) + QStringLiteral(" hari lalu");
    return prefix + QString::number(hours) + QStringLiteral(" jam lalu");
}

QString activeDevicesText(const QList<RegisteredDevice>& devices) {
    const auto active =
        std::count_if(devices.begin(), devices.end(), [](const RegisteredDevice& d) { return d.isActive(); });
    return QString::number(active) + QStringLiteral(" perangkat aktif");
}

DeviceManagementModel::DeviceManagementModel(QObject* parent)
    : DeviceManagementModel(appobjects::backend(), appobjects::preferences(), appobjects::deviceInit(),
                            parent) {}

DeviceManagementModel::DeviceManagementModel(BackendClient* client, Preferences* prefs,
                                             DeviceInitNotifier* registration, QObject* parent)
    : QObject(parent), client_(client), prefs_(prefs) {
    // Without a client there is no service: load() then fails at once, and rename and revoke
    // return without sending.
    if (client) service_ = std::make_unique<DeviceService>(client);
    readCurrentDeviceId();
    if (registration) {
        // Re-reading the id and emitting changed refreshes the isCurrent and canRevoke flags on
        // the cards without reloading the list.
        connect(registration, &DeviceInitNotifier::currentDeviceIdChanged, this, [this] {
            readCurrentDeviceId();
            emit changed();
        });
    }
}

DeviceManagementModel::~DeviceManagementModel() = default;

void DeviceManagementModel::readCurrentDeviceId() {
    // No preference store means no current device, so no card is marked as this computer.
    currentDeviceId_ = prefs_ ? getCurrentDeviceId(*prefs_) : std::nullopt;
}

QString DeviceManagementModel::failureText() const {
    return state_ == State::Failed ? QStringLiteral("Gagal memuat perangkat: ") + failure_ : QString();
}

bool DeviceManagementModel::isCurrent(const RegisteredDevice& device) const {
    // An absent id never matches, not even a device whose id is empty.
    return currentDeviceId_ && device.id == *currentDeviceId_;
}

const RegisteredDevice* DeviceManagementModel::find(const QString& deviceId) const {
    for (const RegisteredDevice& d : devices_) {
        if (d.id == deviceId) return &d;
    }
    return nullptr;
}

QVariantList DeviceManagementModel::deviceMaps() const {
    // One clock reading serves every card, so all subtitles are measured from the same moment.
    const QDateTime now = QDateTime::currentDateTime();
    QVariantList out;
    for (const RegisteredDevice& d : devices_) {
        const bool current = isCurrent(d);
        out.append(QVariantMap{{QStringLiteral("id"), d.id},
                               {QStringLiteral("name"), d.name},
                               {QStringLiteral("subtitle"), deviceSubtitle(d, now)},
                               {QStringLiteral("isActive"), d.isActive()},
                               {QStringLiteral("isCurrent"), current},
                               {QStringLiteral("canRevoke"), !current && d.isActive()}});
    }
    return out;
}

void DeviceManagementModel::load() {
    // Incrementing before anything else makes a callback from an earlier load see a different
    // number and return without touching state.
    const quint64 generation = ++generation_;
    // A list on screen stays there while the new one is read; otherwise the loading view shows.
    if (state_ == State::Loaded) {
        refreshing_ = true;
    } else {
        state_ = State::Loading;
    }
    emit changed();
    // This path still emits the Loading or refreshing change first, then a second change for
    // Failed.
    if (!service_) {
        refreshing_ = false;
        state_ = State::Failed;
        failure_ = AppError::badState(QStringLiteral("no backend client")).text();
        emit changed();
        return;
    }
    service_->listDevices().then(this, [this, generation](const Result<QList<RegisteredDevice>>& r) {
        // An overtaken answer is dropped without clearing refreshing; the newest load's answer
        // does that.
        if (generation != generation_) return;
        refreshing_ = false;
        if (r) {
            devices_ = *r;
            state_ = State::Loaded;
        } else {
            // A failed refresh also clears the list, so the cards that were shown give way to the
            // failure view.
            devices_.clear();
            failure_ = _failureForPerson(r.error());
            state_ = State::Failed;
        }
        emit changed();
    });
}

void DeviceManagementModel::afterAction(const VoidTask& task) {
    task.then(this, [this](const Result<void>& r) {
        // Only a success reloads; a failed action leaves the list as it was. actionFinished comes
        // in both cases, before the reload's answer.
        if (r) load();
        emit actionFinished(bool(r));
    });
}

void DeviceManagementModel::rename(const QString& deviceId, const QString& newName) {
    const RegisteredDevice* device = find(deviceId);
    const QString name = newName.trimmed();
    // The name is compared after trimming, so " Laptop " against "Laptop" sends nothing. An id
    // missing from the current list is ignored.
    if (!device || !service_ || name.isEmpty() || name == device->name) return;
    afterAction(service_->renameDevice(deviceId, name));
}

void DeviceManagementModel::revoke(const QString& deviceId) {
    const RegisteredDevice* device = find(deviceId);
    // These are the same conditions as canRevoke, so a press from a stale card cannot revoke this
    // computer or an inactive device.
    if (!device || !service_ || isCurrent(*device) || !device->isActive()) return;
    afterAction(service_->revokeDevice(deviceId));
}
