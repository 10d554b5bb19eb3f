// The home and settings screens in the real window over the dev backend and a fake bridge.
#include <gtest/gtest.h>

#include <QJsonObject>
#include <QSignalSpy>

#include "features/home/home_model.h"
#include "features/settings/settings_model.h"
#include "support/app/app_test_support.h"
#include "support/screens/screen_harness.h"
#include "support/screens/vpn_rig.h"
#include "support/vpn/vpn_test_support.h"

namespace {

using screentest::ScreenHarness;
using screentest::VpnRig;

const QByteArray kDown = R"({"phase":"disconnected","connected":false})";
const QByteArray kUp = R"({"phase":"healthy","connected":true,"stats":{"rx_bytes":1536,"tx_bytes":1023}})";
const char kKey[] = "mGl1Iq0QqvG8JpQ2nX6bZrbnHx0bU3yQ8D1yGJr0C2s=";

// A signed-in returning user (both flags set) with the bridge scripted for one connect.
class HomeScreenTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!dev.started()) GTEST_SKIP() << "no dev backend: " << dev.startError().toStdString();
        bridge.script("status ok " + kDown + "\npublic_key ok {\"public_key\":\"" + kKey +
                      "\"}\nconnect ok " + kUp + "\nstatus ok " + kUp +
                      "\nstats ok {\"rx_bytes\":1536,\"tx_bytes\":1023}\ndisconnect ok " + kDown + "\n");
        h = std::make_unique<ScreenHarness>(dev.url());
        ASSERT_TRUE(dev.signIn(h->backend(), QStringLiteral("home@example.com")));
        h->prefs().finishOnboarding();
        h->prefs().acceptTerms();
        rig = std::make_unique<VpnRig>(&h->backend(), &h->prefs());
    }

    void startAndWaitForTheSequence() {
        ASSERT_TRUE(h->start());
        ASSERT_TRUE(h->waitLocation(QStringLiteral("/home")));
        home = h->waitModel<HomeModel>();
        ASSERT_NE(home, nullptr);
        QSignalSpy done(home, &HomeModel::sequenceFinished);
        ASSERT_TRUE(done.wait(20000));
    }

    template <class Pred>
    bool waitFor(Pred pred, int timeoutMs = 15000) {
        QSignalSpy changed(&rig->controller(), &VpnController::changed);
        QDeadlineTimer deadline(timeoutMs);
        while (!pred() && !deadline.hasExpired()) changed.wait(int(deadline.remainingTime()));
        return pred();
    }

    apptest::DevBackend dev;
    vpntest::FakeBridge bridge;
    std::unique_ptr<ScreenHarness> h;
    std::unique_ptr<VpnRig> rig;
    HomeModel* home = nullptr;
};

