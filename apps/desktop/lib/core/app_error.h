#pragma once

#include <QJsonValue>
#include <QNetworkReply>
#include <QString>

// An error as the app's screens see it. text() is the form the keyword tables read: a network
// failure begins "SocketException", an HTTP client failure "ClientException", a time-out
// "TimeoutException", a state error "Bad state: ".
struct AppError {
    enum class Kind {
        socket,    // could not reach the host (refused, lookup failed, unreachable)
        client,    // the HTTP exchange itself broke (closed early, protocol, proxy, TLS)
        timeout,   // no answer in time
        state,     // the app found a value it cannot go on with
        function,  // an edge function answered outside 200..299
        auth,      // the auth service refused
        rest,      // a table or remote procedure call was refused
        format,    // an answer that does not decode or has the wrong shape
        argument,  // a caller's value was refused before any call
    };

    Kind kind = Kind::state;
    QString message;
    int status = 0;        // HTTP status when there was an answer
    QJsonValue details;    // decoded answer body (object, text or null)
    QString code;          // the backend's own error code, when it gave one
    QString argumentName;  // argument errors only

    QString text() const;

    static AppError socket(const QString& message);
    static AppError client(const QString& message);
    static AppError timeout(const QString& message);
    static AppError badState(const QString& message);
    static AppError format(const QString& message);
    static AppError argument(const QString& name, const QString& message);
};

// The one place where Qt's network errors become the app's error forms; `url` names the server
// in socket errors and ends client errors, as the hosted backend's own clients write them.
AppError appErrorFromNetwork(QNetworkReply::NetworkError error, const QString& qtMessage, const QUrl& url);
