/*
 * FakeBridge points the core's program variable at the scripted bridge and gives it a script and a
 * log in its own temporary folder; script() rewrites the script, which the bridge reads again
 * before each request, and the read helpers parse the log back. The destructor restores the
 * program variable and removes the other two. StubBackend turns each StubAnswer into a status,
 * JSON payload and delay for the scripted HTTP server.
 */
#include "support/vpn/vpn_test_support.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileSystemWatcher>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSignalSpy>

namespace vpntest {

// The old value is taken before the constructor body overwrites it.
FakeBridge::FakeBridge() : oldCore_(qgetenv("LARKSPIRE_VESK_CORE")) {
    qputenv("LARKSPIRE_VESK_CORE", QByteArrayLiteral(LK_FAKE_BRIDGE_PATH));
    qputenv("LK_FAKE_BRIDGE_SCRIPT", tmp_.filePath(QStringLiteral("script")).toUtf8());
    qputenv("LK_FAKE_BRIDGE_LOG", tmp_.filePath(QStringLiteral("log")).toUtf8());
    // An empty script still exists, so without rules only health and shutdown answer ok.
    script(QByteArray());
    // An empty log exists from the start, so received() finds a file and a QFileSystemWatcher has
    // one to watch.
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
    if (f.open(QIODevice::WriteOnly | QIODevice::Truncate)) f.write(text);
}

QList<QJsonObject> FakeBridge::received() const {
    QList<QJsonObject> out;
    // A line that is no JSON object becomes an empty object, so the list keeps one entry per line.
    for (const QByteArray& line : receivedLines()) out << QJsonDocument::fromJson(line).object();
    return out;
}

QList<QByteArray> FakeBridge::receivedLines() const {
    QList<QByteArray> out;
    QFile f(tmp_.filePath(QStringLiteral("log")));
    if (!f.open(QIODevice::ReadOnly)) return out;
    while (!f.atEnd()) {
        QByteArray line = f.readLine();
        if (line.endsWith('\n')) line.chop(1);
        out << line;
    }
    return out;
}

QStringList FakeBridge::commands() const {
    QStringList out;
    for (const auto& o : received()) out << o.value(QStringLiteral("command")).toString();
    return out;
}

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

void StubBackend::on(const QString& route, Handler handler) {
    ScriptedHttpServer::on(route, [handler = std::move(handler)](const StubRequest& request) {
        const StubAnswer a = handler(request);
        if (a.hang) return hang();
        QByteArray payload;
        // For a body "x" the list is ["x"] and cutting off the brackets leaves "x"; an undefined
        // or null body sends no payload at all.
        if (!a.body.isUndefined() && !a.body.isNull()) {
            // Wrapped in a list, so that any JSON value (also a bare string) is written.
            const QByteArray w = QJsonDocument(QJsonArray{a.body}).toJson(QJsonDocument::Compact);
            payload = w.mid(1, w.size() - 2);
        }
        return ScriptedHttpServer::answer(a.status, payload, a.delayMs);
    });
}

std::unique_ptr<BackendClient> StubBackend::client() const {
    BackendClient::Config c;
    c.baseUrl = url();
    c.publishableKey = QStringLiteral("stub-key");
    c.requestTimeoutMs = 10000;
    return std::make_unique<BackendClient>(c);
}

}  // namespace vpntest
