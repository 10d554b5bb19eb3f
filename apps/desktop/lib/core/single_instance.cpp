#include "core/single_instance.h"

#include <QLocalSocket>
#include <QStandardPaths>

namespace {

constexpr int kAnswerMs = 3000;
const QByteArray kShow = "show\n";

// Asks a running app to show its window; true when one took the request.
bool _askRunning(const QString& path) {
    QLocalSocket socket;
    socket.connectToServer(path);
    if (!socket.waitForConnected(kAnswerMs)) return false;
    socket.write(kShow);
    if (!socket.waitForBytesWritten(kAnswerMs)) return false;
    // The app answers once it has taken the request, so a start that ends here leaves no doubt.
    return socket.waitForReadyRead(kAnswerMs) && socket.readAll().startsWith("ok");
}

}  // namespace

SingleInstance::SingleInstance(QString path, QObject* parent)
    : QObject(parent),
      path_(path.isEmpty()
                // Qt makes the runtime folder the user's own (0700) when the session has none.
                ? QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation) +
                      QStringLiteral("/larkspire-desktop")
                : std::move(path)) {
    server_.setSocketOptions(QLocalServer::UserAccessOption);
    connect(&server_, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* client = server_.nextPendingConnection()) {
            connect(client, &QLocalSocket::disconnected, client, &QObject::deleteLater);
            connect(client, &QLocalSocket::readyRead, this, [this, client] {
                if (!client->readAll().contains('\n')) return;
                client->write("ok\n");
                client->disconnectFromServer();
                emit showRequested();
            });
        }
    });
}

bool SingleInstance::handedOver() {
    if (_askRunning(path_)) return true;
    if (server_.listen(path_)) return false;
    // Another start may have begun listening meanwhile; else the socket was left by an app that
    // was killed.
    if (_askRunning(path_)) return true;
    QLocalServer::removeServer(path_);
    if (!server_.listen(path_)) qWarning("cannot listen on %s", qPrintable(path_));
    return false;
}
