/*
 * Wraps an edge-function call in a retry loop whose state lives in one shared _Attempts. Each
 * attempt first checks that the sign-in it started under is still current. An auth refusal signs
 * the user out and fails. A transient network error waits pauseMs and tries again while retries
 * remain, and anything else fails at once. isAuthFailure and isTransientNetworkError decide which
 * branch a failure takes.
 */
#include "shared/services/auth_recovery.h"

#include <QTimer>
#include <memory>

#include "shared/backend/backend_client.h"

std::optional<QString> extractErrorCode(const QJsonValue& details) {
    if (details.isObject()) {
        const QJsonValue code = details.toObject().value(QStringLiteral("code"));
        if (code.isUndefined() || code.isNull()) return std::nullopt;
        if (code.isString()) return code.toString();
        // A number comes back as its text, e.g. 401 as "401".
        if (code.isDouble()) return QString::number(code.toDouble());
        if (code.isBool()) return code.toBool() ? QStringLiteral("true") : QStringLiteral("false");
        return std::nullopt;
    }
    if (details.isString()) return details.toString();
    return std::nullopt;
}

bool isAuthFailure(const AppError& error) {
    const QString text = error.text();
    const bool claimText =
        text.contains(QLatin1String("invalid claim")) || text.contains(QLatin1String("missing sub claim"));
    switch (error.kind) {
        case AppError::Kind::function:
            // Function errors also count when the details carry the code "UNAUTHORIZED", either as
            // the member "code" or as the details text itself.
            return error.status == 401 || extractErrorCode(error.details) == QStringLiteral("UNAUTHORIZED") ||
                   claimText;
        case AppError::Kind::auth:
            return error.status == 401 || claimText;
        // Other error kinds are never auth failures, even with status 401.
        default:
            return false;
    }
}

bool isTransientNetworkError(const AppError& error) {
    static const char* const kMarks[] = {"SocketException",        "Failed host lookup", "Connection refused",
                                         "Network is unreachable", "ClientException",    "TimeoutException"};
    const QString text = error.text();
    // A plain case-sensitive substring search over the error text.
    for (const char* mark : kMarks) {
        if (text.contains(QLatin1String(mark))) return true;
    }
    return false;
}

namespace {

struct _Attempts {
    BackendClient* client;
    QString name;
    QJsonValue body;
    int transientRetries;
    AuthRecoveryOptions options;
    BackendCall* outer;
    quint64 signInId;  // the sign-in the call was made under; every attempt belongs to it
    int retries = 0;
};

// Held by shared_ptr so that retries and the sign-out callback keep the state alive after the call
// that created it returns.
void _attempt(const std::shared_ptr<_Attempts>& a) {
    // Also runs before each retry, so a sign-out during the pause ends the call with the
    // signed-out error instead of calling again.
    if (a->client->signInId() != a->signInId) return a->outer->fail(BackendClient::signedOutError());
    a->client->invokeFunction(a->name, a->body)->then(a->outer, [a](const BackendResult& r) {
        if (r.ok) return a->outer->succeed(r.status, r.data);
        if (isAuthFailure(r.error)) {
            const AppError first = r.error;
            // The refusal ends the sign-in the call was made under; a later one is not its to end.
            if (a->client->signedIn() && a->client->signInId() != a->signInId) return a->outer->fail(first);
            a->client->signOut()->then(a->outer, [a, first](const BackendResult& out) {
                // The original refusal is reported unless the sign-out itself failed, in which
                // case that error is reported.
                a->outer->fail(out.ok ? first : out.error);
            });
            return;
        }
        // With transientRetries 1 there are at most two calls: the first and one retry.
        if (a->retries < a->transientRetries && isTransientNetworkError(r.error)) {
            ++a->retries;
            QTimer::singleShot(a->options.pauseMs, a->outer, [a] { _attempt(a); });
            return;
        }
        a->outer->fail(r.error);
    });
}

}  // namespace

BackendCall* invokeFunctionWithAuthRecovery(BackendClient* client, const QString& name,
                                            const QJsonValue& body, int transientRetries,
                                            AuthRecoveryOptions options) {
    auto* outer = new BackendCall(client);
    _attempt(std::make_shared<_Attempts>(
        _Attempts{client, name, body, transientRetries, options, outer, client->signInId()}));
    return outer;
}
