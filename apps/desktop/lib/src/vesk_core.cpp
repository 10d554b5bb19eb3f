/*
 * Finds the bridge program and runs it as a child process, exchanging one JSON object per line.
 * send numbers each request and keeps its Task in pending_. readOutput splits stdout into lines,
 * and handleLine settles the matching Task. Timeouts, a failed launch, an exit or dispose settle
 * whatever is still waiting. start is shared while under way, and every request runs only after
 * it.
 */
#include "src/vesk_core.h"

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFileInfo>
#include <QJsonDocument>
#include <QStringDecoder>
#include <QTimer>

namespace {

const char kNotFound[] =
    "Vesk core binary not found. Jalankan scripts/run_macos.sh atau set LARKSPIRE_VESK_CORE.";
const char kStopped[] = "Vesk core stopped";

// The build output folders of the native programs: the default (debug) build tree and a release
// tree beside it.
const char* const kDeveloperFolders[] = {"build/apps/desktop/native/src/bridge",
                                         "build-release/apps/desktop/native/src/bridge"};

}  // namespace

// With workDir "/r/apps/desktop", the second base cleans to "/r", giving
// "/r/build/apps/desktop/native/src/bridge/larkspire_desktop_core". The list holds the app folder,
// four developer paths and the variable when set, with no duplicates removed.
QStringList bridgeCandidates(const VeskCoreOptions& options) {
    QStringList out;
    const QString fromEnv = qEnvironmentVariable("LARKSPIRE_VESK_CORE");
    if (!fromEnv.isEmpty()) out << fromEnv;
    const QString appDir = options.appDir.isEmpty() ? QCoreApplication::applicationDirPath() : options.appDir;
    const QString file = QLatin1String(kBridgeFileName);
    out << appDir + QLatin1Char('/') + file;
    const QString cwd = options.workDir.isEmpty() ? QDir::currentPath() : options.workDir;
    // First as the folders lie under the working directory (the source tree's root), then as seen
    // from the desktop app's folder inside the source tree.
    for (const QString& base : {cwd, cwd + QStringLiteral("/../..")}) {
        for (const char* folder : kDeveloperFolders) {
            out << QDir::cleanPath(base + QLatin1Char('/') + QLatin1String(folder)) + QLatin1Char('/') + file;
        }
    }
    return out;
}

// If no candidate qualifies, the result is a badState error carrying kNotFound.
Result<QString> findBridgeExecutable(const VeskCoreOptions& options) {
    for (const QString& path : bridgeCandidates(options)) {
        const QFileInfo info(path);
        // A folder or a plain data file of that name is not a program.
        if (info.isFile() && info.isExecutable()) return info.absoluteFilePath();
    }
    return failure(AppError::badState(QLatin1String(kNotFound)));
}

VeskCore::VeskCore(VeskCoreOptions options, QObject* parent)
    : QObject(parent), options_(std::move(options)) {}

VeskCore::~VeskCore() {
    // Nobody waits for the open requests any more; a child still running is ended here (the
    // tunnel lives in the service, the bridge holds nothing).
    if (process_) detach(process_);
    // Children that are still running are killed and waited for up to 2 seconds each, one after
    // another.
    for (QProcess* p : findChildren<QProcess*>(Qt::FindDirectChildrenOnly)) {
        if (p->state() == QProcess::NotRunning) continue;
        p->kill();
        p->waitForFinished(2000);
    }
}

