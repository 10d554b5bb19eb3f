#pragma once

#include <QJsonObject>
#include <QString>
#include <optional>

// A signed-in session as the auth service hands it out.
struct AuthSession {
    QString accessToken;
    QString refreshToken;
    qint64 expiresAt = 0;  // Unix seconds
    QString userId;
    QString email;
    QJsonObject user;

    bool expiresWithin(qint64 nowSecs, qint64 marginSecs) const { return expiresAt - marginSecs <= nowSecs; }
};

// Reads the session out of an auth answer ("access_token", "refresh_token", "expires_at" or
// "expires_in", "user"); none when a token is missing.
std::optional<AuthSession> sessionFromAuthAnswer(const QJsonObject& answer, qint64 nowSecs);
QJsonObject sessionToJson(const AuthSession& session);

// The stored sign-in: one JSON file readable by the user only (0600, in a 0700 folder).
namespace session_file {

std::optional<AuthSession> load(const QString& path);
// False when the file could not be written with its owner-only mode.
bool save(const QString& path, const AuthSession& session);
void remove(const QString& path);

}  // namespace session_file
