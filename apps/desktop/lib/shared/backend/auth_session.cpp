/*
 * Converts the auth service's JSON answer to an AuthSession and back, and keeps that session in
 * one owner-only file. load parses the file and passes it through sessionFromAuthAnswer, so the
 * JSON written by sessionToJson, which always holds an absolute expires_at, reads back as the same
 * session. save writes through QSaveFile, so a failed write leaves the previous file in place.
 */
#include "shared/backend/auth_session.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QSaveFile>

std::optional<AuthSession> sessionFromAuthAnswer(const QJsonObject& answer, qint64 nowSecs) {
    AuthSession s;
    s.accessToken = answer.value(QStringLiteral("access_token")).toString();
    s.refreshToken = answer.value(QStringLiteral("refresh_token")).toString();
    // Both tokens must be non-empty strings; otherwise there is no session, which also makes load
    // return none for such a file.
    if (s.accessToken.isEmpty() || s.refreshToken.isEmpty()) return std::nullopt;
    const QJsonValue expiresAt = answer.value(QStringLiteral("expires_at"));
    // An absolute expires_at wins; otherwise nowSecs plus expires_in, which is 3600 when absent:
    // nowSecs 1000 without expires_in gives 4600.
    if (expiresAt.isDouble()) {
        s.expiresAt = static_cast<qint64>(expiresAt.toDouble());
    } else {
        s.expiresAt =
            nowSecs + static_cast<qint64>(answer.value(QStringLiteral("expires_in")).toDouble(3600));
    }
    s.user = answer.value(QStringLiteral("user")).toObject();
    s.userId = s.user.value(QStringLiteral("id")).toString();
    s.email = s.user.value(QStringLiteral("email")).toString();
    return s;
}

QJsonObject sessionToJson(const AuthSession& s) {
    return QJsonObject{{QStringLiteral("access_token"), s.accessToken},
                       {QStringLiteral("refresh_token"), s.refreshToken},
                       {QStringLiteral("expires_at"), static_cast<double>(s.expiresAt)},
                       {QStringLiteral("user"), s.user}};
}

namespace session_file {

namespace {
constexpr QFileDevice::Permissions _ownerOnlyFile = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
constexpr QFileDevice::Permissions _ownerOnlyDir =
    QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner;
}  // namespace

std::optional<AuthSession> load(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return std::nullopt;
    const QJsonDocument doc = QJsonDocument::fromJson(f.readAll());
    if (!doc.isObject()) return std::nullopt;
    // With nowSecs 0, a file lacking expires_at gets 3600, long past, so the session counts as
    // expired at once.
    return sessionFromAuthAnswer(doc.object(), 0);
}

bool save(const QString& path, const AuthSession& session) {
    const QFileInfo info(path);
    QDir dir = info.absoluteDir();
    if (!dir.exists()) {
        // Only a folder created here gets the owner-only mode; an existing folder keeps its own.
        if (!dir.mkpath(QStringLiteral("."))) return false;
        QFile::setPermissions(dir.absolutePath(), _ownerOnlyDir);
    }
    QSaveFile f(path);
    if (!f.open(QIODevice::WriteOnly)) return false;
    // Narrow the mode before any token is written, so the file is never readable by others.
    if (!f.setPermissions(_ownerOnlyFile)) {
        f.cancelWriting();
        return false;
    }
    f.write(QJsonDocument(sessionToJson(session)).toJson(QJsonDocument::Compact));
    return f.commit();
}

void remove(const QString& path) {
    QFile::remove(path);
}

}  // namespace session_file