// A second caller joins the start under way. Once the health check has settled, a recorded child
// returns ok at once.
VoidTask VeskCore::start() {
    if (starting_) return *starting_;
    if (process_) return VoidTask::settled(ok());

    const auto exe = findBridgeExecutable(options_);
    if (!exe) return VoidTask::settled(failure(exe.error()));

    auto* p = new QProcess(this);
    p->setProgram(*exe);
    p->setArguments({});
    p->setProcessChannelMode(QProcess::SeparateChannels);
    QObject::connect(p, &QProcess::readyReadStandardOutput, this, [this, p] { readOutput(p, false); });
    // The bridge writes nothing on standard error; whatever comes is dropped.
    QObject::connect(p, &QProcess::readyReadStandardError, p, [p] { p->readAllStandardError(); });
    QObject::connect(p, &QProcess::finished, this, [this, p] { handleExit(p); });
    // Only a failed launch of the current child is handled here. It clears the child and fails
    // every pending request, including the health check, so the start fails.
    QObject::connect(p, &QProcess::errorOccurred, this, [this, p](QProcess::ProcessError e) {
        if (e != QProcess::FailedToStart || p != process_) return;
        const AppError error = AppError::badState(p->errorString());
        process_ = nullptr;
        stdoutBuffer_.clear();
        p->deleteLater();
        failPending(error);
    });
    process_ = p;
    stdoutBuffer_.clear();
    p->start();

    VoidTask started;
    // Recorded before the health request, so calls made meanwhile share this task.
    starting_ = started;
    // The start's "health" goes straight out: the child is recorded as running already.
    Task<QJsonObject> health;
    send(QStringLiteral("health"), {}, options_.requestTimeoutMs, health);
    health.then(this, [this, started](const Result<QJsonObject>& r) {
        // The sameAs check keeps a later start from being cleared by an older one.
        if (starting_ && starting_->sameAs(started)) starting_.reset();
        started.settle(r ? ok() : Result<void>(failure(r.error())));
    });
    return started;
}

Task<QJsonObject> VeskCore::request(const QString& command, const JsonMembers& payload) {
    // Only "connect" gets the longer limit (45 s by default, against 15 s).
    const int limit =
        command == QLatin1String("connect") ? options_.connectTimeoutMs : options_.requestTimeoutMs;
    return requestWithin(command, payload, limit);
}

Task<QJsonObject> VeskCore::requestWithin(const QString& command, const JsonMembers& payload, int timeoutMs) {
    Task<QJsonObject> out;
    start().then(this, [this, out, command, payload, timeoutMs](const Result<void>& r) {
        if (!r) return out.settle(failure(r.error()));
        // The child may have ended between the start settling and this continuation.
        if (!process_)
            return out.settle(failure(AppError::badState(QStringLiteral("Vesk core is not running"))));
        send(command, payload, timeoutMs, out);
    });
    return out;
}

void VeskCore::send(const QString& command, const JsonMembers& payload, int timeoutMs,
                    Task<QJsonObject> out) {
    // Ids start at 1 and never repeat. The task is registered before writing, so a short write can
    // remove it and fail at once.
    const quint64 id = nextId_++;
    pending_.insert(id, out);
    // The line's members stand in this order: id, command, payload.
    const QByteArray text = "{\"id\":" + QByteArray::number(id) + ",\"command\":" + compactJson(command) +
                            ",\"payload\":" + payload.compact() + "}\n";
    if (process_->write(text) != text.size()) {
        pending_.remove(id);
        out.settle(failure(AppError::badState(process_->errorString())));
        return;
    }
    // If the reply came first, the id is gone and the timer does nothing. A reply that arrives
    // after the timeout finds no id and is dropped.
    QTimer::singleShot(timeoutMs, this, [this, id] {
        const auto it = pending_.find(id);
        if (it == pending_.end()) return;
        const Task<QJsonObject> waiting = it.value();
        pending_.erase(it);
        waiting.settle(failure(AppError::timeout(QStringLiteral("Vesk core did not respond"))));
    });
}

