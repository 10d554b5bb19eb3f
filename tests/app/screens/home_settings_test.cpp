// The home and settings screens in the real window over the dev backend and a fake bridge, and home
// with a lost tunnel.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QJsonArray>
#include <QJsonObject>
#include <QSignalSpy>

#include "features/home/home_model.h"
#include "features/settings/settings_model.h"
#include "support/app/app_test_support.h"
#include "support/screens/keyboard_walk.h"
#include "support/screens/screen_harness.h"
#include "support/screens/servers.h"
#include "support/screens/vpn_rig.h"
#include "support/vpn/vpn_test_support.h"

namespace {

using screentest::KeyboardWalk;
using screentest::ScreenHarness;
using screentest::VpnRig;

// Bridge reply bodies. kDown is a disconnected status. kUp is a healthy one whose stats home shows
// as 1.5 KB down (1536/1024) and 1023 B up.
const QByteArray kDown = R"({"phase":"disconnected","connected":false})";
const QByteArray kUp = R"({"phase":"healthy","connected":true,"stats":{"rx_bytes":1536,"tx_bytes":1023}})";
// The key text returned by the public_key reply and carried by the test servers as
// server_public_key.
const char kKey[] = "mGl1Iq0QqvG8JpQ2nX6bZrbnHx0bU3yQ8D1yGJr0C2s=";

// A signed-in returning user (both flags set) with the bridge scripted for one connect.
class HomeScreenTest : public ::testing::Test {
protected:
    // A GTEST_SKIP in SetUp also skips the test body, so h, rig and home are never used unset.
    void SetUp() override {
        if (!dev.started()) GTEST_SKIP() << "no dev backend: " << dev.startError().toStdString();
        // One line per command: its name, ok or fail, then the JSON reply. This script covers
        // start-up plus one connect and one disconnect.
        bridge.script("status ok " + kDown + "\npublic_key ok {\"public_key\":\"" + kKey +
                      "\"}\nconnect ok " + kUp + "\nstatus ok " + kUp +
                      "\nstats ok {\"rx_bytes\":1536,\"tx_bytes\":1023}\ndisconnect ok " + kDown + "\n");
        // The harness is built after the bridge is scripted, and the sign-in and both flags are
        // set before start(), so the splash routes straight to /home.
        h = std::make_unique<ScreenHarness>(dev.url());
        ASSERT_TRUE(dev.signIn(h->backend(), QStringLiteral("home@example.com")));
        h->prefs().finishOnboarding();
        h->prefs().acceptTerms();
        // The rig gives the tests controller() and device(), built over the same backend and
        // preferences the window uses.
        rig = std::make_unique<VpnRig>(&h->backend(), &h->prefs());
    }

    // Each test body calls this first. It sets `home`, then waits up to 20 s for sequenceFinished,
    // the end of home's start-up work.
    void startAndWaitForTheSequence() {
        ASSERT_TRUE(h->start());
        ASSERT_TRUE(h->waitLocation(QStringLiteral("/home")));
        home = h->waitModel<HomeModel>();
        ASSERT_NE(home, nullptr);
        QSignalSpy done(home, &HomeModel::sequenceFinished);
        ASSERT_TRUE(done.wait(20000));
    }

    // Re-checks pred on each controller change until it holds or the deadline passes. It then
    // evaluates pred once more, so a change right at the deadline still counts.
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
    // Before any connect the button shows Velomax alone; after the connect it shows "Velomax · "
    // plus the city the controller picked.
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
    // Stats arrive after the connect. 1536 bytes shows as 1.5 KB, while 1023 stays under 1024 and
    // shows as bytes.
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
    // The disconnect goes through the controller, not the screen, so the subtitles have to follow
    // the controller's state while settings stays open.
    rig->controller().disconnectVpn();
    ASSERT_TRUE(waitFor([&] { return rig->controller().state() == TunnelState::disconnected; }));
    EXPECT_EQ(settings->killSwitchSubtitle(), "Block traffic outside the tunnel when VPN is active.");
    EXPECT_EQ(settings->allowLanSubtitle(),
              "Access local devices (printer, NAS, home server) while VPN is active.");
    h->click(h->waitItem(QStringLiteral("backButton")));
    EXPECT_TRUE(h->waitLocation(QStringLiteral("/home")));
}

TEST_F(HomeScreenTest, maintenance_shows_the_notice_but_the_sequence_still_runs) {
    // Maintenance is switched on in the backend before start. The test expects the notice to
    // replace the status orb, while device registration and the server list still complete.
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
    // Each row holds the objectName to click, the preference key that row writes, and a getter for
    // the controller's value.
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
        // The default passed is the old value, so a key that was never written reads as unchanged
        // and fails the check.
        EXPECT_EQ(h->prefs().boolValue(r.key, before), !before) << r.row;
        h->waitFrame();
        QQuickItem* sw = nullptr;
        // The switch is a descendant named "switch"; if several match, the last one found is kept.
        for (QQuickItem* c : row->findChildren<QQuickItem*>())
            if (c->objectName() == QLatin1String("switch")) sw = c;
        ASSERT_NE(sw, nullptr);
        EXPECT_EQ(sw->property("checked").toBool(), !before) << r.row;
    }
}

