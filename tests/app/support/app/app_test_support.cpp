/*
 * Blocking helpers for tests on the dev backend. await runs a local event loop until a BackendCall
 * answers or its timer quits the loop. The DevBackend methods build clients whose session file
 * sits in the backend's temporary folder, and sign a client in by requesting a code, reading it
 * from the outbox and verifying it, awaiting each step in turn.
 */
#include "support/app/app_test_support.h"

#include <QDir>
#include <QEventLoop>
#include <QTimer>

namespace apptest {

BackendResult await(BackendCall* call, int timeoutMs) {
    BackendResult out;
    out.error = AppError::badState(QStringLiteral("test: no answer"));
    bool done = false;
    QEventLoop loop;
    call->then(&loop, [&](const BackendResult& r) {
        out = r;
        done = true;
        loop.quit();
    });
    QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
    // Skips the loop when the callback already ran inside then.
    if (!done) loop.exec();
    return out;
}

std::unique_ptr<BackendClient> DevBackend::client(const QString& sessionName) const {
    BackendClient::Config c;
    c.baseUrl = url();
    c.publishableKey = QStringLiteral("dev-publishable-key");
    c.sessionFile = QDir(dir()).filePath(sessionName);
    c.requestTimeoutMs = 10000;
    return std::make_unique<BackendClient>(c);
}

bool DevBackend::signIn(BackendClient& client, const QString& email) const {
    if (!await(client.signInWithOtp(email)).ok) return false;
    const auto code = latestCode(email);
    if (!code) return false;
    return await(client.verifyOtp(email, *code)).ok;
}

}  // namespace apptest
