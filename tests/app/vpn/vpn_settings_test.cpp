// The connection settings, the autostart entry, auto-connect and the server choice.
#include <gtest/gtest.h>

#include <QFile>

#include "support/vpn/controller_fixture.h"

// One failed auto-connect uses up the run's attempt, and the second call does not provision again.
TEST_F(Controller, auto_connect_is_tried_once_per_run) {
    make();
    prefs_->setValue(prefkeys::autoConnectOnLaunch, true);
    prov_.provisionError = AppError::badState(QStringLiteral("Server provisioning failed."));
    VpnController& c = started();
    EXPECT_TRUE(c.autoConnectOnLaunch());
    EXPECT_TRUE(awaitTask(c.maybeAutoConnect(QStringLiteral("dev-1"))));
    EXPECT_EQ(c.state(), TunnelState::error);
    EXPECT_TRUE(awaitTask(c.maybeAutoConnect(QStringLiteral("dev-1"))));
    EXPECT_EQ(prov_.provisionCalls, 1);
}

TEST_F(Controller, auto_connect_attempt_is_used_up_while_busy) {
    make();
    prefs_->setValue(prefkeys::autoConnectOnLaunch, true);
    VpnController& c = started();
    const VoidTask manual = c.connect(QStringLiteral("dev-1"));
    // Auto-connect during a manual connect does nothing but still counts as the run's attempt.
    EXPECT_TRUE(awaitTask(c.maybeAutoConnect(QStringLiteral("dev-1"))));
    EXPECT_TRUE(awaitTask(manual));
    EXPECT_EQ(c.state(), TunnelState::connected);
    EXPECT_TRUE(awaitTask(c.disconnect()));
    // After a disconnect the used-up attempt keeps the tunnel down, and provisionCalls stays at
    // the manual connect's 1.
    EXPECT_TRUE(awaitTask(c.maybeAutoConnect(QStringLiteral("dev-1"))));
    EXPECT_EQ(c.state(), TunnelState::disconnected);
    EXPECT_EQ(prov_.provisionCalls, 1);
}

// With the setting at its default, auto-connect never provisions.
TEST_F(Controller, auto_connect_off_does_nothing) {
    VpnController& c = started();
    EXPECT_TRUE(awaitTask(c.maybeAutoConnect(QStringLiteral("dev-1"))));
    EXPECT_EQ(prov_.provisionCalls, 0);
    EXPECT_EQ(c.state(), TunnelState::disconnected);
}

// --- settings and server choice ---

TEST_F(Controller, settings_are_persisted_and_read_at_the_next_start) {
    VpnController& c = started();
    // The defaults are kill switch on and LAN access off.
    EXPECT_TRUE(c.killSwitchEnabled());
    EXPECT_FALSE(c.allowLan());
    c.setKillSwitchEnabled(false);
    c.setAllowLan(true);
    c.setGamingModeEnabled(true);
    c.selectServer(prov_.servers[0]);
    // The prefs are written out before the second start reads them back.
    prefs_->sync();

    VpnController& next = started();
    EXPECT_FALSE(next.killSwitchEnabled());
    EXPECT_TRUE(next.allowLan());
    EXPECT_TRUE(next.gamingMode());
    // Choosing a server by hand turns the smart choice off, and that is stored too.
    EXPECT_FALSE(next.smartServer());
    EXPECT_EQ(next.selected()->id, QStringLiteral("de-fra"));
}

TEST_F(Controller, auto_connect_setting_writes_the_autostart_entry) {
    VpnController& c = started();
    c.setAutoConnectOnLaunch(true);
    QFile entry(c.autostartEntryPath());
    ASSERT_TRUE(entry.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(entry.readAll());
    EXPECT_TRUE(text.startsWith(QStringLiteral("[Desktop Entry]\n")));
    // The path is quoted because it holds a space.
    EXPECT_TRUE(text.contains(QStringLiteral("\nExec=\"/opt/Lark Spire/larkspire_desktop\"\n")));
    entry.close();
    c.setAutoConnectOnLaunch(false);
    // Turning auto-connect off leaves the entry file in place.
    EXPECT_TRUE(QFile::exists(c.autostartEntryPath()));
    // Reading with a true default proves that false was stored, not merely left out.
    EXPECT_FALSE(prefs_->boolValue(prefkeys::autoConnectOnLaunch, true));
}

TEST_F(Controller, saved_server_that_left_the_list_falls_back_to_the_best_by_load) {
    make();
    prefs_->setValue(prefkeys::smartServer, false);
    prefs_->setValue(prefkeys::selectedServer, QStringLiteral("gone"));
    VpnController& c = started();
    // With smart off and the saved id gone from the list, the least-loaded server of the fixture
    // list, sg-sin, is chosen.
    EXPECT_EQ(c.selected()->id, QStringLiteral("sg-sin"));
}

TEST_F(Controller, gaming_mode_repicks_at_once_while_smart) {
    // While smart, the pick goes by load ("plain" at 5) until gaming mode prefers the server
    // tagged gaming, even at load 60.
    prov_.servers = {makeServer("plain", "DE", 5), makeServer("game", "JP", 60, {"gaming"})};
    VpnController& c = started();
    EXPECT_EQ(c.selected()->id, QStringLiteral("plain"));
    c.setGamingModeEnabled(true);
    EXPECT_EQ(c.selected()->id, QStringLiteral("game"));
    EXPECT_EQ(prefs_->value(prefkeys::selectedServer).toString(), QStringLiteral("game"));
    // A manual choice is kept when gaming mode changes.
    c.selectServer(prov_.servers[0]);
    c.setGamingModeEnabled(false);
    c.setGamingModeEnabled(true);
    EXPECT_EQ(c.selected()->id, QStringLiteral("plain"));
    // Turning smart back on re-picks at once under the gaming mode still in effect.
    c.enableSmartServer();
    EXPECT_EQ(c.selected()->id, QStringLiteral("game"));
    EXPECT_TRUE(prefs_->boolValue(prefkeys::smartServer, false));
}

TEST_F(Controller, screens_see_the_server_list) {
    prov_.servers = {makeServer("de-fra", "de", 50)};
    prov_.servers[0].name = QStringLiteral("Germany - Frankfurt am Main");
    VpnController& c = started();
    const QVariantMap s = c.serverList().first().toMap();
    EXPECT_EQ(s.value(QStringLiteral("countryName")).toString(), QStringLiteral("Germany"));
    // "Germany - Frankfurt am Main" is expected to yield the country "Germany" and the city
    // "Frankfurt".
    EXPECT_EQ(s.value(QStringLiteral("cityName")).toString(), QStringLiteral("Frankfurt"));
    EXPECT_EQ(s.value(QStringLiteral("loadPercent")).toInt(), 50);
    EXPECT_EQ(c.selectedServerMap().value(QStringLiteral("id")).toString(), QStringLiteral("de-fra"));
    EXPECT_TRUE(c.selectServerById(QStringLiteral("de-fra")));
    // An id not in the list selects nothing and returns false.
    EXPECT_FALSE(c.selectServerById(QStringLiteral("nope")));
}