// --- a lost tunnel ---

const QByteArray kStale =
    R"({"connected":false,"message":"WireGuard handshake not authenticated or has expired",)"
    R"("phase":"waiting_handshake","stats":{"last_handshake_sec":1700000000,"rx_bytes":4000,"tx_bytes":600}})";
// The public_key reply body around the same key.
const QByteArray kKeyReply = QByteArray(R"({"public_key":")") + kKey + R"("})";
const char kLost[] = "The connection to the server was lost. Waiting for the server to answer again.";

// Whatever home shows, its main button undoes what the service holds, and it says why it cannot
// be pressed; read through the window's accessibility tree, as a screen reader reads it.
class LostTunnel : public HomeScreenTest {
protected:
    // Accessibility is switched on before the base SetUp builds the harness, so the tree exists
    // from the window's first frame.
    void SetUp() override {
        QAccessible::setActive(true);
        HomeScreenTest::SetUp();
    }

    // Replaces the fixture's script; it must be called before start-up, because the sequence
    // consumes the replies.
    void start(const QByteArray& script) {
        bridge.script(script);
        startAndWaitForTheSequence();
    }

    template <class Pred>
    bool waitHome(Pred pred, int timeoutMs = 15000) {
        QSignalSpy changed(home, &HomeModel::changed);
        QDeadlineTimer deadline(timeoutMs);
        while (!pred() && !deadline.hasExpired())
            changed.wait(int(std::max<qint64>(1, deadline.remainingTime())));
        return pred();
    }

    // Waits a frame so the items match the model, and returns null when the item does not exist.
    QAccessibleInterface* accessible(const QString& objectName) const {
        h->waitFrame();
        QQuickItem* item = h->item(objectName);
        return item ? QAccessible::queryAccessibleInterface(item) : nullptr;
    }
};

enum class Leave { by_itself, by_disconnect_on_the_keyboard };
class LostTunnelLeft : public LostTunnel, public ::testing::WithParamInterface<Leave> {};

TEST_P(LostTunnelLeft, disconnect_is_offered_while_lost_and_the_window_follows_the_tunnel) {
    const Leave leave = GetParam();
    // Start-up status and key, a connect, a healthy status, then a stale one that turns the tunnel
    // lost. Stats and disconnect serve whichever way out the test takes.
    start("status ok " + kDown + "\npublic_key ok " + kKeyReply + "\nconnect ok " + kUp + "\nstatus ok " +
          kUp + "\nstatus ok " + kStale + "\nstats ok {\"rx_bytes\":1536,\"tx_bytes\":1023}\ndisconnect ok " +
          kDown + "\n");
    ASSERT_EQ(rig->device().kind(), DeviceInitNotifier::Kind::ready);
    // toggle() connects, as pressing the main button would.
    home->toggle();
    ASSERT_TRUE(waitHome([&] { return home->errorText() == QLatin1String(kLost); }))
        << home->stateLabel().toStdString() << ": " << home->errorText().toStdString();

    // Lost: "Error", the loss in a sentence read out as an alert, and Disconnect to press.
    EXPECT_EQ(h->text(QStringLiteral("stateLabel")), "Error");
    QAccessibleInterface* error = accessible(QStringLiteral("errorLine"));
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->role(), QAccessible::AlertMessage);
    EXPECT_EQ(error->text(QAccessible::Name), QLatin1String(kLost));
    QAccessibleInterface* main = accessible(QStringLiteral("mainButton"));
    ASSERT_NE(main, nullptr);
    EXPECT_EQ(main->text(QAccessible::Name), "Disconnect");
    // While lost, the main button stays Disconnect and enabled, so the tunnel the service holds
    // can still be ended.
    EXPECT_FALSE(main->state().disabled);

    if (leave == Leave::by_itself) {
        // The server answers again: the tunnel is healthy and the window shows it.
        bridge.script("status ok " + kUp + "\nstats ok {\"rx_bytes\":5000,\"tx_bytes\":700}\ndisconnect ok " +
                      kDown + "\n");
        ASSERT_TRUE(waitHome([&] { return home->stateLabel() == QLatin1String("Connected"); }));
        h->waitFrame();
        EXPECT_EQ(h->text(QStringLiteral("stateLabel")), "Connected");
        EXPECT_EQ(home->errorText(), QString());
        QQuickItem* line = h->item(QStringLiteral("errorLine"));
        // The error line may be gone or only hidden; either passes.
        EXPECT_TRUE(!line || !line->isVisible());
        EXPECT_EQ(accessible(QStringLiteral("mainButton"))->text(QAccessible::Name), "Disconnect");
        home->toggle();
    } else {
        KeyboardWalk keys(*h);
        ASSERT_NE(keys.tabTo(QStringLiteral("mainButton")), nullptr);
        keys.press(Qt::Key_Return);
    }
    ASSERT_TRUE(waitHome([&] { return home->stateLabel() == QLatin1String("Disconnected"); }));
    EXPECT_EQ(home->errorText(), QString());
    EXPECT_EQ(accessible(QStringLiteral("mainButton"))->text(QAccessible::Name), "Connect");
}

