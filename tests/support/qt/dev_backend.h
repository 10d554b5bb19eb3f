#pragma once

#include <QJsonObject>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QUrl>
#include <optional>

namespace test_support {

// A dev backend of its own for one test: a fresh database and outbox in a temporary folder, on a
// free loopback port chosen by the system. Extra command-line arguments may be given.
class DevBackend {
public:
    explicit DevBackend(QStringList extraArgs = {});
    ~DevBackend();
    DevBackend(const DevBackend&) = delete;
    DevBackend& operator=(const DevBackend&) = delete;

    // False when the program did not start or did not report its port.
    bool started() const { return port_ > 0; }
    QString startError() const { return error_; }
    int port() const { return port_; }
    QUrl url() const;
    QString dir() const { return tmp_.path(); }
    QString adminToken() const { return QStringLiteral("test-admin-token"); }

    // The newest code written to the outbox for `email`.
    std::optional<QString> latestCode(const QString& email) const;

    // POSTs a JSON body to an admin endpoint (loopback, admin token); returns the HTTP status.
    int admin(const QString& path, const QJsonObject& body) const;

private:
    QTemporaryDir tmp_;
    QProcess proc_;
    int port_ = 0;
    QString error_;
};

}  // namespace test_support
