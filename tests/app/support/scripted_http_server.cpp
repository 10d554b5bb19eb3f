/*
 * Listens on loopback on a port the system picks. It buffers each connection's bytes in a "buffer"
 * property until the request head and its Content-Length body have arrived, then records the path
 * and answers with the first script whose prefix matches. Sockets delete themselves when they
 * disconnect.
 */
#include "support/scripted_http_server.h"

#include <QTcpSocket>

ScriptedHttpServer::ScriptedHttpServer() {
    server_.listen(QHostAddress::LocalHost, 0);
    connect(&server_, &QTcpServer::newConnection, this, [this] {
        while (QTcpSocket* s = server_.nextPendingConnection()) {
            connect(s, &QTcpSocket::readyRead, this, [this, s] { serve(s); });
            connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
        }
    });
}

void ScriptedHttpServer::script(const QString& pathPrefix, QList<Step> steps) {
    scripts_.append({pathPrefix, std::move(steps)});
}

// Counts the recorded paths that start with `pathPrefix`.
int ScriptedHttpServer::count(const QString& pathPrefix) const {
    int n = 0;
    for (const QString& p : paths_) n += p.startsWith(pathPrefix) ? 1 : 0;
    return n;
}

void ScriptedHttpServer::serve(QTcpSocket* socket) {
    QByteArray buffer = socket->property("buffer").toByteArray() + socket->readAll();
    const qsizetype headEnd = buffer.indexOf("\r\n\r\n");
    if (headEnd < 0) {
        socket->setProperty("buffer", buffer);
        return;
    }
    // Lines are split on newline; trimmed() strips the trailing carriage return, and header names
    // are lowercased.
    const QList<QByteArray> lines = buffer.left(headEnd).split('\n');
    QHash<QByteArray, QByteArray> headers;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const qsizetype colon = lines[i].indexOf(':');
        if (colon > 0)
            headers.insert(lines[i].left(colon).trimmed().toLower(), lines[i].mid(colon + 1).trimmed());
    }
    const qsizetype length = headers.value("content-length", "0").toLongLong();
    // Example: a head ending at index 100 with Content-Length 20 needs 124 bytes. A request with
    // no Content-Length counts as having no body.
    if (buffer.size() < headEnd + 4 + length) {
        socket->setProperty("buffer", buffer);
        return;
    }
    socket->setProperty("buffer", QByteArray());

    const QList<QByteArray> requestLine = lines.first().trimmed().split(' ');
    // The second word of the request line, without its query: "GET /a?x=1 HTTP/1.1" gives "/a".
    const QString path = QString::fromUtf8(requestLine.value(1).split('?').first());
    paths_.append(path);
    lastHeaders_ = headers;

    Step step = answer(404, R"({"message":"not scripted"})");
    // Scripts are tried in the order they were added, and a prefix with no steps is passed over. A
    // step is taken off the list only while more than one remains, so for [close, answer] the
    // first request is closed and every later one gets the answer.
    for (auto& [prefix, steps] : scripts_) {
        if (!path.startsWith(prefix) || steps.isEmpty()) continue;
        step = steps.size() > 1 ? steps.takeFirst() : steps.first();
        break;
    }
    switch (step.kind) {
        case Step::Kind::close:
            socket->abort();
            return;
        case Step::Kind::garbage:
            socket->write("SMTP ready\r\n\r\n");
            socket->disconnectFromHost();
            return;
        // The socket stays open with no reply; its buffer is already cleared, so any later bytes
        // start a new request.
        case Step::Kind::hang:
            return;
        case Step::Kind::answer: {
            QByteArray out = "HTTP/1.1 " + QByteArray::number(step.status) + " Scripted\r\n";
            out += "Content-Type: application/json\r\nConnection: close\r\n";
            out += "Content-Length: " + QByteArray::number(step.body.size()) + "\r\n\r\n" + step.body;
            socket->write(out);
            socket->disconnectFromHost();
        }
    }
}
