#pragma once

#include <QtQml/qqmlregistration.h>

#include <QDateTime>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QVariantList>

#include "core/app_error.h"
#include "lk/expected.h"

class BackendClient;

// One in-app notification.
struct LkNotifItem {
    QString type;
    QString title;
    QString body;
    bool isRead = false;
    QDateTime createdAt;  // local time

    // The security icon for a new-device notice, else the bell.
    QString icon() const;

    static lk::Expected<LkNotifItem, AppError> fromJson(const QJsonObject& row);
};

// _timeAgo: "Just now", "5m lalu", "3j lalu", "2h lalu".
QString _timeAgo(const QDateTime& t, const QDateTime& now);

// NotificationsNotifier (notificationsProvider): the account's undismissed notifications, newest
// first, at most 50; one for the app's run, emptied at every sign-out so that nothing of one
// account reaches the next. The app only reads them.
class NotificationsNotifier : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(State state READ state NOTIFY changed)
    // One map per card: icon, title, body, isRead, timeText.
    Q_PROPERTY(QVariantList items READ itemMaps NOTIFY changed)
public:
    enum class State { Loading, Failed, Loaded };  // capitalised for QML
    Q_ENUM(State)

    explicit NotificationsNotifier(QObject* parent = nullptr);
    // Follows the sign-outs of `client` (may be null in tests).
    explicit NotificationsNotifier(BackendClient* client, QObject* parent = nullptr);

    State state() const { return state_; }
    const QList<LkNotifItem>& items() const { return items_; }
    QVariantList itemMaps() const;

    // Loads again, starting from loading; never fails (a failure is the failed state).
    Q_INVOKABLE void refresh();

signals:
    void changed();

private:
    // Back to loading with no list; a read still under way is dropped when it answers.
    void reset();

    QPointer<BackendClient> client_;
    State state_ = State::Loading;
    QList<LkNotifItem> items_;
    quint64 generation_ = 0;
};
