#pragma once

#include <QJsonDocument>
#include <QJsonObject>
#include <QString>
#include <memory>

#include "shared/backend/backend_call.h"
#include "shared/backend/backend_client.h"
#include "support/qt/dev_backend.h"

namespace apptest {

// Waits (on the event loop) until `call` finishes and returns its result; a failed result with
// the text "test: no answer" when it did not finish within `timeoutMs`.
BackendResult await(BackendCall* call, int timeoutMs = 15000);

// The object a JSON text holds (empty when it holds none).
inline QJsonObject parse(const char* text) {
    return QJsonDocument::fromJson(QByteArray(text)).object();
}

// The dev backend runner with clients of the app's own.
class DevBackend : public test_support::DevBackend {
public:
    using test_support::DevBackend::DevBackend;

    // A client of this backend with its own session file.
    std::unique_ptr<BackendClient> client(const QString& sessionName = QStringLiteral("session.json")) const;
    // Requests a code, reads it from the outbox and verifies it. False on any failure.
    bool signIn(BackendClient& client, const QString& email) const;
};

}  // namespace apptest
