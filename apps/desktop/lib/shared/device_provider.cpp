/*
 * Keeps the backend's id for this computer in Preferences and runs its registration one attempt at
 * a time. DeviceInitNotifier goes from idle to loading on init, and finish then moves it to ready
 * or error, racing the registration against a timer. reset returns it to idle and clears the
 * stored id; it is also called on every sign-out. A counter of attempts ensures that only the
 * newest registration can end the loading state.
 */
#include "shared/device_provider.h"

#include <QTimer>

#include "core/preferences.h"
#include "core/user_text.h"
#include "shared/backend/backend_client.h"
#include "shared/services/device_service.h"

// An unset key gives none rather than an empty text.
std::optional<QString> getCurrentDeviceId(const Preferences& prefs) {
    const QVariant v = prefs.value(prefkeys::currentDeviceId);
    if (!v.isValid()) return std::nullopt;
    return v.toString();
}

void setCurrentDeviceId(Preferences& prefs, const QString& id) {
    prefs.setValue(prefkeys::currentDeviceId, id);
    prefs.sync();
}

void clearCurrentDeviceId(Preferences& prefs) {
    prefs.remove(prefkeys::currentDeviceId);
    prefs.sync();
}

QString deviceFriendlyMessage(const QString& text) {
    // A backend that cannot be reached reads as such, not as the socket's own words.
    if (text.contains(QLatin1String("network")) || text.startsWith(QLatin1String("SocketException")) ||
        text.startsWith(QLatin1String("ClientException"))) {
        return QStringLiteral("Unable to reach the server. Check your internet connection.");
    }
    if (text.contains(QLatin1String("timeout")) || text.contains(QLatin1String("Timeout"))) {
        return QStringLiteral("Unable to reach the server. Check your internet connection.");
    }
    // Texts of 100 characters or fewer that readsAsSentence accepts pass through unchanged; a
    // longer one, e.g. 150 characters, always gets the generic message.
    if (text.size() <= 100 && readsAsSentence(text)) return text;
    return QStringLiteral("Something went wrong. Please try again.");
}

DeviceInitNotifier::DeviceInitNotifier(DeviceService* service, Preferences* prefs, BackendClient* backend,
                                       Options options, QObject* parent)
    : QObject(parent), service_(service), prefs_(prefs), options_(options) {
    if (backend) {
        QObject::connect(backend, &BackendClient::authStateChanged, this, [this](BackendClient::AuthEvent e) {
            if (e == BackendClient::AuthEvent::signedOut) reset();
        });
    }
}

QString DeviceInitNotifier::friendlyMessage() const {
    return kind_ == Kind::error ? deviceFriendlyMessage(error_.text()) : QString();
}

void DeviceInitNotifier::init(const QString& publicKey) {
    // Calls made while a registration runs, or after one succeeded, do nothing; only idle and
    // error start a new one.
    if (kind_ == Kind::loading || kind_ == Kind::ready) return;
    const quint64 attempt = ++attempt_;
    kind_ = Kind::loading;
    emit stateChanged();
    // If the registration answers first, this timer's finish finds kind_ no longer loading and
    // does nothing; if the timer wins, the late answer is dropped the same way.
    QTimer::singleShot(options_.registerTimeoutMs, this, [this, attempt] {
        finish(attempt, Kind::error, {},
               AppError::timeout(QStringLiteral("Device registration did not answer in time")));
    });
    service_->registerDevice(publicKey).then(this, [this, attempt](const Result<QString>& r) {
        if (!r) return finish(attempt, Kind::error, {}, r.error());
        // Checked here and not only in finish, so a stale success never writes its id into
        // Preferences.
        if (attempt != attempt_ || kind_ != Kind::loading) return;
        setCurrentDeviceId(*prefs_, *r);
        emit currentDeviceIdChanged();
        finish(attempt, Kind::ready, *r, {});
    });
}

void DeviceInitNotifier::finish(quint64 attempt, const Kind kind, const QString& id, const AppError& error) {
    // A registration that timed out, or one still running at sign-out, changes nothing later.
    if (attempt != attempt_ || kind_ != Kind::loading) return;
    kind_ = kind;
    deviceId_ = id;
    error_ = error;
    emit stateChanged();
}

void DeviceInitNotifier::reset() {
    // Bumping attempt_ turns any pending answer or timeout of the previous registration into a
    // no-op.
    ++attempt_;
    kind_ = Kind::idle;
    deviceId_.clear();
    error_ = AppError();
    clearCurrentDeviceId(*prefs_);
    emit currentDeviceIdChanged();
    emit stateChanged();
}
