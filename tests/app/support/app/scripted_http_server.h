#pragma once

#include <QByteArray>
#include <QHash>
#include <QJsonValue>
#include <QList>
#include <QObject>
#include <QStringList>
#include <QTcpServer>
#include <QUrlQuery>
#include <functional>

// One request as the server read it.
struct HttpRequest {
    QByteArray method;
    QString path;  // without the query
    QUrlQuery query;
    QHash<QByteArray, QByteArray> headers;  // names in lower case
    QJsonValue body;                        // the JSON body; null when there is none
    // "POST /functions/v1/list_servers", "GET /rest/v1/wg_peers", ...
    QString route() const { return QString::fromLatin1(method) + QLatin1Char(' ') + path; }
};

// A loopback HTTP server standing in for the backend where a test needs what a real backend
// cannot be made to do on demand: chosen statuses and bodies, slow answers, answers that never
// come, connections closed before any answer.
class ScriptedHttpServer : public QObject {
    Q_OBJECT
public:
    struct Step {
        enum class Kind { answer, close, garbage, hang, held } kind = Kind::answer;
        int status = 200;
        QByteArray body = "{}";
        int delayMs = 0;
    };
    static Step answer(int status, QByteArray body, int delayMs = 0) {
        return {Step::Kind::answer, status, std::move(body), delayMs};
    }
    static Step closeAtOnce() { return {Step::Kind::close, 0, {}}; }
    // Bytes that are not HTTP, then the end of the connection: a broken exchange that the HTTP
    // stack does not resend on its own (it does resend once after a bare close).
    static Step garbage() { return {Step::Kind::garbage, 0, {}}; }
    static Step hang() { return {Step::Kind::hang, 0, {}}; }
    // An answer written only when the test calls release() for its route.
    static Step held(int status, QByteArray body) { return {Step::Kind::held, status, std::move(body)}; }

    using Handler = std::function<Step(const HttpRequest&)>;

    ScriptedHttpServer();
    int port() const { return server_.serverPort(); }
    QString url() const { return QStringLiteral("http://127.0.0.1:%1").arg(port()); }

    // Steps for requests whose path begins with `pathPrefix`, used in order; the last one repeats.
    void script(const QString& pathPrefix, QList<Step> steps);
    // The answer for every request of one route ("POST /functions/v1/x"); tried before the scripts.
    void on(const QString& route, Handler handler) { routes_.insert(route, std::move(handler)); }

    // Request paths (without query) in arrival order, and the headers of the last request.
    QStringList paths() const;
    int count(const QString& pathPrefix) const;
    QHash<QByteArray, QByteArray> lastHeaders() const;
    // The requests of one route, in arrival order.
    QList<HttpRequest> requests(const QString& route) const;
    // Writes the held answers of `route` (in arrival order); returns how many there were.
    int release(const QString& route);

signals:
    void requestSeen(const QString& route);
    // The answer to a request of `route` was written.
    void answered(const QString& route);

private:
    void serve(class QTcpSocket* socket);
    Step stepFor(const HttpRequest& request);

    QTcpServer server_;
    QList<QPair<QString, QList<Step>>> scripts_;
    QHash<QString, Handler> routes_;
    QHash<QString, QList<std::function<void()>>> held_;
    QList<HttpRequest> seen_;
};
