#pragma once

#include <QtQml/qqmlregistration.h>

#include <QHash>
#include <QJsonObject>
#include <QJsonValue>
#include <QNetworkAccessManager>
#include <QObject>
#include <QTimer>
#include <QUrl>
#include <functional>
#include <optional>

#include "core/qml_instance.h"
#include "shared/backend/auth_session.h"
#include "shared/backend/backend_call.h"
#include "shared/backend/rest_query.h"

// The app's client of the hosted backend, speaking its public HTTP conventions:
//   auth      POST /auth/v1/otp, /auth/v1/verify, /auth/v1/token?grant_type=refresh_token, /auth/v1/logout
//   functions POST /functions/v1/<name>
//   tables    GET/POST /rest/v1/<table>?select=...
//   rpc       POST /rest/v1/rpc/<name>
// Every request carries "apikey: <publishable key>" and "Authorization: Bearer <access token>" (the
// publishable key when nobody is signed in). The session is kept in an owner-only file and refreshed
// shortly before it expires.
class BackendClient : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    QML_UNCREATABLE("the app's one backend client")
    Q_PROPERTY(bool signedIn READ signedIn NOTIFY authStateChanged)
    Q_PROPERTY(QString userEmail READ userEmail NOTIFY authStateChanged)
public:
    enum class AuthEvent { initialSession, signedIn, signedOut, tokenRefreshed };
    Q_ENUM(AuthEvent)

    struct Config {
        QUrl baseUrl;
        QString publishableKey;
        QString sessionFile;  // empty: the session lives in memory only
        int requestTimeoutMs = 30000;
        int refreshMarginSecs = 60;  // refresh this long before the access token expires
    };

    // The build settings, with the session file in the user's app data folder.
    static Config defaultConfig();

    explicit BackendClient(Config config, QObject* parent = nullptr);
    ~BackendClient() override;

    const Config& config() const { return config_; }

    // --- auth ---
    // Sends a one-time code to `email`; the account is created when missing.
    BackendCall* signInWithOtp(const QString& email);
    // Verifies the code; on success stores the session and emits signedIn.
    BackendCall* verifyOtp(const QString& email, const QString& code);
    // Local sign-out: drops the stored session at once (emits signedOut) and tells the backend.
    BackendCall* signOut();
    // Exchanges the refresh token for a new session (emits tokenRefreshed).
    BackendCall* refreshSession();
    // Reads the stored session; refreshes it in the background when it is expired or about to.
    void restoreSession();

    bool signedIn() const { return session_.has_value(); }
    // The sign-in the current session belongs to: a new number for every sign-in and restored
    // session, kept by token refreshes, 0 while signed out. A request belongs to the sign-in it was
    // made under and is never sent under another.
    quint64 signInId() const { return signInId_; }
    // What a request gets when the sign-in it was made under is gone before it could be sent.
    static AppError signedOutError();
    std::optional<AuthSession> currentSession() const { return session_; }
    QString userEmail() const { return session_ ? session_->email : QString(); }
    QString userId() const { return session_ ? session_->userId : QString(); }

    // --- data ---
    // POST /functions/v1/<name>; a status outside 200..299 fails with a function error carrying the
    // status and the decoded answer as details. `body` null sends no body.
    BackendCall* invokeFunction(const QString& name, const QJsonValue& body = QJsonValue(),
                                const QHash<QByteArray, QByteArray>& headers = {});
    BackendCall* select(const QString& table, const RestQuery& query);
    // Inserts one row (an object) or several (an array); succeeds with no data.
    BackendCall* insert(const QString& table, const QJsonValue& rows);
    BackendCall* rpc(const QString& name, const QJsonObject& params = {});

    static BackendClient* create(QQmlEngine* qml, QJSEngine* js) {
        return QmlInstance<BackendClient>::create(qml, js);
    }

    // For tests: the clock in Unix seconds.
    void setClock(std::function<qint64()> nowSecs) { now_ = std::move(nowSecs); }

signals:
    // Every change of the sign-in: sign-in, sign-out, token refresh, and the restored session.
    void authStateChanged(BackendClient::AuthEvent event);
    void signedInChanged();

private:
    enum class Service { auth, functions, rest };
    struct Outgoing {
        Service service;
        QByteArray method;
        QString path;
        QUrlQuery query;
        QJsonValue body;
        QHash<QByteArray, QByteArray> headers;
        bool needsFreshToken = true;
    };

    BackendCall* send(Outgoing out);
    void dispatch(const Outgoing& out, BackendCall* call);
    void finishReply(QNetworkReply* reply, Service service, BackendCall* call);
    void setSession(std::optional<AuthSession> session, AuthEvent event);
    void takeSession(std::optional<AuthSession> session, AuthEvent event);
    void scheduleRefresh();
    BackendCall* startRefresh();

    Config config_;
    QNetworkAccessManager nam_;
    std::optional<AuthSession> session_;
    quint64 signInId_ = 0;
    quint64 lastSignInId_ = 0;
    QTimer refreshTimer_;
    BackendCall* refreshing_ = nullptr;  // the one refresh under way, requests wait on it
    std::function<qint64()> now_;
};
