/*
 * Parses the backend's notification rows into items and keeps the account's list in a notifier
 * that QML reads as maps. refresh bumps a generation counter, shows loading and selects up to 50
 * undismissed rows, newest first. An answer is applied only if no later refresh or sign-out has
 * bumped the counter since. One bad row fails the whole load; no row is skipped. itemMaps works
 * out the relative time text on each read, against the current clock.
 */
#include "features/notifications/notifications_model.h"

#include <QJsonArray>

#include "features/common/app_objects.h"
#include "features/history/session_record.h"
#include "shared/backend/backend_client.h"

namespace {

AppError _rowError(const char* key) {
    return AppError::format(QStringLiteral("Notification row: bad \"%1\"").arg(QLatin1String(key)));
}

// A missing or null key reads as an empty text; only a present value that is not a string is an
// error.
lk::Expected<QString, AppError> _text(const QJsonObject& row, const char* key) {
    const QJsonValue v = row.value(QLatin1String(key));
    if (v.isUndefined() || v.isNull()) return QString();
    if (!v.isString()) return lk::unexpected(_rowError(key));
    return v.toString();
}

}  // namespace

QString LkNotifItem::icon() const {
    return type == QLatin1String("security_new_device") ? QStringLiteral("security")
                                                        : QStringLiteral("notifications_none");
}

lk::Expected<LkNotifItem, AppError> LkNotifItem::fromJson(const QJsonObject& row) {
    // The id must be a string but is not kept in the item; category is checked the same way and
    // then dropped.
    if (!row.value(QLatin1String("id")).isString()) return lk::unexpected(_rowError("id"));
    const auto category = _text(row, "category");
    if (!category) return lk::unexpected(category.error());
    LkNotifItem item;
    for (auto [key, field] :
         {std::pair{"type", &item.type}, std::pair{"title", &item.title}, std::pair{"body", &item.body}}) {
        auto t = _text(row, key);
        if (!t) return lk::unexpected(t.error());
        *field = std::move(*t);
    }
    // A missing or null is_read leaves the default false; any other value that is not a bool fails
    // the row.
    const QJsonValue read = row.value(QLatin1String("is_read"));
    if (read.isBool()) {
        item.isRead = read.toBool();
    } else if (!read.isUndefined() && !read.isNull()) {
        return lk::unexpected(_rowError("is_read"));
    }
    const QJsonValue created = row.value(QLatin1String("created_at"));
    if (!created.isString()) return lk::unexpected(_rowError("created_at"));
    const auto at = parseIsoDateTime(created.toString());
    if (!at) return lk::unexpected(_rowError("created_at"));
    item.createdAt = *at;
    return item;
}

QString _timeAgo(const QDateTime& t, const QDateTime& now) {
    // Example: 5 400 000 ms gives 90 minutes, which falls through to hours = 1 and the hour
    // suffix; 1500 minutes gives 25 hours and so 1 day. A time in the future gives a negative
    // count and "Just now".
    const qint64 minutes = t.msecsTo(now) / 60000;  // truncated toward zero
    if (minutes < 1) return QStringLiteral("Just now");
    if (minutes < 60) return QString::number(minutes) + QStringLiteral("m lalu");
    const qint64 hours = minutes / 60;
    if (hours < 24) return QString::number(hours) + QStringLiteral("j lalu");
    return QString::number(hours / 24) + QStringLiteral("h lalu");
}

NotificationsNotifier::NotificationsNotifier(QObject* parent)
    : NotificationsNotifier(appobjects::backend(), parent) {}

NotificationsNotifier::NotificationsNotifier(BackendClient* client, QObject* parent)
    : QObject(parent), client_(client) {
    if (!client) return;
    // reset does not load again; the list stays empty in the loading state until refresh is
    // called.
    connect(client, &BackendClient::authStateChanged, this, [this](BackendClient::AuthEvent e) {
        if (e == BackendClient::AuthEvent::signedOut) reset();
    });
}

void NotificationsNotifier::reset() {
    // Bumping the generation makes a select still under way fail the check in refresh's callback,
    // so one account's answer never lands after its sign-out.
    ++generation_;
    items_.clear();
    state_ = State::Loading;
    emit changed();
}

QVariantList NotificationsNotifier::itemMaps() const {
    const QDateTime now = QDateTime::currentDateTime();
    QVariantList out;
    for (const LkNotifItem& n : items_) {
        out.append(QVariantMap{{QStringLiteral("icon"), n.icon()},
                               {QStringLiteral("title"), n.title},
                               {QStringLiteral("body"), n.body},
                               {QStringLiteral("isRead"), n.isRead},
                               {QStringLiteral("timeText"), _timeAgo(n.createdAt, now)}});
    }
    return out;
}

void NotificationsNotifier::refresh() {
    const quint64 generation = ++generation_;
    state_ = State::Loading;
    emit changed();
    const auto fail = [this] {
        state_ = State::Failed;
        emit changed();
    };
    // With no client the failed state follows the loading change within the same call.
    if (!client_) return fail();
    const RestQuery query = RestQuery()
                                .eq(QStringLiteral("is_dismissed"), QStringLiteral("false"))
                                .order(QStringLiteral("created_at"), false, true)
                                .take(50);
    client_->select(QStringLiteral("notifications"), query)
        ->then(this, [this, generation, fail](const BackendResult& r) {
            if (generation != generation_) return;  // overtaken by a newer refresh
            if (!r.ok || !r.data.isArray()) return fail();
            QList<LkNotifItem> items;
            for (const QJsonValue& row : r.data.toArray()) {
                if (!row.isObject()) return fail();
                auto item = LkNotifItem::fromJson(row.toObject());
                if (!item) return fail();
                items.append(std::move(*item));
            }
            items_ = std::move(items);
            state_ = State::Loaded;
            emit changed();
        });
}
