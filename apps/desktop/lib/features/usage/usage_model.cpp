/*
 * Loads the backend's "get_entitlement" answer and turns today's usage into text for the screen.
 * read() starts the first load. refresh() starts a new load each time and tags it with a
 * generation, so only the newest answer is stored. totalText and sessionsText dig usage.today out
 * of the stored answer, and any missing level falls back to an empty object. AppResumeObserver
 * reports the application becoming active.
 */
#include "features/usage/usage_model.h"

#include <QGuiApplication>
#include <cmath>

#include "features/common/app_objects.h"
#include "features/common/json_text.h"
#include "features/usage/format_bytes.h"
#include "shared/backend/backend_client.h"

QJsonObject _map(const QJsonValue& v) {
    // Missing, null or non-object values become an empty object, so lookups can be chained without
    // checks.
    return v.isObject() ? v.toObject() : QJsonObject();
}

namespace {

qint64 _count(const QJsonValue& v) {
    if (!v.isDouble()) return 0;
    // The value is truncated toward zero: 12.9 gives 12 and -3.7 gives -3. A value that is not a
    // number gives 0.
    const double d = std::trunc(v.toDouble());
    // Beyond what a byte count can hold: not a number of bytes.
    if (!std::isfinite(d) || std::fabs(d) > 9.0e18) return 0;
    return static_cast<qint64>(d);
}

}  // namespace

qint64 _totalBytes(const QJsonObject& today) {
    // Example: bytes_in 1000 and bytes_out 200 give 1200. A missing side counts as 0.
    return _count(today.value(QLatin1String("bytes_in"))) + _count(today.value(QLatin1String("bytes_out")));
}

QString sessionCountText(const QJsonObject& today) {
    const QJsonValue v = today.value(QLatin1String("session_count"));
    if (v.isUndefined() || v.isNull()) return QStringLiteral("0");
    // Any other value is converted by jsonValueText, whatever its JSON type.
    return jsonValueText(v);
}

UsageModel::UsageModel(QObject* parent) : UsageModel(appobjects::backend(), parent) {}

UsageModel::UsageModel(BackendClient* client, QObject* parent) : QObject(parent), client_(client) {}

QString UsageModel::totalText() const {
    // When the answer has no usage.today, the total is 0 and shows as "0 B".
    return formatBytes(
        _totalBytes(_map(_map(answer_.value(QLatin1String("usage"))).value(QLatin1String("today")))));
}

QString UsageModel::sessionsText() const {
    return sessionCountText(_map(_map(answer_.value(QLatin1String("usage"))).value(QLatin1String("today")))) +
           QStringLiteral(" sesi hari ini");
}

void UsageModel::read() {
    // started_ is also set by refresh(), so a read() after a refresh does nothing.
    if (started_) return;
    started_ = true;
    refresh();
}

void UsageModel::refresh() {
    // Each load gets a new number; the reply handler compares it with the current one.
    const quint64 generation = ++generation_;
    started_ = true;
    // A reload keeps showing what is there (list or failure) until its answer arrives.
    refreshing_ = true;
    emit changed();
    // With no client, either never given or already destroyed, the load fails at once without a
    // request.
    if (!client_) {
        refreshing_ = false;
        state_ = State::Failed;
        emit changed();
        return;
    }
    client_->invokeFunction(QStringLiteral("get_entitlement"))
        ->then(this, [this, generation](const BackendResult& r) {
            if (generation != generation_) return;  // an older load, overtaken by a refresh
            refreshing_ = false;
            if (r.ok) {
                // A failed reload leaves the previous answer_ in place and only moves the state to
                // Failed.
                answer_ = _map(r.data);
                state_ = State::Loaded;
            } else {
                state_ = State::Failed;
            }
            emit changed();
        });
}

AppResumeObserver::AppResumeObserver(QObject* parent) : QObject(parent) {
    // Only the change to the active state emits resumed; every other application state is ignored.
    connect(qGuiApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState s) {
        if (s == Qt::ApplicationActive) emit resumed();
    });
}
