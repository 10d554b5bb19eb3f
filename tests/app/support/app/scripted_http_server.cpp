/*
 * Serves scripted HTTP answers on loopback. Each connection's bytes gather in a property of its
 * socket until a whole request has arrived. serve then records the request in seen_ and asks
 * stepFor for a step: a route handler first, then the first script whose prefix matches, else a
 * 404. It acts on the step's kind, writing the answer at once, after a delay, or later from held_
 * when release runs it. paths, count, lastHeaders and requests only read seen_.
 */
#include "support/app/scripted_http_server.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QPointer>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>

namespace {

// The whole request (headers and a Content-Length body) once it has arrived; false while more is due.
bool _readRequest(const QByteArray& data, HttpRequest* out) {
    const qsizetype headEnd = data.indexOf("\r\n\r\n");
    if (headEnd < 0) return false;
    const QList<QByteArray> lines = data.left(headEnd).split('\n');
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const qsizetype colon = lines[i].indexOf(':');
        if (colon > 0)
            out->headers.insert(lines[i].left(colon).trimmed().toLower(), lines[i].mid(colon + 1).trimmed());
    }
    // A missing Content-Length means no body; with the head ending at 100 and a length of 20, at
    // least 124 bytes must be in before the request counts.
    const qsizetype length = out->headers.value("content-length", "0").toLongLong();
    if (data.size() < headEnd + 4 + length) return false;
    const QList<QByteArray> first = lines.first().trimmed().split(' ');
    out->method = first.value(0);
    // A target of "/rest/v1/x?a=1" gives the path "/rest/v1/x" and the query a=1.
    const QUrl target(QString::fromUtf8(first.value(1)));
    out->path = target.path();
    out->query = QUrlQuery(target);
    const QByteArray body = data.mid(headEnd + 4, length);
    // Wrapped in a list, so that any JSON value (also a bare string or number) reads.
    out->body = body.isEmpty() ? QJsonValue() : QJsonDocument::fromJson("[" + body + "]").array().first();
    return true;
}

}  // namespace

ScriptedHttpServer::ScriptedHttpServer() {
    // Port 0 lets the system pick a free port, which port() reads back.
    server_.listen(QHostAddress::LocalHost, 0);
    connect(&server_, &QTcpServer::newConnection, this, [this] {
        while (QTcpSocket* s = server_.nextPendingConnection()) {
            // Parented to the server so no socket outlives it; a closed socket deletes itself
            // later.
            s->setParent(this);
            connect(s, &QTcpSocket::readyRead, this, [this, s] { serve(s); });
            connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
        }
    });
}

void ScriptedHttpServer::script(const QString& pathPrefix, QList<Step> steps) {
    scripts_.append({pathPrefix, std::move(steps)});
}

QStringList ScriptedHttpServer::paths() const {
    QStringList out;
    for (const HttpRequest& r : seen_) out << r.path;
    return out;
}

int ScriptedHttpServer::count(const QString& pathPrefix) const {
    int n = 0;
    for (const HttpRequest& r : seen_) n += r.path.startsWith(pathPrefix) ? 1 : 0;
    return n;
}

QHash<QByteArray, QByteArray> ScriptedHttpServer::lastHeaders() const {
    return seen_.isEmpty() ? QHash<QByteArray, QByteArray>() : seen_.last().headers;
}

QList<HttpRequest> ScriptedHttpServer::requests(const QString& route) const {
    QList<HttpRequest> out;
    for (const HttpRequest& r : seen_) {
        if (r.route() == route) out << r;
    }
    return out;
}

int ScriptedHttpServer::release(const QString& route) {
    // take empties the route's queue, so a second release for the same route returns 0.
    const QList<std::function<void()>> sends = held_.take(route);
    for (const auto& send : sends) send();
    return static_cast<int>(sends.size());
}

ScriptedHttpServer::Step ScriptedHttpServer::stepFor(const HttpRequest& request) {
    const auto handler = routes_.constFind(request.route());
    if (handler != routes_.constEnd()) return handler.value()(request);
    for (auto& [prefix, steps] : scripts_) {
        if (!request.path.startsWith(prefix) || steps.isEmpty()) continue;
        // With steps [A, B] the first request takes A and every later one gets B, which is never
        // removed.
        return steps.size() > 1 ? steps.takeFirst() : steps.first();
    }
    return answer(404, R"({"message":"not scripted"})");
}

void ScriptedHttpServer::serve(QTcpSocket* socket) {
    // Bytes of an unfinished request wait on the socket itself, so each connection buffers apart.
    const QByteArray data = socket->property("buffer").toByteArray() + socket->readAll();
    HttpRequest request;
    if (!_readRequest(data, &request)) {
        socket->setProperty("buffer", data);
        return;
    }
    socket->setProperty("buffer", QByteArray());
    seen_.append(request);
    const QString route = request.route();
    const Step step = stepFor(request);
    // Emitted once the step is chosen and before any answer is written, so it precedes answered
    // for the same request.
    emit requestSeen(route);
    switch (step.kind) {
        case Step::Kind::close:
            socket->abort();
            return;
        case Step::Kind::garbage:
            socket->write("SMTP ready\r\n\r\n");
            socket->disconnectFromHost();
            return;
        case Step::Kind::hang:
            // Nothing is written and the connection stays open until the client drops it.
            return;
        case Step::Kind::answer:
        case Step::Kind::held:
            break;
    }
    QByteArray out = "HTTP/1.1 " + QByteArray::number(step.status) + " Scripted\r\n";
    out += "Content-Type: application/json\r\nConnection: close\r\n";
    out += "Content-Length: " + QByteArray::number(step.body.size()) + "\r\n\r\n" + step.body;
    // A held answer may outlive a connection the client gave up on.
    const auto send = [this, socket = QPointer<QTcpSocket>(socket), route, out] {
        // The socket becomes null once it has been deleted after its disconnect.
        if (!socket) return;
        socket->write(out);
        socket->disconnectFromHost();
        emit answered(route);
    };
    if (step.kind == Step::Kind::held) {
        held_[route].append(send);
    } else if (step.delayMs > 0) {
        // The socket is the timer's context, so a destroyed socket cancels the send.
        QTimer::singleShot(step.delayMs, socket, send);
    } else {
        send();
    }
}
