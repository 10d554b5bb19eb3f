#pragma once

#include <QJsonValue>
#include <QString>
#include <optional>

#include "core/app_error.h"
#include "shared/backend/backend_call.h"

class BackendClient;

struct AuthRecoveryOptions {
    int pauseMs = 1500;  // between a transient failure and the next attempt
};

// An edge-function call (POST) that signs the user out when the backend says the sign-in is no
// longer valid and retries passing network failures up to `transientRetries` times. Finishes with
// the function's answer or the last error, unchanged.
BackendCall* invokeFunctionWithAuthRecovery(BackendClient* client, const QString& name,
                                            const QJsonValue& body, int transientRetries = 0,
                                            AuthRecoveryOptions options = {});

bool isTransientNetworkError(const AppError& error);
bool isAuthFailure(const AppError& error);
// The "code" of an error's details: an object's member "code" as text, a text itself, else none.
std::optional<QString> extractErrorCode(const QJsonValue& details);
