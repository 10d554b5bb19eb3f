/*
 * Holds the single result of one backend operation: succeed, fail, follow and settled all end in
 * finish, which takes the first result only, emits finished and schedules the object's deletion.
 */
#include "shared/backend/backend_call.h"

#include <QTimer>

BackendCall::BackendCall(QObject* parent) : QObject(parent) {}

void BackendCall::then(QObject* context, std::function<void(const BackendResult&)> fn) {
    connect(
        this, &BackendCall::finished, context, [fn = std::move(fn)](const BackendResult& r) { fn(r); },
        Qt::SingleShotConnection);
}

void BackendCall::succeed(int status, const QJsonValue& data) {
    BackendResult r;
    r.ok = true;
    r.status = status;
    r.data = data;
    finish(std::move(r));
}

void BackendCall::fail(const AppError& error) {
    BackendResult r;
    r.ok = false;
    r.status = error.status;
    r.data = error.details;
    r.error = error;
    finish(std::move(r));
}

void BackendCall::follow(BackendCall* other) {
    connect(other, &BackendCall::finished, this, [this](const BackendResult& r) { finish(r); });
}

BackendCall* BackendCall::settled(QObject* parent, BackendResult result) {
    auto* call = new BackendCall(parent);
    // Deferred by a zero timer so the caller can attach then before the result comes.
    QTimer::singleShot(0, call,
                       [call, result = std::move(result)]() mutable { call->finish(std::move(result)); });
    return call;
}

void BackendCall::finish(BackendResult result) {
    if (finished_) return;
    finished_ = true;
    result_ = std::move(result);
    emit finished(result_);
    // deleteLater keeps the object alive until control returns to the event loop, so slots run by
    // this emit can still read result().
    deleteLater();
}
