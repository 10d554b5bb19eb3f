/*
 * Measures how reachable hosts are over TCP. connectOnce times one connect attempt, pingFrom tries
 * the configured ports for one host until one answers, and pingMany spreads a list over a fixed
 * number of workers that share one run record. Each result is a Task that is settled once.
 */
#include "src/ping_service.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTcpSocket>
#include <QTimer>
#include <algorithm>
#include <functional>
#include <memory>

// Whole milliseconds, truncated: 12,999 µs gives 12. A failure, or a missing latency, gives
// kNoPingKey.
qint64 PingResult::sortKey() const {
    if (failed || !latency) return kNoPingKey;
    return latency->count() / 1000;
}

PingService::PingService(PingOptions options, QObject* parent)
    : QObject(parent), options_(std::move(options)) {}

// The function-local static is created on the first call, with default options, and is owned by
// the application object.
PingService* PingService::instance() {
    static PingService* one = new PingService({}, QCoreApplication::instance());
    return one;
}

Task<std::optional<std::chrono::microseconds>> PingService::connectOnce(const QString& host, quint16 port) {
    using Answer = std::optional<std::chrono::microseconds>;
    Task<Answer> out;
    auto* socket = new QTcpSocket(this);
    auto clock = std::make_shared<QElapsedTimer>();
    auto* limit = new QTimer(socket);
    limit->setSingleShot(true);
    // The first of connected, error or timeout settles the task, and later signals find it settled
    // and do nothing. Freeing the socket also frees the timer, which is its child.
    const auto finish = [socket, out](Answer a) {
        if (out.isSettled()) return;
        out.settle(a);
        socket->abort();
        socket->deleteLater();
    };
    const auto elapsed = [clock] { return std::chrono::microseconds(clock->nsecsElapsed() / 1000); };
    QObject::connect(socket, &QTcpSocket::connected, socket, [finish, elapsed] { finish(elapsed()); });
    QObject::connect(socket, &QTcpSocket::errorOccurred, socket,
                     [socket, finish, elapsed](QAbstractSocket::SocketError e) {
                         const auto took = elapsed();
                         const QString text = socket->errorString().toLower();
                         // A refusal or reset shows the host is there, so it counts as an answer
                         // with the time taken. Any other error counts as no answer.
                         const bool answered = e == QAbstractSocket::ConnectionRefusedError ||
                                               text.contains(QLatin1String("refused")) ||
                                               text.contains(QLatin1String("reset"));
                         finish(answered ? Answer(took) : Answer());
                     });
    QObject::connect(limit, &QTimer::timeout, socket, [finish] { finish(Answer()); });
    // The time includes the host-name look-up.
    clock->start();
    limit->start(options_.connectTimeoutMs);
    socket->connectToHost(host, port);
    return out;
}

Task<PingResult> PingService::ping(const QString& host) {
    Task<PingResult> out;
    pingFrom(host, 0, out);
    return out;
}

void PingService::pingFrom(const QString& host, int portIndex, Task<PingResult> out) {
    // Ports are tried in list order and the first answer wins. With 443, 80 and 22, a timeout on
    // 443 and then a refusal on 80 after 20 ms gives success(20 ms), and 22 is never tried.
    if (portIndex >= options_.ports.size()) return out.settle(PingResult::failure());
    connectOnce(host, options_.ports[portIndex])
        .then(this, [this, host, portIndex, out](const Result<std::optional<std::chrono::microseconds>>& r) {
            if (r && *r) return out.settle(PingResult::success(**r));
            pingFrom(host, portIndex + 1, out);
        });
}

Task<PingResults> PingService::pingMany(const QStringList& targets) {
    struct Run {
        QStringList targets;
        qsizetype next = 0;
        int running = 0;
        PingResults results;
        Task<PingResults> out;
    };
    auto run = std::make_shared<Run>();
    run->targets = targets;
    // Each worker takes the next index until the list is used up; the run ends with the last one.
    auto worker = std::make_shared<std::function<void()>>();
    *worker = [this, run, weak = std::weak_ptr<std::function<void()>>(worker)] {
        if (run->next >= run->targets.size()) {
            // With an empty list every worker arrives here at once, and the last one settles the
            // run with an empty map.
            if (--run->running == 0) run->out.settle(run->results);
            return;
        }
        const QString target = run->targets[run->next++];
        ping(target).then(this, [run, target, weak](const Result<PingResult>& r) {
            // A failed task still leaves an entry, as a failure. A target listed twice keeps one
            // entry, the later result.
            run->results.insert(target, r ? *r : PingResult::failure());
            if (auto w = weak.lock()) (*w)();
        });
    };
    const Task<PingResults> out = run->out;
    const int workers = std::max(1, options_.workers);
    run->running = workers;
    for (int i = 0; i < workers; ++i) (*worker)();
    // The workers keep each other alive through the run; the last one drops the loop.
    out.then(this, [worker](const Result<PingResults>&) mutable { worker.reset(); });
    return out;
}