// With the service down at start, Connect cannot be pressed, and the screen says why, in words
// and with the button itself.
TEST_F(LostTunnel, connect_greyed_by_a_stopped_service_says_why) {
    // Both start-up calls fail with vpn_service_unavailable, so Connect starts greyed with a
    // reason.
    start("status fail vpn_service_unavailable\npublic_key fail vpn_service_unavailable\n");
    const QString why = QStringLiteral("The VPN service is not running. Please try again in a moment.");
    ASSERT_TRUE(waitHome([&] { return home->mainButtonReason() == why; }));
    h->waitFrame();
    EXPECT_EQ(h->text(QStringLiteral("mainButtonReason")), why);
    QAccessibleInterface* main = accessible(QStringLiteral("mainButton"));
    ASSERT_NE(main, nullptr);
    EXPECT_EQ(main->text(QAccessible::Name), "Connect");
    EXPECT_TRUE(main->state().disabled);
    // The description is "Unavailable. " plus the reason, so a reader hears why the button cannot
    // be pressed.
    EXPECT_EQ(main->text(QAccessible::Description), QStringLiteral("Unavailable. ") + why);

    // The service starts: the button comes back and the reason goes.
    bridge.script("status ok " + kDown + "\npublic_key ok " + kKeyReply + "\n");
    // This waits 30 s, longer than the default, because recovery needs fresh status and public_key
    // replies after the new script.
    ASSERT_TRUE(waitHome([&] { return home->mainButtonEnabled(); }, 30000));
    EXPECT_EQ(home->mainButtonReason(), QString());
    EXPECT_FALSE(accessible(QStringLiteral("mainButton"))->state().disabled);
}

// Names each case after its parameter, so the test names read as the way the lost state is left.
INSTANTIATE_TEST_SUITE_P(Ways, LostTunnelLeft,
                         ::testing::Values(Leave::by_itself, Leave::by_disconnect_on_the_keyboard),
                         [](const ::testing::TestParamInfo<Leave>& way) {
                             return way.param == Leave::by_itself ? "by_itself"
                                                                  : "by_disconnect_on_the_keyboard";
                         });

