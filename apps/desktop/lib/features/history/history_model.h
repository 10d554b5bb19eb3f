#pragma once

#include <QtQml/qqmlregistration.h>

#include <QList>
#include <QObject>
#include <QPointer>
#include <QVariantList>

#include "features/history/session_record.h"

class BackendClient;

// sessionHistoryProvider and the session history page: "get_session_history" read when the page
// opens, with up to four attempts (pauses of 1, 2 and 3 seconds between them).
class HistoryModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(State state READ state NOTIFY changed)
    // One map per card: serverName, statusLabel, statusTone, dateText, durationText, inText,
    // outText, reason (empty unless shown).
    Q_PROPERTY(QVariantList sessions READ sessions NOTIFY changed)
public:
    enum class State { Loading, Failed, Loaded };  // capitalised for QML
    Q_ENUM(State)

    struct Options {
        QList<int> retryPausesMs{1000, 2000, 3000};
    };

    explicit HistoryModel(QObject* parent = nullptr);
    HistoryModel(BackendClient* client, Options options, QObject* parent = nullptr);

    State state() const { return state_; }
    const QList<SessionRecord>& records() const { return records_; }
    QVariantList sessions() const;
    int attempts() const { return attempts_; }

    // Starts the load (the page calls it once it is shown).
    Q_INVOKABLE void load();

signals:
    void changed();

private:
    void attempt();
    void attemptFailed();

    QPointer<BackendClient> client_;
    Options options_;
    State state_ = State::Loading;
    QList<SessionRecord> records_;
    int attempts_ = 0;
    bool started_ = false;
};

// A session's close reason as the card says it: a sentence for each reason the app sends, a
// backend's own sentence as it is, and anything else (a code of the backend's) said plainly.
QString closeReasonText(const QString& reason);
// The card texts of one record, against `now`.
QVariantMap sessionCard(const SessionRecord& r, const QDateTime& now);
