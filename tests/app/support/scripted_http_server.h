#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QStringList>
#include <QTcpServer>

// A loopback HTTP server that answers from a script, for failures a real backend cannot be made to
// produce on demand: connections closed before any answer, answers that never come, chosen statuses.
class ScriptedHttpServer : public QObject {
    Q_OBJECT
public:
    struct Step {
        enum class Kind { answer, close, garbage, hang } kind = Kind::answer;
        int status = 200;
        QByteArray body = "{}";
    };
    static Step answer(int status, QByteArray body) { return {Step::Kind::answer, status, std::move(body)}; }
    static Step closeAtOnce() { return {Step::Kind::close, 0, {}}; }
    // Bytes that are not HTTP, then the end of the connection: a broken exchange that the HTTP
    // stack does not resend on its own (it does resend once after a bare close).
    static Step garbage() { return {Step::Kind::garbage, 0, {}}; }
    static Step hang() { return {Step::Kind::hang, 0, {}}; }

    ScriptedHttpServer();
    int port() const { return server_.serverPort(); }
    QString url() const { return QStringLiteral("http://127.0.0.1:%1").arg(port()); }

    // Steps for requests whose path begins with `pathPrefix`, used in order; the last one repeats.
    void script(const QString& pathPrefix, QList<Step> steps);
    // Request paths (without query) in arrival order, and the headers of the last request.
    QStringList paths() const { return paths_; }
    int count(const QString& pathPrefix) const;
    QHash<QByteArray, QByteArray> lastHeaders() const { return lastHeaders_; }

private:
    void serve(class QTcpSocket* socket);

    QTcpServer server_;
    QList<QPair<QString, QList<Step>>> scripts_;
    QStringList paths_;
    QHash<QByteArray, QByteArray> lastHeaders_;
};