TEST_F(HomeScreenTest, start_up_registers_the_device_then_connect_and_disconnect) {
    startAndWaitForTheSequence();
    ASSERT_EQ(rig->device().kind(), DeviceInitNotifier::Kind::ready);
    h->waitFrame();
    EXPECT_EQ(h->text(QStringLiteral("stateLabel")), "Disconnected");
    EXPECT_EQ(h->text(QStringLiteral("serverLine")), "Best server selected on connect");
    EXPECT_EQ(h->text(QStringLiteral("serverButton")), "Velomax");
    QQuickItem* main = h->item(QStringLiteral("mainButton"));
    ASSERT_NE(main, nullptr);
    EXPECT_EQ(main->property("text").toString(), "Connect");
    EXPECT_TRUE(main->property("enabled").toBool());

    h->click(main);
    ASSERT_TRUE(waitFor([&] { return rig->controller().state() == TunnelState::connected; }))
        << rig->controller().errorMessage().toStdString();
    h->waitFrame();
    EXPECT_EQ(h->text(QStringLiteral("stateLabel")), "Connected");
    EXPECT_EQ(main->property("text").toString(), "Disconnect");
    const QString name = rig->controller().selected()->name;
    EXPECT_EQ(h->text(QStringLiteral("serverLine")), name);
    EXPECT_EQ(h->text(QStringLiteral("serverButton")), QStringLiteral("Velomax · ") + name);
    ASSERT_TRUE(waitFor([&] { return rig->controller().rxBytes() == 1536; }));
    EXPECT_EQ(home->download(), "1.5 KB");
    EXPECT_EQ(home->upload(), "1023 B");

    // Settings while connected: the two hints, and they go back after the disconnect.
    h->click(h->item(QStringLiteral("settingsButton")));
    ASSERT_TRUE(h->waitLocation(QStringLiteral("/settings")));
    auto* settings = h->waitModel<SettingsModel>();
    ASSERT_NE(settings, nullptr);
    EXPECT_EQ(settings->killSwitchSubtitle(), "Changes apply after reconnecting.");
    EXPECT_EQ(settings->allowLanSubtitle(), "Changes apply after reconnecting.");
    rig->controller().disconnectVpn();
    ASSERT_TRUE(waitFor([&] { return rig->controller().state() == TunnelState::disconnected; }));
    EXPECT_EQ(settings->killSwitchSubtitle(), "Block traffic outside the tunnel when VPN is active.");
    EXPECT_EQ(settings->allowLanSubtitle(),
              "Access local devices (printer, NAS, home server) while VPN is active.");
    h->click(h->waitItem(QStringLiteral("backButton")));
    EXPECT_TRUE(h->waitLocation(QStringLiteral("/home")));
}

TEST_F(HomeScreenTest, maintenance_shows_the_notice_but_the_sequence_still_runs) {
    ASSERT_EQ(dev.admin(QStringLiteral("/admin/maintenance"), {{"maintenance_mode", true}}), 200);
    startAndWaitForTheSequence();
    QSignalSpy changed(home, &HomeModel::changed);
    while (!home->maintenance()) ASSERT_TRUE(changed.wait(10000));
    h->waitFrame();
    EXPECT_EQ(h->item(QStringLiteral("statusOrb")), nullptr);
    EXPECT_EQ(rig->device().kind(), DeviceInitNotifier::Kind::ready);
    EXPECT_FALSE(rig->controller().servers().isEmpty());
}

TEST_F(HomeScreenTest, settings_switches_change_the_controller_and_its_preferences) {
    startAndWaitForTheSequence();
    h->router().push(QStringLiteral("/settings"));
    ASSERT_TRUE(h->waitLocation(QStringLiteral("/settings")));
    const struct {
        const char* row;
        const char* key;
        std::function<bool()> value;
    } rows[] = {
        {"killSwitchRow", prefkeys::killSwitchEnabled, [&] { return rig->controller().killSwitchEnabled(); }},
        {"allowLanRow", prefkeys::allowLan, [&] { return rig->controller().allowLan(); }},
        {"gamingRow", prefkeys::gamingMode, [&] { return rig->controller().gamingMode(); }},
    };
    for (const auto& r : rows) {
        QQuickItem* row = h->waitItem(QLatin1String(r.row));
        ASSERT_NE(row, nullptr) << r.row;
        const bool before = r.value();
        h->click(row);
        EXPECT_EQ(r.value(), !before) << r.row;
        EXPECT_EQ(h->prefs().boolValue(r.key, before), !before) << r.row;
        h->waitFrame();
        QQuickItem* sw = nullptr;
        for (QQuickItem* c : row->findChildren<QQuickItem*>())
            if (c->objectName() == QLatin1String("switch")) sw = c;
        ASSERT_NE(sw, nullptr);
        EXPECT_EQ(sw->property("checked").toBool(), !before) << r.row;
    }
}

TEST(SettingsDirect, back_goes_home_when_nothing_to_pop) {
    Router router([] { return true; });
    router.go(QStringLiteral("/settings"));
    SettingsModel m(nullptr, &router);
    m.back();
    EXPECT_EQ(router.location(), "/home");
}

}  // namespace
