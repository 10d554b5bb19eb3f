/*
 * Turns an AppError into the one-line text the screens match on, builds each simple kind through
 * one helper, and maps Qt's network errors onto those kinds. The kind picks the prefix and layout
 * in text(). The status, details and code fields appear only in the function, auth and rest forms,
 * and argumentName appears only in argument errors. appErrorFromNetwork is the entry point for a
 * failed reply: it picks the kind from Qt's error code and writes the host, the port or the whole
 * URL into the message.
 */
#include "core/app_error.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUrl>

namespace {

// Writes the decoded answer body on one line: objects and arrays as compact JSON, strings as they
// are, numbers through QString::number, and anything else (null or undefined) as "null".
QString _detailsText(const QJsonValue& details) {
    if (details.isObject())
        return QString::fromUtf8(QJsonDocument(details.toObject()).toJson(QJsonDocument::Compact));
    if (details.isArray())
        return QString::fromUtf8(QJsonDocument(details.toArray()).toJson(QJsonDocument::Compact));
    if (details.isString()) return details.toString();
    if (details.isDouble()) return QString::number(details.toDouble());
    if (details.isBool()) return details.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    return QStringLiteral("null");
}

}  // namespace

QString AppError::text() const {
    switch (kind) {
        case Kind::socket:
            return QStringLiteral("SocketException: ") + message;
        case Kind::client:
            return QStringLiteral("ClientException: ") + message;
        case Kind::timeout:
            return QStringLiteral("TimeoutException: ") + message;
        case Kind::state:
            return QStringLiteral("Bad state: ") + message;
        case Kind::function:
            // The first arg() fills %1 with the status, and the two-string arg() then fills %2
            // with the details and %3 with the message. For example, status 404, details {"a":1}
            // and message "Not Found" give "FunctionException(status: 404, details: {"a":1},
            // reasonPhrase: Not Found)".
            return QStringLiteral("FunctionException(status: %1, details: %2, reasonPhrase: %3)")
                .arg(status)
                .arg(_detailsText(details), message);
        case Kind::auth:
            return QStringLiteral("AuthApiException(message: %1, statusCode: %2, code: %3)")
                .arg(message)
                .arg(status)
                .arg(code.isEmpty() ? QStringLiteral("null") : code);
        case Kind::rest:
            // When the backend gave no code, the HTTP status stands in for it: status 409 with an
            // empty code reads "code: 409". The three-string arg() fills every marker in one pass,
            // so a "%2" inside the message is not filled again.
            return QStringLiteral("PostgrestException(message: %1, code: %2, details: %3, hint: null)")
                .arg(message, code.isEmpty() ? QString::number(status) : code, _detailsText(details));
        case Kind::format:
            return QStringLiteral("FormatException: ") + message;
        case Kind::argument:
            return argumentName.isEmpty()
                       ? QStringLiteral("Invalid argument(s): ") + message
                       : QStringLiteral("Invalid argument(s) (%1): %2").arg(argumentName, message);
    }
    // Reached only when kind holds a value outside the enum; the bare message is returned then.
    return message;
}

namespace {
// Leaves status at 0, details at a null QJsonValue and code and argumentName empty, so text()
// writes "null" for details and code in these errors.
AppError _make(AppError::Kind kind, const QString& message) {
    AppError e;
    e.kind = kind;
    e.message = message;
    return e;
}
}  // namespace

AppError AppError::socket(const QString& message) {
    return _make(Kind::socket, message);
}
AppError AppError::client(const QString& message) {
    return _make(Kind::client, message);
}
AppError AppError::timeout(const QString& message) {
    return _make(Kind::timeout, message);
}
AppError AppError::badState(const QString& message) {
    return _make(Kind::state, message);
}
AppError AppError::format(const QString& message) {
    return _make(Kind::format, message);
}
AppError AppError::argument(const QString& name, const QString& message) {
    AppError e = _make(Kind::argument, message);
    e.argumentName = name;
    return e;
}

// This suffix is used only by the two client branches below.
AppError appErrorFromNetwork(QNetworkReply::NetworkError error, const QString& qtMessage, const QUrl& url) {
    const QString uri = QStringLiteral(", uri=") + url.toString();
    switch (error) {
        case QNetworkReply::ConnectionRefusedError:
            // QUrl::port() gives -1 when the URL names no port, so the text then reads "port =
            // -1".
            return AppError::socket(QStringLiteral("Connection refused (%1), address = %2, port = %3")
                                        .arg(qtMessage, url.host())
                                        .arg(url.port()));
        case QNetworkReply::HostNotFoundError:
            return AppError::socket(
                QStringLiteral("Failed host lookup: '%1' (%2)").arg(url.host(), qtMessage));
        case QNetworkReply::NetworkSessionFailedError:
        case QNetworkReply::TemporaryNetworkFailureError:
        case QNetworkReply::BackgroundRequestNotAllowedError:
        case QNetworkReply::UnknownNetworkError:
            return AppError::socket(QStringLiteral("Network is unreachable (%1)").arg(qtMessage));
        // A cancelled reply counts as a time-out here, and the message names the full URL rather
        // than just the host.
        case QNetworkReply::TimeoutError:
        case QNetworkReply::OperationCanceledError:
            return AppError::timeout(QStringLiteral("No answer in time from ") + url.toString());
        case QNetworkReply::RemoteHostClosedError:
            return AppError::client(QStringLiteral("Connection closed before full header was received") +
                                    uri);
        // Any other Qt error becomes a client error that carries Qt's own message followed by ",
        // uri=" and the URL.
        default:
            return AppError::client(qtMessage + uri);
    }
}
