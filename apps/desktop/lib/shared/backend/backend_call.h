#pragma once

#include <QJsonValue>
#include <QObject>
#include <functional>

#include "core/app_error.h"

// What one backend operation ended with: a 2xx status and the decoded answer, or an error.
struct BackendResult {
    bool ok = false;
    int status = 0;
    QJsonValue data;  // decoded JSON; a text answer is a string; no body is null
    AppError error;
};

// One running backend operation. It finishes exactly once, always from the event loop (never
// inside the call that started it), then deletes itself: read the result in `then` or in a slot
// connected to `finished`.
class BackendCall : public QObject {
    Q_OBJECT
public:
    explicit BackendCall(QObject* parent = nullptr);

    bool isFinished() const { return finished_; }
    const BackendResult& result() const { return result_; }

    // Runs `fn` with the result once finished, on `context`'s thread, unless `context` is gone.
    void then(QObject* context, std::function<void(const BackendResult&)> fn);

    void succeed(int status, const QJsonValue& data);
    void fail(const AppError& error);
    // Finishes with another call's result when that one finishes.
    void follow(BackendCall* other);

    // A call that finishes with `result` on the next turn of the event loop.
    static BackendCall* settled(QObject* parent, BackendResult result);

signals:
    void finished(const BackendResult& result);

private:
    void finish(BackendResult result);

    BackendResult result_;
    bool finished_ = false;
};
