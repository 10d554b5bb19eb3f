/*
 * Two fakes for the tunnel tests. FakeBridge points the core's environment variable at a fake
 * bridge program and talks to it through two files in its temporary folder: a script it writes for
 * the fake to follow, and a log where each line is one JSON object received, which received(),
 * commands() and waitForCommand() re-read. StubBackend is a local HTTP server that answers from a
 * table of handlers keyed by "METHOD path", records every request in arrival order and signals
 * each one as it is seen and when its reply is written. client() builds a BackendClient already
 * aimed at that server.
 */
#include "support/vpn_test_support.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileSystemWatcher>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QTcpSocket>

namespace vpntest {

// The previous core value is kept so the destructor can put it back; both files are created here
// so reads work before the fake has written anything.
FakeBridge::FakeBridge() : oldCore_(qgetenv("LARKSPIRE_VESK_CORE")) {
    qputenv("LARKSPIRE_VESK_CORE", QByteArrayLiteral(LK_FAKE_BRIDGE_PATH));
    qputenv("LK_FAKE_BRIDGE_SCRIPT", tmp_.filePath(QStringLiteral("script")).toUtf8());
    qputenv("LK_FAKE_BRIDGE_LOG", tmp_.filePath(QStringLiteral("log")).toUtf8());
    script(QByteArray());
    QFile log(tmp_.filePath(QStringLiteral("log")));
    log.open(QIODevice::WriteOnly);
}

FakeBridge::~FakeBridge() {
    qputenv("LARKSPIRE_VESK_CORE", oldCore_);
    qunsetenv("LK_FAKE_BRIDGE_SCRIPT");
    qunsetenv("LK_FAKE_BRIDGE_LOG");
}

void FakeBridge::script(const QByteArray& text) {
    QFile f(tmp_.filePath(QStringLiteral("script")));
    // Truncating makes each call replace the whole script; if the file cannot be opened the
    // previous script stays.
    if (f.open(QIODevice::WriteOnly | QIODevice::Truncate)) f.write(text);
}

QList<QJsonObject> FakeBridge::received() const {
    QList<QJsonObject> out;
    QFile f(tmp_.filePath(QStringLiteral("log")));
    if (!f.open(QIODevice::ReadOnly)) return out;
    while (!f.atEnd()) out << QJsonDocument::fromJson(f.readLine()).object();
    return out;
}

QStringList FakeBridge::commands() const {
    QStringList out;
    for (const auto& o : received()) out << o.value(QStringLiteral("command")).toString();
    return out;
}

// Re-reads the whole log until at least n entries carry the command; the watcher wakes the loop
// when the file changes, and each wait is bounded by the time left, at least 1 ms, returning false
// once the deadline passes.
bool FakeBridge::waitForCommand(const QString& command, int n, int timeoutMs) const {
    QFileSystemWatcher watcher({tmp_.filePath(QStringLiteral("log"))});
    QSignalSpy spy(&watcher, &QFileSystemWatcher::fileChanged);
    const QDeadlineTimer deadline(timeoutMs);
    while (commands().count(command) < n) {
        if (deadline.hasExpired()) return false;
        spy.wait(static_cast<int>(std::max<qint64>(1, deadline.remainingTime())));
    }
    return true;
}

StubBackend::StubBackend() {
    // Port 0 lets the system choose a free port; url() reads the chosen one back.
    server_.listen(QHostAddress::LocalHost, 0);
    QObject::connect(&server_, &QTcpServer::newConnection, this, [this] {
        while (QTcpSocket* s = server_.nextPendingConnection()) {
            // Sockets are parented to the stub so they are destroyed with it; readyRead can fire
            // several times for one request, which is why serve() buffers.
            s->setParent(this);
            QObject::connect(s, &QTcpSocket::readyRead, this, [this, s] { serve(s); });
            QObject::connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
        }
    });
}

QUrl StubBackend::url() const {
    return QUrl(QStringLiteral("http://127.0.0.1:%1").arg(server_.serverPort()));
}

std::unique_ptr<BackendClient> StubBackend::client() const {
    BackendClient::Config c;
    c.baseUrl = url();
    c.publishableKey = QStringLiteral("stub-key");
    c.requestTimeoutMs = 10000;
    return std::make_unique<BackendClient>(c);
}

// Filters the recorded requests by the route key, keeping their arrival order.
QList<StubRequest> StubBackend::requests(const QString& route) const {
    QList<StubRequest> out;
    for (const auto& [r, req] : seen_) {
        if (r == route) out << req;
    }
    return out;
}

void StubBackend::serve(QTcpSocket* socket) {
    // Collect the whole request (headers and a Content-Length body) before answering.
    QByteArray data = socket->property("lk_data").toByteArray() + socket->readAll();
    socket->setProperty("lk_data", data);
    const qsizetype headEnd = data.indexOf("\r\n\r\n");
    if (headEnd < 0) return;
    const QList<QByteArray> lines = data.left(headEnd).split('\n');
    StubRequest req;
    // A request line such as "POST /v1/x?a=1 HTTP/1.1" gives method POST, path /v1/x and query
    // a=1.
    const QList<QByteArray> first = lines.first().trimmed().split(' ');
    if (first.size() < 2) return;
    req.method = first[0];
    const QUrl target(QString::fromUtf8(first[1]));
    req.path = target.path();
    req.query = QUrlQuery(target);
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const qsizetype colon = lines[i].indexOf(':');
        if (colon > 0)
            req.headers.insert(lines[i].left(colon).trimmed().toLower(), lines[i].mid(colon + 1).trimmed());
    }
    const qsizetype length = req.headers.value("content-length", "0").toLongLong();
    // Example: headers ending at index 100 with Content-Length 20 need at least 100 + 4 + 20 = 124
    // bytes before answering.
    if (data.size() < headEnd + 4 + length) return;
    const QByteArray body = data.mid(headEnd + 4, length);
    // Wrapping the body in brackets lets a bare string or number parse as well as an object or
    // array.
    req.body = body.isEmpty() ? QJsonValue() : QJsonDocument::fromJson("[" + body + "]").array().first();
    socket->setProperty("lk_data", QByteArray());

