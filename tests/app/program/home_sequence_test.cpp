// The home screen's start-up sequence with the update check at its end: the controller over the
// fake bridge, the device registration over a scripted backend, the update manifest from a local
// HTTPS server with a test authority. Also the way out of a start that failed: the service or the
// backend answering only later.
#include <gtest/gtest.h>

#include <QDeadlineTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTemporaryDir>

#include "core/preferences.h"
#include "features/home/home_model.h"
#include "features/update/update_check.h"
#include "shared/device_provider.h"
#include "shared/services/device_service.h"
#include "src/vesk_core.h"
#include "src/vpn_controller.h"
#include "support/qt/https_test_server.h"
#include "support/vpn/fake_provisioner.h"
#include "support/vpn/vpn_test_support.h"

namespace {

using test_support::TestAuthority;
using test_support::TestWebServer;
using vpntest::FakeBridge;
using vpntest::FakeProvisioner;
using vpntest::StubAnswer;
using vpntest::StubBackend;
using vpntest::StubRequest;

const QByteArray kDown = R"({"phase":"disconnected","connected":false})";
const char kRegister[] = "POST /functions/v1/register_device";
const char kHash[] = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

class HomeSequence : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(TestAuthority::shared().error.isEmpty()) << TestAuthority::shared().error.toStdString();
        ASSERT_TRUE(web.started());
        bridge.script("status ok " + kDown + "\npublic_key ok {\"public_key\":\"k\"}\n");
        prov.servers = {vpntest::makeServer("de-fra", "DE", 50)};
        // The registration answers late, so the order of the steps shows.
        stub.on(QLatin1String(kRegister), [](const StubRequest&) {
            return StubAnswer{200, QJsonObject{{QStringLiteral("device_id"), QStringLiteral("dev-1")}}, false,
                              150};
        });
        options.manifestSetting = web.url("/manifest.json");
        options.ownVersion = QStringLiteral("1.0.0");
        options.extraCaCertificates = {TestAuthority::shared().ca()};
    }

    void serveManifest(int status, const QString& version) {
        const QJsonObject m{{"latest_version", version},
                            {"download_url", QStringLiteral("https://127.0.0.1/installer")},
                            {"sha256", QLatin1String(kHash)}};
        web.serve("/manifest.json", {status, QJsonDocument(m).toJson(), "application/json"});
    }

    // Runs the sequence once; the update offers made while it ran and until the check settled.
    int runSequence() {
        check = std::make_unique<UpdateCheck>(options);
        home = std::make_unique<HomeModel>(&controller, &device, nullptr, nullptr, nullptr);
        home->setUpdateCheck(check.get());
        offers = std::make_unique<QSignalSpy>(home.get(), &HomeModel::updateOffered);
        QSignalSpy done(home.get(), &HomeModel::sequenceFinished);
        // The manifest is asked for only after the device registration ended.
        QObject::connect(&device, &DeviceInitNotifier::stateChanged, home.get(), [this] {
            if (device.kind() == DeviceInitNotifier::Kind::ready)
                manifestRequestsAtRegistration = web.requests();
        });
        home->shown();
        EXPECT_TRUE(done.wait(15000));
        EXPECT_TRUE(home->updateCheckStarted());
        const QDeadlineTimer deadline(10000);
        QSignalSpy settled(check.get(), &UpdateCheck::statusChanged);
        while (!check->settled() && !deadline.hasExpired()) settled.wait(int(deadline.remainingTime()));
        EXPECT_TRUE(check->settled());
        // The offer goes out on the status change the spy above saw, before the wait returned.
        return int(offers->count());
    }

    TestWebServer web;
    QTemporaryDir tmp;
    FakeBridge bridge;
    FakeProvisioner prov;
    StubBackend stub;
    std::unique_ptr<BackendClient> client = stub.client();
    Preferences prefs{tmp.filePath(QStringLiteral("prefs.ini"))};
    VeskCore core;
    PingService pings{PingOptions{{1}, 300, 5}};
    VpnController controller{&prov, &core, &prefs, &pings};
    DeviceService devices{client.get()};
    DeviceInitNotifier device{&devices, &prefs, nullptr};
    UpdateOptions options;
    std::unique_ptr<UpdateCheck> check;
    std::unique_ptr<HomeModel> home;
    std::unique_ptr<QSignalSpy> offers;
    int manifestRequestsAtRegistration = -1;
};

TEST_F(HomeSequence, a_newer_version_is_offered_once_after_the_registration) {
    serveManifest(200, QStringLiteral("1.2.0"));
    EXPECT_EQ(runSequence(), 1);
    EXPECT_EQ(manifestRequestsAtRegistration, 0);
    EXPECT_EQ(web.requests(), 1);
    EXPECT_EQ(device.kind(), DeviceInitNotifier::Kind::ready);
    EXPECT_EQ(check->statusKind(), UpdateCheck::Status::UpdateAvailable);
    EXPECT_TRUE(home->updateDialogOpen());

    // While the dialog shows, a further change opens no second one; once it closed, the listener may.
    emit check->statusChanged();
    EXPECT_EQ(offers->count(), 1);
    home->updateDialogClosed();
    emit check->statusChanged();
    EXPECT_EQ(offers->count(), 2);
}

