#pragma once

#include <QJsonObject>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>
#include <memory>
#include <optional>

#include "shared/backend/backend_call.h"
#include "shared/backend/backend_client.h"

namespace apptest {

// Waits (on the event loop) until `call` finishes and returns its result; a failed result with
// the text "test: no answer" when it did not finish within `timeoutMs`.
BackendResult await(BackendCall* call, int timeoutMs = 15000);

// A dev backend of its own for one test: a fresh database and outbox in a temporary folder, on a
// free loopback port chosen by the system. Extra command-line arguments may be given.
class DevBackend {
public:
    explicit DevBackend(QStringList extraArgs = {});
    ~DevBackend();

    // False when the program did not start or did not report its port.
    bool started() const { return port_ > 0; }
    QString startError() const { return error_; }
    int port() const { return port_; }
    QUrl url() const;
    QString dir() const { return tmp_.path(); }
    QString adminToken() const { return QStringLiteral("test-admin-token"); }

    // The newest code written to the outbox for `email`.
    std::optional<QString> latestCode(const QString& email) const;

    // A client of this backend with its own session file; `now` replaces the clock when given.
    std::unique_ptr<BackendClient> client(const QString& sessionName = QStringLiteral("session.json")) const;
    // Requests a code, reads it from the outbox and verifies it. False on any failure.
    bool signIn(BackendClient& client, const QString& email) const;

    // POSTs a JSON body to an admin endpoint (loopback, admin token); returns the HTTP status.
    int admin(const QString& path, const QJsonObject& body) const;

private:
    QTemporaryDir tmp_;
    QProcess proc_;
    int port_ = 0;
    QString error_;
};

}  // namespace apptest
