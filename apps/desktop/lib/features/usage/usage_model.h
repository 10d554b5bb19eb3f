#pragma once

#include <QtQml/qqmlregistration.h>

#include <QJsonObject>
#include <QObject>
#include <QPointer>

class BackendClient;
class BackendCall;

// `_map`: the value itself when it is an object, else an empty one.
QJsonObject _map(const QJsonValue& v);
// `_totalBytes`: "bytes_in" plus "bytes_out", each a number truncated toward zero, else 0.
qint64 _totalBytes(const QJsonObject& today);
// Today's "session_count" as text ("0" when absent).
QString sessionCountText(const QJsonObject& today);

// entitlementProvider with the usage tab's view of it: the answer of "get_entitlement", loaded at
// the first read, kept while the usage tab lives (one signed-in session) and reloaded only by
// refresh().
class UsageModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(State state READ state NOTIFY changed)
    Q_PROPERTY(QString totalText READ totalText NOTIFY changed)
    Q_PROPERTY(QString sessionsText READ sessionsText NOTIFY changed)
    Q_PROPERTY(bool refreshing READ refreshing NOTIFY changed)
public:
    enum class State { Loading, Failed, Loaded };  // capitalised for QML
    Q_ENUM(State)

    // The app's backend client.
    explicit UsageModel(QObject* parent = nullptr);
    explicit UsageModel(BackendClient* client, QObject* parent = nullptr);

    State state() const { return state_; }
    bool refreshing() const { return refreshing_; }
    const QJsonObject& answer() const { return answer_; }
    QString totalText() const;
    // "<count> sesi hari ini".
    QString sessionsText() const;

    // The first read starts the load; later reads keep what is there.
    Q_INVOKABLE void read();
    // _refresh: invalidate and load again (a failure shows through the state).
    Q_INVOKABLE void refresh();

signals:
    void changed();

private:
    QPointer<BackendClient> client_;
    State state_ = State::Loading;
    QJsonObject answer_;
    bool started_ = false;
    bool refreshing_ = false;
    quint64 generation_ = 0;
};

// Tells the usage tab that the app came back to the foreground, while the tab exists.
class AppResumeObserver : public QObject {
    Q_OBJECT
    QML_ELEMENT
public:
    explicit AppResumeObserver(QObject* parent = nullptr);

signals:
    void resumed();
};