    // The key joins method and path, for example "GET /v1/devices"; the query is not part of it.
    const QString route = QString::fromLatin1(req.method) + QLatin1Char(' ') + req.path;
    seen_.append({route, req});
    const auto it = routes_.find(route);
    // A request with no registered handler gets 404 with a message body.
    const StubAnswer a =
        it == routes_.end()
            ? StubAnswer{404, QJsonObject{{QStringLiteral("message"), QStringLiteral("no route")}}}
            : it.value()(req);
    emit requestSeen(route);
    // A hanging answer is recorded and signalled but never written, leaving the client to time
    // out.
    if (a.hang) return;
    QByteArray payload;
    if (!a.body.isUndefined() && !a.body.isNull()) {
        // The reverse of the bracket trick: a one-element array is serialized and its brackets
        // stripped, so a string body "ok" is written as "ok" with its quotes.
        const QByteArray w = QJsonDocument(QJsonArray{a.body}).toJson(QJsonDocument::Compact);
        payload = w.mid(1, w.size() - 2);
    }
    QByteArray head =
        "HTTP/1.1 " + QByteArray::number(a.status) + " X\r\nContent-Type: application/json\r\n" +
        "Content-Length: " + QByteArray::number(payload.size()) + "\r\nConnection: close\r\n\r\n";
    // With the socket as the timer's context, a socket destroyed before the delay ends gets no
    // reply and no answered signal.
    QTimer::singleShot(a.delayMs, socket, [this, socket, route, reply = head + payload] {
        socket->write(reply);
        socket->disconnectFromHost();
        emit answered(route);
    });
}

}  // namespace vpntest