// A city picked while connected is for the next connect: home goes on naming the server the
// tunnel goes to, says what the next connect uses, and nothing reconnects.
TEST_F(HomeScreenTest, a_city_picked_while_connected_is_for_the_next_connect) {
    // Builds one server entry; both entries share endpoint, key and DNS and differ only in code
    // and name.
    const auto server = [](const char* code, const char* name) {
        return QJsonObject{{"location_code", code},        {"name", name},
                           {"region_code", "ID"},          {"endpoint", "127.0.0.1:51830"},
                           {"server_public_key", kKey},    {"dns", QJsonArray{"10.0.0.1"}}};
    };
    ASSERT_TRUE(screentest::setServers(
        dev, {server("id-jkt", "Indonesia - Jakarta"), server("id-sub", "Indonesia - Surabaya")}));
    startAndWaitForTheSequence();
    VpnController& c = rig->controller();
    // Jakarta is picked before connecting, so the tunnel goes there.
    ASSERT_TRUE(c.selectServerById(QStringLiteral("id-jkt")));
    home->toggle();
    ASSERT_TRUE(waitFor([&] { return c.state() == TunnelState::connected; })) << c.errorMessage().toStdString();
    // The session id comes after the connect. It is kept to show that a later pick does not end
    // this session.
    ASSERT_TRUE(waitFor([&] { return c.sessionId().has_value(); }));
    const std::optional<QString> session = c.sessionId();

    // Picked while connected, this is expected to change only the next-connect line.
    ASSERT_TRUE(c.selectServerById(QStringLiteral("id-sub")));
    h->waitFrame();
    EXPECT_EQ(h->text(QStringLiteral("stateLabel")), "Connected");
    EXPECT_EQ(h->text(QStringLiteral("serverLine")), "Indonesia - Jakarta");
    EXPECT_EQ(h->text(QStringLiteral("serverButton")), "Indonesia - Jakarta");
    EXPECT_EQ(h->text(QStringLiteral("nextConnectLine")), "Next connect: Surabaya");
    // One connect so far and no disconnect: picking a city did not reconnect.
    EXPECT_EQ(bridge.commands().count(QStringLiteral("connect")), 1);
    EXPECT_EQ(bridge.commands().count(QStringLiteral("disconnect")), 0);
    EXPECT_EQ(c.sessionId(), session) << "the session of the Jakarta tunnel goes on";

    // Velomax picked meanwhile says so too; the city again, and back to the tunnel's own city.
    c.enableSmartServer();
    EXPECT_EQ(home->nextConnectLine(), "Next connect: Velomax");
    EXPECT_EQ(home->serverButtonText(), QStringLiteral("Velomax · Indonesia - Jakarta"));
    ASSERT_TRUE(c.selectServerById(QStringLiteral("id-jkt")));
    // Picking the tunnel's own city again clears the next-connect line.
    EXPECT_EQ(home->nextConnectLine(), "");

    // Surabaya is picked, then a disconnect and a new connect. The new tunnel must go to Surabaya.
    ASSERT_TRUE(c.selectServerById(QStringLiteral("id-sub")));
    home->toggle();
    ASSERT_TRUE(waitFor([&] { return c.state() == TunnelState::disconnected; }));
    h->waitFrame();
    EXPECT_EQ(h->text(QStringLiteral("serverLine")), "Indonesia - Surabaya");
    // Once disconnected, the next-connect line is not shown at all.
    EXPECT_EQ(h->item(QStringLiteral("nextConnectLine")), nullptr);
    home->toggle();
    ASSERT_TRUE(waitFor([&] { return c.state() == TunnelState::connected; })) << c.errorMessage().toStdString();
    EXPECT_EQ(c.tunnelServer()->id, "id-sub");
    EXPECT_EQ(home->serverLine(), "Indonesia - Surabaya");
    EXPECT_EQ(home->nextConnectLine(), "");
}

// Signing out and deleting the account leave the tunnel up (and its kill switch); the sign-in
// screen that follows says so and ends it without an account.
enum class SignedOutBy { sign_out, account_deletion };
class LeftSignedOut : public HomeScreenTest, public ::testing::WithParamInterface<SignedOutBy> {};

TEST_P(LeftSignedOut, the_sign_in_screen_offers_to_end_the_tunnel_left_up) {
    startAndWaitForTheSequence();
    VpnController& c = rig->controller();
    home->toggle();
    ASSERT_TRUE(waitFor([&] { return c.state() == TunnelState::connected; })) << c.errorMessage().toStdString();

    // Signing out goes through the profile page. Account deletion instead types DELETE into the
    // confirm field and presses delete.
    if (GetParam() == SignedOutBy::sign_out) {
        h->router().go(QStringLiteral("/profile"));
        h->click(h->waitItem(QStringLiteral("signOutButton")));
    } else {
        h->router().push(QStringLiteral("/settings/delete-account"));
        h->click(h->waitItem(QStringLiteral("confirmField")));
        h->type(QStringLiteral("DELETE"));
        h->click(h->waitItem(QStringLiteral("deleteButton")));
    }
    // This allows 20 s, because both ways pass through the backend before landing on /login.
    ASSERT_TRUE(h->waitLocation(QStringLiteral("/login"), 20000));
    EXPECT_EQ(c.state(), TunnelState::connected) << "the tunnel is not touched";
    EXPECT_EQ(bridge.commands().count(QStringLiteral("disconnect")), 0);

    ASSERT_NE(h->waitItem(QStringLiteral("heldTunnelNotice")), nullptr);
    EXPECT_EQ(h->text(QStringLiteral("heldTunnelHeadline")), "The VPN is still on.");
    EXPECT_EQ(h->text(QStringLiteral("heldTunnelDetail")),
              "With the kill switch, the internet is blocked outside it until you disconnect.");
    ASSERT_NE(h->item(QStringLiteral("emailField")), nullptr) << "the sign-in goes on below it";
    QQuickItem* end = h->item(QStringLiteral("heldTunnelDisconnectButton"));
    ASSERT_NE(end, nullptr);
    EXPECT_TRUE(end->property("enabled").toBool());
    // Ending the tunnel from the notice sends exactly one disconnect. The notice then goes, and
    // the user stays on /login.
    h->click(end);
    ASSERT_TRUE(waitFor([&] { return c.state() == TunnelState::disconnected; })) << c.errorMessage().toStdString();
    EXPECT_EQ(bridge.commands().count(QStringLiteral("disconnect")), 1);
    h->waitFrame();
    EXPECT_EQ(h->item(QStringLiteral("heldTunnelNotice")), nullptr);
    EXPECT_EQ(h->router().location(), "/login");
}

