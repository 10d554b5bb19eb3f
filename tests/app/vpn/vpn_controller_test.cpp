#include "src/vpn_controller.h"

#include <gtest/gtest.h>

#include <QDeadlineTimer>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>

#include "core/preferences.h"
#include "src/vesk_core.h"
#include "src/vpn_messages.h"
#include "support/fake_provisioner.h"
#include "support/vpn_test_support.h"

using vpntest::awaitTask;
using vpntest::FakeBridge;
using vpntest::FakeProvisioner;
using vpntest::makeServer;

namespace {

const QByteArray kDown = R"({"phase":"disconnected","connected":false})";
const QByteArray kUp = R"({"phase":"healthy","connected":true,"stats":{"rx_bytes":100,"tx_bytes":200}})";

// The bridge of a machine without a tunnel that connects, counts and disconnects.
QByteArray normalScript() {
    return "status ok " + kDown + "\nstatus ok " + kUp + "\nconnect ok " + kUp +
           "\nstats ok {\"rx_bytes\":150,\"tx_bytes\":250}\ndisconnect ok " + kDown + "\n";
}

template <class Obj, class Signal, class Pred>
bool waitFor(Obj* obj, Signal signal, Pred pred, int timeoutMs = 8000) {
    QSignalSpy spy(obj, signal);
    const QDeadlineTimer deadline(timeoutMs);
    while (!pred()) {
        if (deadline.hasExpired()) return false;
        spy.wait(static_cast<int>(std::max<qint64>(1, deadline.remainingTime())));
    }
    return true;
}

class Controller : public ::testing::Test {
protected:
    void SetUp() override {
        bridge_.script(normalScript());
        prov_.servers = {makeServer("de-fra", "DE", 50), makeServer("sg-sin", "SG", 10)};
    }

    // A controller as at a fresh start of the app, over the same preference file.
    VpnController& make() {
        ctl_.reset();
        core_.reset();
        prefs_ = std::make_unique<Preferences>(tmp_.filePath(QStringLiteral("prefs.ini")));
        VeskCoreOptions co;
        co.connectTimeoutMs = 1500;
        co.requestTimeoutMs = 1000;
        co.shutdownTimeoutMs = 500;
        core_ = std::make_unique<VeskCore>(co);
        VpnControllerOptions o;
        o.pollIntervalMs = 60;
        o.autostartDir = tmp_.filePath(QStringLiteral("autostart"));
        o.appExecutable = QStringLiteral("/opt/Lark Spire/larkspire_desktop");
        ctl_ = std::make_unique<VpnController>(&prov_, core_.get(), prefs_.get(), &pings_, o);
        return *ctl_;
    }
    VpnController& started() {
        VpnController& c = make();
        const auto r = awaitTask(c.initialize());
        EXPECT_TRUE(r) << r.error().text().toStdString();
        return c;
    }
    bool waitState(TunnelState s) {
        return waitFor(ctl_.get(), &VpnController::changed, [&] { return ctl_->state() == s; });
    }
    bool waitEnds(qsizetype n) {
        return waitFor(&prov_, &FakeProvisioner::sessionEnded, [&] { return prov_.ends.size() >= n; });
    }
    int count(const QString& command) const { return static_cast<int>(bridge_.commands().count(command)); }

    FakeBridge bridge_;
    QTemporaryDir tmp_;
    FakeProvisioner prov_;
    PingService pings_{PingOptions{{1}, 200, 5}};
    std::unique_ptr<Preferences> prefs_;
    std::unique_ptr<VeskCore> core_;
    std::unique_ptr<VpnController> ctl_;
};

}  // namespace

// --- the user texts ---