void VeskCore::readOutput(QProcess* p, bool atEnd) {
    // Output from a child that is no longer current is ignored.
    if (p != process_) return;
    stdoutBuffer_ += p->readAllStandardOutput();
    // Lines end at LF, CR LF or CR; a CR at the end of the data may still be followed by its LF.
    for (;;) {
        qsizetype end = -1;
        for (qsizetype i = 0; i < stdoutBuffer_.size(); ++i) {
            if (stdoutBuffer_[i] == '\n' || stdoutBuffer_[i] == '\r') {
                end = i;
                break;
            }
        }
        if (end < 0) break;
        qsizetype next = end + 1;
        if (stdoutBuffer_[end] == '\r') {
            // Given "a\r" alone, the loop waits. When "\nb\n" follows, it yields "a" and then "b".
            // At the end of the stream a lone CR ends the line.
            if (next == stdoutBuffer_.size() && !atEnd) break;
            if (next < stdoutBuffer_.size() && stdoutBuffer_[next] == '\n') ++next;
        }
        const QByteArray line = stdoutBuffer_.left(end);
        stdoutBuffer_.remove(0, next);
        handleLine(line);
        // Settling a task can run code that disposes or restarts the child, so reading stops once
        // this child is no longer current.
        if (p != process_) return;
    }
    // At exit, text with no line end is still handled as the last line.
    if (atEnd && !stdoutBuffer_.isEmpty()) {
        const QByteArray last = stdoutBuffer_;
        stdoutBuffer_.clear();
        handleLine(last);
    }
}

void VeskCore::handleLine(const QByteArray& line) {
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = utf8(line);
    // Undecodable bytes fail every pending request, because the line's id cannot be read.
    if (utf8.hasError()) {
        failPending(AppError::format(QStringLiteral("Vesk core sent text that is not UTF-8")));
        return;
    }
    QJsonParseError parseError{};
    const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8(), &parseError);
    // A line that is not an answer touches no request.
    if (!doc.isObject()) return;
    const QJsonObject o = doc.object();
    const QJsonValue idValue = o.value(QStringLiteral("id"));
    if (!idValue.isDouble()) return;
    const double idNumber = idValue.toDouble();
    // The id must be a whole number of at least 1: 3 or 3.0 match, but 2.5, 0 and "3" are ignored.
    if (idNumber < 1 || idNumber != static_cast<double>(static_cast<quint64>(idNumber))) return;
    const auto it = pending_.find(static_cast<quint64>(idNumber));
    if (it == pending_.end()) return;
    const Task<QJsonObject> waiting = it.value();
    pending_.erase(it);

    const QJsonValue okValue = o.value(QStringLiteral("ok"));
    // Only a JSON true counts as success, so "ok":1 is taken as a failure. A missing or null
    // result becomes an empty object.
    if (okValue.isBool() && okValue.toBool()) {
        const QJsonValue result = o.value(QStringLiteral("result"));
        if (result.isObject()) return waiting.settle(result.toObject());
        if (result.isUndefined() || result.isNull()) return waiting.settle(QJsonObject());
        return waiting.settle(
            failure(AppError::format(QStringLiteral("Vesk core sent a result that is not an object"))));
    }
    const QJsonValue error = o.value(QStringLiteral("error"));
    QString message = QStringLiteral("Vesk core failed");
    // A text error is used as the message, any other non-null value is shown as compact JSON, and
    // a missing one gives "Vesk core failed".
    if (error.isString()) {
        message = error.toString();
    } else if (!error.isUndefined() && !error.isNull()) {
        message = QString::fromUtf8(compactJson(error));
    }
    waiting.settle(failure(AppError::badState(message)));
}

void VeskCore::handleExit(QProcess* p) {
    if (p != process_) {
        p->deleteLater();
        return;
    }
    // Replies written just before the exit are still delivered. Only the rest then fail with
    // kStopped.
    readOutput(p, true);
    process_ = nullptr;
    stdoutBuffer_.clear();
    p->deleteLater();
    failPending(AppError::badState(QLatin1String(kStopped)));
}

void VeskCore::failPending(const AppError& error) {
    // The map is copied and cleared first, because the settle continuations may send new requests,
    // and those must not be failed or change the map being iterated.
    const auto waiting = pending_;
    pending_.clear();
    for (const auto& t : waiting) t.settle(failure(error));
}

