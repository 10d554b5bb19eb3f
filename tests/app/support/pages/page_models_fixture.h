#pragma once

#include <gtest/gtest.h>

#include <QDeadlineTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <functional>
#include <memory>

#include "core/preferences.h"
#include "features/help/snack_bar_host.h"
#include "shared/backend/backend_client.h"
#include "support/app/app_test_support.h"
#include "support/app/scripted_http_server.h"
#include "support/pages/pages_fixture.h"

// The pages' models against the dev backend (a user signed in), and against a scripted server for
// the failures a real backend cannot be made to produce on demand.
namespace pagestest {

// Waits for `signal`s of `obj` until `done` holds.
template <class T, class Signal>
inline bool waitFor(T* obj, Signal signal, const std::function<bool()>& done, int timeoutMs = 15000) {
    QSignalSpy spy(obj, signal);
    QDeadlineTimer deadline(timeoutMs);
    while (!done()) {
        if (deadline.hasExpired() || !spy.wait(static_cast<int>(deadline.remainingTime()))) return done();
    }
    return true;
}

inline std::unique_ptr<BackendClient> scriptedClient(const ScriptedHttpServer& server) {
    BackendClient::Config cfg;
    cfg.baseUrl = QUrl(server.url());
    cfg.publishableKey = QStringLiteral("dev-publishable-key");
    cfg.requestTimeoutMs = 5000;
    return std::make_unique<BackendClient>(cfg);
}

class SignedInFixture : public ::testing::Test {
protected:
    void SetUp() override {
        if (!dev.started()) GTEST_SKIP() << "no dev backend: " << dev.startError().toStdString();
        client = dev.client();
        ASSERT_TRUE(dev.signIn(*client, QStringLiteral("ana@example.com")));
    }
    void TearDown() override { SnackBarHost::instance()->hide(); }

    apptest::DevBackend dev;
    std::unique_ptr<BackendClient> client;
};

}  // namespace pagestest

// The page model tests name the fixture "SignedIn" and use the helpers unqualified.
using SignedIn = pagestest::SignedInFixture;
using pagestest::scriptedClient;
using pagestest::waitFor;