struct NoOfferCase {
    const char* name;
    int status;
    const char* version;
    bool configured;
    UpdateCheck::Status expected;
};

class HomeSequenceNoOffer : public HomeSequence, public ::testing::WithParamInterface<NoOfferCase> {};

TEST_P(HomeSequenceNoOffer, shows_nothing) {
    const NoOfferCase& c = GetParam();
    serveManifest(c.status, QLatin1String(c.version));
    if (!c.configured) options.manifestSetting.clear();
    EXPECT_EQ(runSequence(), 0);
    EXPECT_EQ(check->statusKind(), c.expected);
    EXPECT_FALSE(home->updateDialogOpen());
    EXPECT_EQ(web.requests(), c.configured ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HomeSequenceNoOffer,
    ::testing::Values(NoOfferCase{"SameVersion", 200, "1.0.0", true, UpdateCheck::Status::UpdateIdle},
                      NoOfferCase{"NotFound", 404, "9.0.0", true, UpdateCheck::Status::UpdateIdle},
                      NoOfferCase{"NotConfigured", 200, "9.0.0", false,
                                  UpdateCheck::Status::UpdateCheckFailed}),
    [](const ::testing::TestParamInfo<NoOfferCase>& i) { return std::string(i.param.name); });

// Runs the event loop until `home`'s Connect can be pressed (or the time is up).
bool waitConnectable(HomeModel& home, int timeoutMs) {
    QSignalSpy changed(&home, &HomeModel::changed);
    const QDeadlineTimer deadline(timeoutMs);
    while (!home.mainButtonEnabled() && !deadline.hasExpired()) changed.wait(int(deadline.remainingTime()));
    return home.mainButtonEnabled();
}

class HomeRecovery : public HomeSequence {
protected:
    void startHome() {
        home = std::make_unique<HomeModel>(&controller, &device, nullptr, nullptr, nullptr);
        QSignalSpy done(home.get(), &HomeModel::sequenceFinished);
        home->shown();
        ASSERT_TRUE(done.wait(15000));
    }
};

TEST_F(HomeRecovery, connect_comes_back_when_the_service_starts_after_the_app) {
    // The bridge runs, the service behind it does not.
    bridge.script(
        "status fail The VPN service is not running.\npublic_key fail The VPN service is not running.\n");
    startHome();
    EXPECT_FALSE(home->mainButtonEnabled());
    EXPECT_EQ(device.kind(), DeviceInitNotifier::Kind::idle);
    EXPECT_TRUE(home->recovering());

    bridge.script("status ok " + kDown + "\npublic_key ok {\"public_key\":\"k\"}\n");
    EXPECT_TRUE(waitConnectable(*home, 15000));
    EXPECT_EQ(device.kind(), DeviceInitNotifier::Kind::ready);
    EXPECT_EQ(controller.servers().size(), 1);
    EXPECT_FALSE(home->recovering());
}

TEST_F(HomeRecovery, device_and_servers_come_back_when_the_backend_answers_again) {
    bool backendUp = false;
    int registerCalls = 0;
    stub.on(QLatin1String(kRegister), [&](const StubRequest&) {
        ++registerCalls;
        if (!backendUp)
            return StubAnswer{503, QJsonObject{{QStringLiteral("error"), QStringLiteral("down")}}};
        return StubAnswer{200, QJsonObject{{QStringLiteral("device_id"), QStringLiteral("dev-1")}}};
    });
    prov.loadError = AppError::badState(QStringLiteral("Backend is unreachable"));
    startHome();
    EXPECT_FALSE(home->mainButtonEnabled());
    EXPECT_EQ(device.kind(), DeviceInitNotifier::Kind::error);
    EXPECT_TRUE(controller.serversFailed());
    EXPECT_TRUE(home->recovering());

    backendUp = true;
    prov.loadError.reset();
    EXPECT_TRUE(waitConnectable(*home, 20000));
    EXPECT_EQ(device.kind(), DeviceInitNotifier::Kind::ready);
    // The server list is in again, and the server tab no longer says it could not be loaded.
    QSignalSpy changed(&controller, &VpnController::changed);
    const QDeadlineTimer deadline(20000);
    while (controller.servers().isEmpty() && !deadline.hasExpired())
        changed.wait(int(deadline.remainingTime()));
    EXPECT_EQ(controller.servers().size(), 1);
    EXPECT_FALSE(controller.serversFailed());
    EXPECT_GE(registerCalls, 2);
}

}  // namespace
