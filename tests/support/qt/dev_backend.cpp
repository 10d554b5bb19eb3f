/*
 * Starts the dev backend program as a child process for one test and talks to it. The constructor
 * passes port 0, the temporary folder as data folder, the admin token and --fresh, then reads
 * standard output line by line until the program reports its port; started() stays false while the
 * port is 0. latestCode reads the outbox file that the program writes into the same temporary
 * folder, and admin posts JSON to the running program at url(). The destructor ends the program,
 * first gently and then by force.
 */
#include "support/qt/dev_backend.h"

#include <QFile>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QSignalSpy>

namespace test_support {

DevBackend::DevBackend(QStringList extraArgs) {
    const QString program = QStringLiteral(LK_DEVBACKEND_PATH);
    QStringList args = {
        QStringLiteral("--port"),        QStringLiteral("0"), QStringLiteral("--data-dir"), tmp_.path(),
        QStringLiteral("--admin-token"), adminToken(),        QStringLiteral("--fresh")};
    args += extraArgs;
    proc_.setProcessChannelMode(QProcess::SeparateChannels);
    proc_.start(program, args);
    // On failure to start, port_ stays 0 so started() is false and error_ holds the reason.
    if (!proc_.waitForStarted(10000)) {
        error_ = QStringLiteral("cannot start ") + program + QStringLiteral(": ") + proc_.errorString();
        return;
    }
    // The first line names the port: "listening on http://127.0.0.1:<port>".
    static const QRegularExpression line(QStringLiteral("listening on http://127\\.0\\.0\\.1:(\\d+)"));
    QByteArray seen;
    while (port_ == 0) {
        // Buffered lines are used before waiting, because a line already read into the buffer
        // raises no new readyRead; each wait gives up after 10 s.
        if (!proc_.canReadLine() && !proc_.waitForReadyRead(10000)) {
            // Everything read so far and the program's error output go into the message, so a
            // failed start shows what the program said.
            error_ =
                QStringLiteral("no port reported: ") + QString::fromUtf8(seen + proc_.readAllStandardError());
            return;
        }
        while (proc_.canReadLine()) {
            const QByteArray l = proc_.readLine();
            seen += l;
            const auto m = line.match(QString::fromUtf8(l));
            // Lines before the port line are kept in seen only; the loop ends at the first
            // matching line.
            if (m.hasMatch()) port_ = m.captured(1).toInt();
        }
    }
}

DevBackend::~DevBackend() {
    // terminate asks the program to end; kill follows only if it has not ended within 5 s.
    if (proc_.state() != QProcess::NotRunning) {
        proc_.terminate();
        if (!proc_.waitForFinished(5000)) {
            proc_.kill();
            proc_.waitForFinished(5000);
        }
    }
}

QUrl DevBackend::url() const {
    return QUrl(QStringLiteral("http://127.0.0.1:%1").arg(port_));
}

std::optional<QString> DevBackend::latestCode(const QString& email) const {
    QFile f(tmp_.filePath(QStringLiteral("outbox.jsonl")));
    if (!f.open(QIODevice::ReadOnly)) return std::nullopt;
    std::optional<QString> code;
    // Each line is one JSON object; a later line for the same address replaces an earlier one, so
    // the last match is returned. A line that is not an object yields an empty object and matches
    // nothing.
    while (!f.atEnd()) {
        const QJsonObject o = QJsonDocument::fromJson(f.readLine()).object();
        if (o.value(QStringLiteral("email")).toString() == email)
            code = o.value(QStringLiteral("code")).toString();
    }
    return code;
}

int DevBackend::admin(const QString& path, const QJsonObject& body) const {
    QNetworkAccessManager nam;
    QNetworkRequest req(QUrl(url().toString() + path));
    req.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    req.setRawHeader("Authorization", "Bearer " + adminToken().toUtf8());
    QNetworkReply* reply = nam.post(req, QJsonDocument(body).toJson(QJsonDocument::Compact));
    // The spy is attached before waiting so the finished signal cannot be missed; an already
    // finished reply needs no wait.
    QSignalSpy spy(reply, &QNetworkReply::finished);
    if (!reply->isFinished()) spy.wait(10000);
    // Gives 0 when no HTTP status came, for example when nothing answered within 10 s.
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    reply->deleteLater();
    return status;
}

}  // namespace test_support