TEST(VpnUserMessage, KeywordTableFirstHitWins) {
    struct Case {
        const char* text;
        const char* shown;
    };
    const char* handshake = "Unable to establish a secure connection. Please try another server.";
    const char* timeout = "The connection timed out. Check your internet and try again.";
    const char* backend = "The service is temporarily unavailable. Please try again in a moment.";
    const char* tunnel = "The VPN tunnel could not be established. Try restarting the app.";
    const char* server = "The selected server is unavailable. Please choose another server.";
    const char* already = "You are already connected. Disconnect first before switching.";
    const char* cleanup = "The previous session is still cleaning up. Please wait a moment.";
    const Case cases[] = {
        {"Bad state: No server is available for this plan.", server},
        {"Bad state: The tunnel is still waiting for an authenticated handshake.", handshake},
        {"Bad state: The tunnel is not healthy yet.", tunnel},
        {"TimeoutException: Vesk core did not respond", timeout},
        {"TimeoutException: Server took too long to prepare the connection.", timeout},
        {"Bad state: Server provisioning failed.", backend},
        // Both texts hold "tunnel", whose row comes before the server row.
        {"Bad state: Server did not return tunnel DNS.", tunnel},
        {"Bad state: Server did not return full-tunnel IPv4.", tunnel},
        {"Bad state: Peer endpoint is not a server", server},
        {"Bad state: The service has not finished tunnel cleanup.", tunnel},
        {"Bad state: Peer tunnel_ip tidak valid.", tunnel},
        {"Bad state: Peer server_public_key tidak valid.", server},
        {"Bad state: Vesk core stopped", "Vesk core stopped"},
        {"Bad state: Vesk core failed", "Vesk core failed"},
        {"Bad state: Vesk core is not running", "Vesk core is not running"},
        {"Bad state: Invalid peer ID.", "Invalid peer ID."},
        {"Bad state: Peer endpoint tidak valid.", "Peer endpoint tidak valid."},
        {"Bad state: Peer peer_id tidak valid.", "Peer peer_id tidak valid."},
        {"Bad state: Vesk core binary not found. Jalankan scripts/run_macos.sh atau set LARKSPIRE_VESK_CORE.",
         "Vesk core binary not found. Jalankan scripts/run_macos.sh atau set LARKSPIRE_VESK_CORE."},
        {"Bad state: The tunnel handshake timed out", handshake},
        {"Bad state: Backend failed to record VPN session.", backend},
        {"Bad state: connect refused: already_connected", already},
        {"Bad state: Cleanup pending", cleanup},
        {"Bad state: bad HANDSHAKE", "bad HANDSHAKE"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(vpnUserMessage(QLatin1String(c.text)), QLatin1String(c.shown)) << c.text;
}

TEST(VpnUserMessage, LongTextWithoutKeywordIsReplaced) {
    const QString exactly120(120, QLatin1Char('x'));
    EXPECT_EQ(vpnUserMessage(QStringLiteral("Bad state: ") + exactly120), exactly120);
    EXPECT_EQ(vpnUserMessage(exactly120 + QLatin1Char('y')),
              QStringLiteral("Something went wrong. Please try again."));
}

// --- connect and disconnect ---

TEST_F(Controller, ConnectPollsAndDisconnectClosesTheSession) {
    VpnController& c = started();
    EXPECT_EQ(c.selected()->id, QStringLiteral("sg-sin"));  // smart pick without pings: lowest load
    c.setAllowLan(true);
    c.setKillSwitchEnabled(false);
    EXPECT_TRUE(awaitTask(c.connect(QStringLiteral("dev-1"))));
    ASSERT_EQ(c.state(), TunnelState::connected) << c.errorMessage().toStdString();
    EXPECT_EQ(c.rxBytes(), 100);
    EXPECT_EQ(c.txBytes(), 200);
    const QJsonObject payload = bridge_.received().last().value(QStringLiteral("payload")).toObject();
    EXPECT_EQ(payload.value(QStringLiteral("allow_lan")).toBool(), true);
    EXPECT_EQ(payload.value(QStringLiteral("kill_switch_enabled")).toBool(), false);

    // The session is recorded in the background, and its orphan record written at once.
    ASSERT_TRUE(waitFor(ctl_.get(), &VpnController::changed, [&] { return c.sessionId().has_value(); }));
    EXPECT_EQ(prefs_->value(prefkeys::orphanSessionId).toString(), QStringLiteral("session-1"));
    EXPECT_EQ(prefs_->value(prefkeys::orphanBytesIn).toLongLong(), 0);
    // The poll reads the counters.
    ASSERT_TRUE(waitFor(ctl_.get(), &VpnController::changed, [&] { return c.rxBytes() == 150; }));
    EXPECT_EQ(c.txBytes(), 250);

    EXPECT_TRUE(awaitTask(c.disconnect()));
    EXPECT_EQ(c.state(), TunnelState::disconnected);
    EXPECT_EQ(c.rxBytes(), 0);
    EXPECT_FALSE(c.sessionId());
    ASSERT_EQ(prov_.ends.size(), 1);
    EXPECT_EQ(prov_.ends[0].reason, QStringLiteral("user"));
    EXPECT_EQ(prov_.ends[0].sessionId, QStringLiteral("session-1"));
    EXPECT_EQ(prov_.ends[0].rx, 150);
    EXPECT_EQ(prov_.ends[0].tx, 250);
    EXPECT_FALSE(prefs_->contains(prefkeys::orphanSessionId));
}

TEST_F(Controller, ConnectFailuresShowTheirUserTexts) {
    struct Case {
        const char* what;
        QByteArray connectRule;  // empty: the normal one
        std::optional<AppError> provisionError;
        bool noServers;
        const char* shown;
    };
    const Case cases[] = {
        {"waiting for the handshake",
         "connect ok {\"phase\":\"waiting_handshake\",\"connected\":false}",
         {},
         false,
         "Unable to establish a secure connection. Please try another server."},
        {"healthy but not connected",
         "connect ok {\"phase\":\"healthy\",\"connected\":false}",
         {},
         false,
         "The VPN tunnel could not be established. Try restarting the app."},
        {"status message used",
         "connect ok {\"phase\":\"rolling_back\",\"message\":\"route_add_failed: 5010\"}",
         {},
         false,
         "route_add_failed: 5010"},
        {"service error relayed",
         "connect fail handshake_timeout: no handshake within 30 seconds",
         {},
         false,
         "Unable to establish a secure connection. Please try another server."},
        {"bridge silent",
         "connect silent",
         {},
         false,
         "The connection timed out. Check your internet and try again."},
        {"bridge died", "connect exit 1", {}, false, "Vesk core stopped"},
        {"provisioning failed", "", AppError::badState(QStringLiteral("Server provisioning failed.")), false,
         "The service is temporarily unavailable. Please try again in a moment."},
        {"no DNS", "", AppError::badState(QStringLiteral("Server did not return tunnel DNS.")), false,
         "The VPN tunnel could not be established. Try restarting the app."},
        {"no server", "", {}, true, "The selected server is unavailable. Please choose another server."},
    };
    for (const Case& k : cases) {
        bridge_.script(k.connectRule.isEmpty() ? normalScript()
                                               : "status ok " + kDown + "\n" + k.connectRule + "\n");
        prov_.provisionError = k.provisionError;
        prov_.servers = k.noServers ? QList<VpnServer>{} : QList<VpnServer>{makeServer("de-fra", "DE", 50)};
        VpnController& c = started();
        EXPECT_TRUE(awaitTask(c.connect(QStringLiteral("dev-1"))));
        EXPECT_EQ(c.state(), TunnelState::error) << k.what;
        EXPECT_EQ(c.errorMessage(), QLatin1String(k.shown)) << k.what;
        EXPECT_EQ(prov_.startCalls, 0) << k.what;
    }
}

TEST_F(Controller, FailedDisconnectShowsTheTunnelText) {
    bridge_.script("status ok " + kDown + "\nstatus ok " + kUp + "\nconnect ok " + kUp +
                   "\ndisconnect ok {\"phase\":\"recovery_required\",\"connected\":false}\n");
    VpnController& c = started();
    EXPECT_TRUE(awaitTask(c.connect(QStringLiteral("dev-1"))));
    EXPECT_TRUE(awaitTask(c.disconnect()));
    EXPECT_EQ(c.state(), TunnelState::error);
    EXPECT_EQ(c.errorMessage(),
              QStringLiteral("The VPN tunnel could not be established. Try restarting the app."));
}

// --- the poll ---

TEST_F(Controller, UnhealthyPollShowsTheStatusMessageAndClosesTheSession) {
    bridge_.script(
        "status ok " + kDown + "\nstatus ok " + kUp +
        "\nstatus ok {\"phase\":\"rolling_back\",\"connected\":false,\"message\":\"peer went away\","
        "\"stats\":{\"rx_bytes\":90,\"tx_bytes\":900}}\nconnect ok " +
        kUp + "\nstats ok {\"rx_bytes\":150,\"tx_bytes\":250}\n");
    VpnController& c = started();
    EXPECT_TRUE(awaitTask(c.connect(QStringLiteral("dev-1"))));
    ASSERT_TRUE(waitState(TunnelState::error));
    EXPECT_EQ(c.errorMessage(), QStringLiteral("peer went away"));
    ASSERT_TRUE(waitEnds(1));
    EXPECT_EQ(prov_.ends[0].reason, QStringLiteral("tunnel_unhealthy"));
    // The larger count of each direction.
    EXPECT_EQ(prov_.ends[0].rx, 150);
    EXPECT_EQ(prov_.ends[0].tx, 900);
    EXPECT_FALSE(c.sessionId());
}

TEST_F(Controller, UnhealthyPollWithoutMessage) {
    bridge_.script("status ok " + kDown + "\nstatus ok {\"phase\":\"preparing\"}\nconnect ok " + kUp + "\n");
    VpnController& c = started();
    EXPECT_TRUE(awaitTask(c.connect(QStringLiteral("dev-1"))));
    ASSERT_TRUE(waitState(TunnelState::error));
    EXPECT_EQ(c.errorMessage(), QStringLiteral("The tunnel lost its healthy state."));
}

TEST_F(Controller, BridgeDyingDuringThePollKeepsTheSessionAndAToggleConnectsAgain) {
    bridge_.script("status ok " + kDown + "\nstatus exit 1\nconnect ok " + kUp + "\n");
    VpnController& c = started();
    EXPECT_TRUE(awaitTask(c.connect(QStringLiteral("dev-1"))));
    ASSERT_TRUE(waitState(TunnelState::error));
    EXPECT_EQ(c.errorMessage(), QStringLiteral("Vesk core stopped"));
    EXPECT_TRUE(prov_.ends.isEmpty());
    EXPECT_EQ(c.sessionId(), QStringLiteral("session-1"));
    EXPECT_EQ(prefs_->value(prefkeys::orphanSessionId).toString(), QStringLiteral("session-1"));

    // The next request starts a new bridge (which says "health" first).
    bridge_.script("status ok " + kUp + "\nconnect ok " + kUp + "\nstats ok {}\n");
    prov_.startResult = QStringLiteral("session-2");
    EXPECT_TRUE(awaitTask(c.toggle(QStringLiteral("dev-1"))));
    EXPECT_EQ(c.state(), TunnelState::connected);
    EXPECT_EQ(count(QStringLiteral("health")), 2);
    ASSERT_TRUE(waitFor(ctl_.get(), &VpnController::changed,
                        [&] { return c.sessionId() == QStringLiteral("session-2"); }));
    EXPECT_EQ(prefs_->value(prefkeys::orphanSessionId).toString(), QStringLiteral("session-2"));
}

// --- sessions ---

TEST_F(Controller, SessionAnsweredAfterDisconnectIsClosedWithTheDisconnectBytes) {
    prov_.holdStart = true;
    VpnController& c = started();
    EXPECT_TRUE(awaitTask(c.connect(QStringLiteral("dev-1"))));
    ASSERT_EQ(c.state(), TunnelState::connected);
    EXPECT_TRUE(c.sessionPending());
    const VoidTask d = c.disconnect();
    ASSERT_TRUE(waitState(TunnelState::disconnected));
    prov_.releaseStart(QStringLiteral("late-session"));
    EXPECT_TRUE(awaitTask(d));
    ASSERT_EQ(prov_.ends.size(), 1);
    EXPECT_EQ(prov_.ends[0].sessionId, QStringLiteral("late-session"));
    EXPECT_EQ(prov_.ends[0].reason, QStringLiteral("user"));
    EXPECT_EQ(prov_.ends[0].rx, 150);
    EXPECT_FALSE(c.sessionId());
    EXPECT_FALSE(prefs_->contains(prefkeys::orphanSessionId));
}

TEST_F(Controller, FailedSessionStartLeavesNoRecord) {
    prov_.startResult = failure(AppError::badState(QStringLiteral("Backend failed to record VPN session.")));
    VpnController& c = started();
    EXPECT_TRUE(awaitTask(c.connect(QStringLiteral("dev-1"))));
    ASSERT_TRUE(waitFor(ctl_.get(), &VpnController::changed, [&] { return !c.sessionPending(); }));
    EXPECT_EQ(c.state(), TunnelState::connected);
    EXPECT_FALSE(c.sessionId());
    EXPECT_FALSE(prefs_->contains(prefkeys::orphanSessionId));
    EXPECT_TRUE(awaitTask(c.disconnect()));
    EXPECT_TRUE(prov_.ends.isEmpty());
}

TEST_F(Controller, UnclosedSessionIsClosedAtTheNextStart) {
    prov_.endFailures = 3;
    VpnController& c = started();
    EXPECT_TRUE(awaitTask(c.connect(QStringLiteral("dev-1"))));
    ASSERT_TRUE(waitFor(ctl_.get(), &VpnController::changed, [&] { return c.sessionId().has_value(); }));
    EXPECT_TRUE(awaitTask(c.disconnect()));
    EXPECT_EQ(c.state(), TunnelState::disconnected);
    EXPECT_EQ(prefs_->value(prefkeys::orphanSessionId).toString(), QStringLiteral("session-1"));
    const qint64 in = prefs_->value(prefkeys::orphanBytesIn).toLongLong();
    EXPECT_EQ(prefs_->value(prefkeys::orphanBytesOut).toLongLong(), 250);

    // The next run of the app finds no tunnel and closes the session.
    bridge_.script(normalScript());
    prov_.ends.clear();
    prov_.endFailures = 0;
    started();
    ASSERT_EQ(prov_.ends.size(), 1);
    EXPECT_EQ(prov_.ends[0].reason, QStringLiteral("orphan_recovered"));
    EXPECT_EQ(prov_.ends[0].sessionId, QStringLiteral("session-1"));
    EXPECT_EQ(prov_.ends[0].rx, in);
    EXPECT_EQ(prov_.ends[0].tx, 250);
    EXPECT_FALSE(prefs_->contains(prefkeys::orphanSessionId));
}

TEST_F(Controller, OrphanCloseThatFailsKeepsTheRecord) {
    make();
    prefs_->setValue(prefkeys::orphanSessionId, QStringLiteral("old"));
    prefs_->setValue(prefkeys::orphanBytesIn, 7);
    prov_.endFailures = 1;
    started();
    ASSERT_EQ(prov_.ends.size(), 1);
    EXPECT_EQ(prov_.ends[0].rx, 7);
    EXPECT_EQ(prov_.ends[0].tx, 0);
    EXPECT_EQ(prefs_->value(prefkeys::orphanSessionId).toString(), QStringLiteral("old"));
}

TEST_F(Controller, SurvivingTunnelIsAdoptedWithItsSession) {
    bridge_.script("status ok " + kUp + "\nstats ok {\"rx_bytes\":500}\n");
    make();
    prefs_->setValue(prefkeys::orphanSessionId, QStringLiteral("kept"));
    VpnController& c = started();
    EXPECT_EQ(c.state(), TunnelState::connected);
    EXPECT_EQ(c.sessionId(), QStringLiteral("kept"));
    EXPECT_EQ(c.rxBytes(), 100);
    EXPECT_TRUE(prov_.ends.isEmpty());
    ASSERT_TRUE(waitFor(ctl_.get(), &VpnController::changed, [&] { return c.rxBytes() == 500; }));
}

TEST_F(Controller, InitializeFailsWhenTheListFails) {
    prov_.loadError = AppError::badState(QStringLiteral("list down"));
    VpnController& c = make();
    EXPECT_FALSE(awaitTask(c.initialize()));
}

// --- faults of the road that the controller guards against ---

TEST_F(Controller, SecondConnectWhileConnectingJoinsTheFirst) {
    bridge_.script("status ok " + kDown + "\nstatus ok " + kUp + "\nconnect after 300 ok " + kUp + "\n");
    VpnController& c = started();
    const VoidTask a = c.connect(QStringLiteral("dev-1"));
    const VoidTask b = c.connect(QStringLiteral("dev-1"));  // the tray's item while connecting
    EXPECT_TRUE(awaitTask(a));
    EXPECT_TRUE(awaitTask(b));
    EXPECT_EQ(c.state(), TunnelState::connected);
    EXPECT_EQ(prov_.provisionCalls, 1);
    EXPECT_EQ(count(QStringLiteral("connect")), 1);
    // And a connect while connected does not reach the service.
    EXPECT_TRUE(awaitTask(c.connect(QStringLiteral("dev-1"))));
    EXPECT_EQ(count(QStringLiteral("connect")), 1);
    EXPECT_EQ(c.state(), TunnelState::connected);
}

TEST_F(Controller, DisconnectDuringConnectTakesTheTunnelDownAfterIt) {
    bridge_.script("status ok " + kDown + "\nstatus ok " + kUp + "\nconnect after 300 ok " + kUp +
                   "\nstats ok {}\ndisconnect ok " + kDown + "\n");
    VpnController& c = started();
    const VoidTask connecting = c.connect(QStringLiteral("dev-1"));
    ASSERT_TRUE(bridge_.waitForCommand(QStringLiteral("connect"), 1));
    const VoidTask quitting = c.disconnect();  // "Quit" in the tray
    EXPECT_EQ(c.state(), TunnelState::disconnecting);
    EXPECT_TRUE(awaitTask(quitting));
    EXPECT_TRUE(awaitTask(connecting));
    EXPECT_EQ(c.state(), TunnelState::disconnected);
    const QStringList cmds = bridge_.commands();
    EXPECT_EQ(cmds.mid(cmds.indexOf(QStringLiteral("connect"))),
              (QStringList{"connect", "stats", "disconnect"}));
    EXPECT_EQ(prov_.startCalls, 0);
}

TEST_F(Controller, DisconnectFromTheErrorState) {
    bridge_.script("status ok " + kDown + "\nstatus ok {\"phase\":\"recovery_required\"}\nconnect ok " + kUp +
                   "\nstats ok {}\ndisconnect ok " + kDown + "\n");
    VpnController& c = started();
    EXPECT_TRUE(awaitTask(c.connect(QStringLiteral("dev-1"))));
    ASSERT_TRUE(waitState(TunnelState::error));
    EXPECT_TRUE(awaitTask(c.disconnect()));
    EXPECT_EQ(c.state(), TunnelState::disconnected);
    EXPECT_EQ(count(QStringLiteral("disconnect")), 1);
}

TEST_F(Controller, PollAnswerArrivingAfterADisconnectStartedIsDropped) {
    bridge_.script("status ok " + kDown + "\nstatus after 300 ok {\"phase\":\"disconnecting\"}\nconnect ok " +
                   kUp + "\nstats ok {}\ndisconnect ok " + kDown + "\n");
    VpnController& c = started();
    EXPECT_TRUE(awaitTask(c.connect(QStringLiteral("dev-1"))));
    ASSERT_TRUE(waitFor(ctl_.get(), &VpnController::changed, [&] { return c.sessionId().has_value(); }));
    // Wait until the poll's status line is in the bridge, then disconnect behind it.
    ASSERT_TRUE(bridge_.waitForCommand(QStringLiteral("status"), 2));
    EXPECT_TRUE(awaitTask(c.disconnect()));
    EXPECT_EQ(c.state(), TunnelState::disconnected);
    ASSERT_EQ(prov_.ends.size(), 1);
    EXPECT_EQ(prov_.ends[0].reason, QStringLiteral("user"));
}

TEST_F(Controller, QuitDisconnectsEvenWhenDisconnected) {
    VpnController& c = started();
    EXPECT_TRUE(awaitTask(c.disconnect()));
    EXPECT_EQ(count(QStringLiteral("disconnect")), 1);
    EXPECT_EQ(c.state(), TunnelState::disconnected);
}

// --- auto-connect ---

TEST_F(Controller, AutoConnectIsTriedOncePerRun) {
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

TEST_F(Controller, AutoConnectAttemptIsUsedUpWhileBusy) {
    make();
    prefs_->setValue(prefkeys::autoConnectOnLaunch, true);
    VpnController& c = started();
    const VoidTask manual = c.connect(QStringLiteral("dev-1"));
    EXPECT_TRUE(awaitTask(c.maybeAutoConnect(QStringLiteral("dev-1"))));
    EXPECT_TRUE(awaitTask(manual));
    EXPECT_EQ(c.state(), TunnelState::connected);
    EXPECT_TRUE(awaitTask(c.disconnect()));
    EXPECT_TRUE(awaitTask(c.maybeAutoConnect(QStringLiteral("dev-1"))));
    EXPECT_EQ(c.state(), TunnelState::disconnected);
    EXPECT_EQ(prov_.provisionCalls, 1);
}

TEST_F(Controller, AutoConnectOffDoesNothing) {
    VpnController& c = started();
    EXPECT_TRUE(awaitTask(c.maybeAutoConnect(QStringLiteral("dev-1"))));
    EXPECT_EQ(prov_.provisionCalls, 0);
    EXPECT_EQ(c.state(), TunnelState::disconnected);
}

// --- settings and server choice ---

TEST_F(Controller, SettingsArePersistedAndReadAtTheNextStart) {
    VpnController& c = started();
    EXPECT_TRUE(c.killSwitchEnabled());
    EXPECT_FALSE(c.allowLan());
    c.setKillSwitchEnabled(false);
    c.setAllowLan(true);
    c.setGamingModeEnabled(true);
    c.selectServer(prov_.servers[0]);
    prefs_->sync();

    VpnController& next = started();
    EXPECT_FALSE(next.killSwitchEnabled());
    EXPECT_TRUE(next.allowLan());
    EXPECT_TRUE(next.gamingMode());
    EXPECT_FALSE(next.smartServer());
    EXPECT_EQ(next.selected()->id, QStringLiteral("de-fra"));
}

TEST_F(Controller, AutoConnectSettingWritesTheAutostartEntry) {
    VpnController& c = started();
    c.setAutoConnectOnLaunch(true);
    QFile entry(c.autostartEntryPath());
    ASSERT_TRUE(entry.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(entry.readAll());
    EXPECT_TRUE(text.startsWith(QStringLiteral("[Desktop Entry]\n")));
    EXPECT_TRUE(text.contains(QStringLiteral("\nExec=\"/opt/Lark Spire/larkspire_desktop\"\n")));
    entry.close();
    c.setAutoConnectOnLaunch(false);
    EXPECT_TRUE(QFile::exists(c.autostartEntryPath()));
    EXPECT_FALSE(prefs_->boolValue(prefkeys::autoConnectOnLaunch, true));
}

TEST_F(Controller, SavedServerThatLeftTheListFallsBackToTheBestByLoad) {
    make();
    prefs_->setValue(prefkeys::smartServer, false);
    prefs_->setValue(prefkeys::selectedServer, QStringLiteral("gone"));
    VpnController& c = started();
    EXPECT_EQ(c.selected()->id, QStringLiteral("sg-sin"));
}

TEST_F(Controller, GamingModeRepicksAtOnceWhileSmart) {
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
    c.enableSmartServer();
    EXPECT_EQ(c.selected()->id, QStringLiteral("game"));
    EXPECT_TRUE(prefs_->boolValue(prefkeys::smartServer, false));
}

TEST_F(Controller, ScreensSeeTheServerList) {
    prov_.servers = {makeServer("de-fra", "de", 50)};
    prov_.servers[0].name = QStringLiteral("Germany - Frankfurt am Main");
    VpnController& c = started();
    const QVariantMap s = c.serverList().first().toMap();
    EXPECT_EQ(s.value(QStringLiteral("countryName")).toString(), QStringLiteral("Germany"));
    EXPECT_EQ(s.value(QStringLiteral("cityName")).toString(), QStringLiteral("Frankfurt"));
    EXPECT_EQ(s.value(QStringLiteral("loadPercent")).toInt(), 50);
    EXPECT_EQ(c.selectedServerMap().value(QStringLiteral("id")).toString(), QStringLiteral("de-fra"));
    EXPECT_TRUE(c.selectServerById(QStringLiteral("de-fra")));
    EXPECT_FALSE(c.selectServerById(QStringLiteral("nope")));
}