INSTANTIATE_TEST_SUITE_P(Ways, LeftSignedOut,
                         ::testing::Values(SignedOutBy::sign_out, SignedOutBy::account_deletion),
                         [](const ::testing::TestParamInfo<SignedOutBy>& way) {
                             return way.param == SignedOutBy::sign_out ? "sign_out" : "account_deletion";
                         });

// An app started signed out finds the tunnel this user left (a run before signed out with it up)
// and offers to end it, also one that carries nothing any more (its server gone); without the kill
// switch the notice says the traffic still goes through it.
class SignedOutStart : public ::testing::TestWithParam<bool> {};

TEST_P(SignedOutStart, a_tunnel_the_service_holds_is_shown_and_ended_without_an_account) {
    // With true the service holds a healthy tunnel. With false it holds a stale one, and the
    // notice also shows kLost.
    const bool healthy = GetParam();
    vpntest::FakeBridge bridge;
    bridge.script("status ok " + (healthy ? kUp : kStale) +
                  "\nstats ok {\"rx_bytes\":1536,\"tx_bytes\":1023}\ndisconnect ok " + kDown + "\n");
    // No backend and no sign-in, so the notice must work without any account.
    ScreenHarness h(QUrl(QStringLiteral("http://127.0.0.1:9")));
    h.prefs().finishOnboarding();
    h.prefs().acceptTerms();
    // With the kill switch off, the detail line says traffic still goes through the tunnel rather
    // than that the internet is blocked.
    h.prefs().setValue(prefkeys::killSwitchEnabled, false);
    VpnRig rig(&h.backend(), &h.prefs());
    ASSERT_TRUE(h.start());
    ASSERT_TRUE(h.waitLocation(QStringLiteral("/login")));
    ASSERT_NE(h.waitItem(QStringLiteral("heldTunnelNotice"), 15000), nullptr);
    EXPECT_EQ(h.text(QStringLiteral("heldTunnelHeadline")), "The VPN is still on.");
    EXPECT_EQ(h.text(QStringLiteral("heldTunnelDetail")), "Your traffic still goes through it until you disconnect.");
    EXPECT_EQ(h.text(QStringLiteral("heldTunnelError")), healthy ? "" : kLost);
    // Clicked before the spy exists. The loop below tests the state before each wait, so a change
    // made during the click is not missed.
    h.click(h.waitItem(QStringLiteral("heldTunnelDisconnectButton")));
    QSignalSpy changed(&rig.controller(), &VpnController::changed);
    const QDeadlineTimer deadline(15000);
    while (rig.controller().state() != TunnelState::disconnected && !deadline.hasExpired())
        changed.wait(int(std::max<qint64>(1, deadline.remainingTime())));
    ASSERT_EQ(rig.controller().state(), TunnelState::disconnected) << rig.controller().errorMessage().toStdString();
    EXPECT_EQ(bridge.commands().count(QStringLiteral("disconnect")), 1);
    h.waitFrame();
    EXPECT_EQ(h.item(QStringLiteral("heldTunnelNotice")), nullptr);
}

// Names the cases "healthy" and "lost" after the bool parameter.
INSTANTIATE_TEST_SUITE_P(Tunnels, SignedOutStart, ::testing::Bool(), [](const ::testing::TestParamInfo<bool>& tunnel) {
    return tunnel.param ? "healthy" : "lost";
});

TEST(SettingsDirect, back_goes_home_when_nothing_to_pop) {
    // The router is built with a predicate that returns true. /settings is reached by go(), which
    // leaves nothing to pop, so back() must fall to /home.
    Router router([] { return true; });
    router.go(QStringLiteral("/settings"));
    // The model is built with a null first argument; only the router is needed for back().
    SettingsModel m(nullptr, &router);
    m.back();
    EXPECT_EQ(router.location(), "/home");
}

}  // namespace