void VeskCore::detach(QProcess* p) {
    // Nothing from this child reaches the requests any more; the QProcess is freed when it ends.
    QObject::disconnect(p, nullptr, this, nullptr);
    QObject::connect(p, &QProcess::finished, p, &QObject::deleteLater);
    // Closing the write channel closes the bridge's input. Clearing process_ makes the next start
    // launch a new child.
    if (p->state() != QProcess::NotRunning) p->closeWriteChannel();
    if (p == process_) {
        process_ = nullptr;
        stdoutBuffer_.clear();
    }
}

VoidTask VeskCore::dispose() {
    if (!process_) return VoidTask::settled(ok());
    VoidTask done;
    QProcess* p = process_;
    // Sent through requestWithin, so it joins a start under way. It uses the shorter shutdown
    // limit.
    requestWithin(QStringLiteral("shutdown"), {}, options_.shutdownTimeoutMs)
        .then(this, [this, done, p](const Result<QJsonObject>& r) {
            // A failed or timed-out shutdown kills the child. A child replaced meanwhile is left
            // alone, and the task always settles ok.
            if (!r && p == process_) p->kill();
            if (p == process_) detach(p);
            starting_.reset();
            failPending(AppError::badState(QLatin1String(kStopped)));
            done.settle(ok());
        });
    return done;
}

void VeskCore::waitForEnd(int timeoutMs) {
    QEventLoop loop;
    const auto allEnded = [this] {
        for (QProcess* p : findChildren<QProcess*>(Qt::FindDirectChildrenOnly)) {
            if (p->state() != QProcess::NotRunning) return false;
        }
        return true;
    };
    // Returns at once when no direct child process is running. Otherwise it waits for the last one
    // to finish or be destroyed, or for the timeout.
    if (allEnded()) return;
    for (QProcess* p : findChildren<QProcess*>(Qt::FindDirectChildrenOnly)) {
        QObject::connect(p, &QProcess::finished, &loop, [&loop, allEnded] {
            if (allEnded()) loop.quit();
        });
        QObject::connect(p, &QObject::destroyed, &loop, [&loop, allEnded] {
            if (allEnded()) loop.quit();
        });
    }
    QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
    loop.exec();
}

Task<TunnelStatus> VeskCore::statusRequest(const QString& command, const JsonMembers& payload) {
    return mapTask<TunnelStatus>(request(command, payload), this,
                                 [](const Result<QJsonObject>& r) -> Result<TunnelStatus> {
                                     if (!r) return failure(r.error());
                                     return TunnelStatus::fromJson(*r);
                                 });
}

Task<TunnelStatus> VeskCore::connect(const PeerConfig& config, bool allowLan, bool killSwitchEnabled) {
    return statusRequest(QStringLiteral("connect"), config.toJson(killSwitchEnabled, allowLan));
}

Task<TunnelStatus> VeskCore::disconnect() {
    return statusRequest(QStringLiteral("disconnect"));
}

Task<TunnelStatus> VeskCore::status() {
    return statusRequest(QStringLiteral("status"));
}

Task<TunnelStats> VeskCore::stats() {
    return mapTask<TunnelStats>(request(QStringLiteral("stats")), this,
                                [](const Result<QJsonObject>& r) -> Result<TunnelStats> {
                                    if (!r) return failure(r.error());
                                    return TunnelStats::fromJson(*r);
                                });
}

Task<QString> VeskCore::publicKey() {
    return mapTask<QString>(
        request(QStringLiteral("public_key")), this, [](const Result<QJsonObject>& r) -> Result<QString> {
            if (!r) return failure(r.error());
            // A reply without a text "public_key" member is a format error.
            const QJsonValue key = r->value(QStringLiteral("public_key"));
            if (!key.isString())
                return failure(AppError::format(QStringLiteral("\"public_key\" is not a text")));
            return key.toString();
        });
}
