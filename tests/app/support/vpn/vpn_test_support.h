#pragma once

#include <QEventLoop>
#include <QHash>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QObject>
#include <QTemporaryDir>
#include <QTimer>
#include <functional>
#include <memory>

#include "core/task.h"
#include "shared/backend/backend_client.h"
#include "support/app/scripted_http_server.h"

namespace vpntest {

// Runs the event loop until `task` settles; a failure "test: no answer" after `timeoutMs`.
template <class T>
Result<T> awaitTask(const Task<T>& task, int timeoutMs = 20000) {
    std::optional<Result<T>> out;
    QEventLoop loop;
    task.then(&loop, [&](const Result<T>& r) {
        out.emplace(r);
        loop.quit();
    });
    QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
    if (!out) loop.exec();
    if (!out) return failure(AppError::badState(QStringLiteral("test: no answer")));
    return *out;
}

// The scripted bridge (see fake_bridge.cpp for the script's rules), set up as the program the
// `VeskCore` finds first, with a script and a log of its own.
class FakeBridge {
public:
    FakeBridge();
    ~FakeBridge();
    void script(const QByteArray& text);
    // Every line the bridge programs of this test received, in order.
    QList<QJsonObject> received() const;
    // The same lines as the bridge read them, without their line feeds.
    QList<QByteArray> receivedLines() const;
    QStringList commands() const;
    // Waits (on file-change events of the log) until `command` arrived `n` times.
    bool waitForCommand(const QString& command, int n, int timeoutMs = 8000) const;
    QString dir() const { return tmp_.path(); }

private:
    QTemporaryDir tmp_;
    QByteArray oldCore_;
};

using StubRequest = HttpRequest;

struct StubAnswer {
    int status = 200;
    QJsonValue body;
    bool hang = false;  // never answer
    int delayMs = 0;
};

// The shell's scripted server with JSON answers by route, for answers the dev backend does not
// give (failures on demand, slow answers, unusual shapes).
class StubBackend : public ScriptedHttpServer {
    Q_OBJECT
public:
    using Handler = std::function<StubAnswer(const StubRequest&)>;

    // "POST /functions/v1/list_servers", "GET /rest/v1/wg_peers", ...; a route without an answer
    // gets 404.
    void on(const QString& route, Handler handler);
    void answer(const QString& route, int status, const QJsonValue& body) {
        on(route, [status, body](const StubRequest&) { return StubAnswer{status, body}; });
    }
    QUrl url() const { return QUrl(ScriptedHttpServer::url()); }
    std::unique_ptr<BackendClient> client() const;
};

}  // namespace vpntest
