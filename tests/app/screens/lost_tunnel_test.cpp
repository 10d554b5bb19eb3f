// The home screen in the real window when the tunnel is lost, over the dev backend and a fake
// bridge: whatever it shows, the main button undoes what the service holds, and it says why it
// cannot be pressed. Read through the window's accessibility tree, as a screen reader reads it.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QSignalSpy>

#include "features/home/home_model.h"
#include "support/app/app_test_support.h"
#include "support/screens/keyboard_walk.h"
#include "support/screens/screen_harness.h"
#include "support/screens/vpn_rig.h"
#include "support/vpn/vpn_test_support.h"

namespace {

using screentest::KeyboardWalk;
using screentest::ScreenHarness;
using screentest::VpnRig;

// Canned bridge replies. kDown and kUp are the disconnected and healthy states. kStale reports
// waiting_handshake with connected false and a raw handshake message, which the window must
// replace with kLost.
const QByteArray kDown = R"({"phase":"disconnected","connected":false})";
const QByteArray kUp = R"({"phase":"healthy","connected":true,"stats":{"rx_bytes":1536,"tx_bytes":1023}})";
const QByteArray kStale =
    R"({"connected":false,"message":"WireGuard handshake not authenticated or has expired",)"
    R"("phase":"waiting_handshake","stats":{"last_handshake_sec":1700000000,"rx_bytes":4000,"tx_bytes":600}})";
const QByteArray kKey = R"({"public_key":"mGl1Iq0QqvG8JpQ2nX6bZrbnHx0bU3yQ8D1yGJr0C2s="})";
// The sentence the home model must show while the tunnel is lost, in place of the raw message.
const char kLost[] = "The connection to the server was lost. Waiting for the server to answer again.";

class LostTunnel : public ::testing::Test {
protected:
    void SetUp() override {
        // Accessibility is switched on before any window exists, so accessible() can get
        // interfaces for the QML items.
        QAccessible::setActive(true);
        if (!dev.started()) GTEST_SKIP() << "no dev backend: " << dev.startError().toStdString();
    }

    // The bridge script is set before the harness is made. Sign-in, onboarding and terms are all
    // set before start(), so the window opens on /home. The VpnRig, built over the harness's
    // backend and prefs, exists before start. Setup waits up to 20 s for the home model's first
    // sequenceFinished.
    void start(const QByteArray& script) {
        // Each script line names a command, ok or fail, and then a payload.
        bridge.script(script);
        h = std::make_unique<ScreenHarness>(dev.url());
        ASSERT_TRUE(dev.signIn(h->backend(), QStringLiteral("lost@example.com")));
        h->prefs().finishOnboarding();
        h->prefs().acceptTerms();
        rig = std::make_unique<VpnRig>(&h->backend(), &h->prefs());
        ASSERT_TRUE(h->start());
        ASSERT_TRUE(h->waitLocation(QStringLiteral("/home")));
        home = h->waitModel<HomeModel>();
        ASSERT_NE(home, nullptr);
        QSignalSpy done(home, &HomeModel::sequenceFinished);
        ASSERT_TRUE(done.wait(20000));
    }

    template <class Pred>
    bool waitFor(Pred pred, int timeoutMs = 15000) {
        QSignalSpy changed(home, &HomeModel::changed);
        QDeadlineTimer deadline(timeoutMs);
        while (!pred() && !deadline.hasExpired())
            changed.wait(int(std::max<qint64>(1, deadline.remainingTime())));
        return pred();
    }

    // Waits a frame so the item tree is current, and returns null when the item is absent.
    QAccessibleInterface* accessible(const QString& objectName) const {
        h->waitFrame();
        QQuickItem* item = h->item(objectName);
        return item ? QAccessible::queryAccessibleInterface(item) : nullptr;
    }

    apptest::DevBackend dev;
    vpntest::FakeBridge bridge;
    std::unique_ptr<ScreenHarness> h;
    std::unique_ptr<VpnRig> rig;
    HomeModel* home = nullptr;
};

TEST_F(LostTunnel, disconnect_is_offered_while_lost_and_the_window_follows_the_tunnel) {
    enum class Leave { by_itself, by_disconnect_on_the_keyboard };
    for (const Leave leave : {Leave::by_itself, Leave::by_disconnect_on_the_keyboard}) {
        SCOPED_TRACE(leave == Leave::by_itself ? "by itself" : "by Disconnect on the keyboard");
        // The rig is reset before the harness because it holds pointers to the harness's backend
        // and prefs.
        rig.reset();
        h.reset();
        // The script runs: status down at start, public key, connect up, a status that is still
        // up, then the stale status that makes the tunnel lost, stats, and a disconnect that
        // brings it down.
        start("status ok " + kDown + "\npublic_key ok " + kKey + "\nconnect ok " + kUp + "\nstatus ok " +
              kUp + "\nstatus ok " + kStale +
              "\nstats ok {\"rx_bytes\":1536,\"tx_bytes\":1023}\ndisconnect ok " + kDown + "\n");
        // The device must be ready before toggle, or connect would not be attempted.
        ASSERT_EQ(rig->device().kind(), DeviceInitNotifier::Kind::ready);
        home->toggle();
        ASSERT_TRUE(waitFor([&] { return home->errorText() == QLatin1String(kLost); }))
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
        EXPECT_FALSE(main->state().disabled);

        if (leave == Leave::by_itself) {
            // The server answers again: the tunnel is healthy and the window shows it.
            bridge.script("status ok " + kUp +
                          "\nstats ok {\"rx_bytes\":5000,\"tx_bytes\":700}\ndisconnect ok " + kDown + "\n");
            ASSERT_TRUE(waitFor([&] { return home->stateLabel() == QLatin1String("Connected"); }));
            h->waitFrame();
            EXPECT_EQ(h->text(QStringLiteral("stateLabel")), "Connected");
            EXPECT_EQ(home->errorText(), QString());
            QQuickItem* line = h->item(QStringLiteral("errorLine"));
            // The error line may be either removed or hidden; both pass.
            EXPECT_TRUE(!line || !line->isVisible());
            EXPECT_EQ(accessible(QStringLiteral("mainButton"))->text(QAccessible::Name), "Disconnect");
            // While the tunnel is healthy, toggle means disconnect.
            home->toggle();
        } else {
            KeyboardWalk keys(*h);
            // The keyboard path tabs focus to the main button and presses Return, as a keyboard
            // user would.
            ASSERT_NE(keys.tabTo(QStringLiteral("mainButton")), nullptr);
            keys.press(Qt::Key_Return);
        }
        // Both ways end the same: Disconnected, no error, and the button offering Connect.
        ASSERT_TRUE(waitFor([&] { return home->stateLabel() == QLatin1String("Disconnected"); }));
        EXPECT_EQ(home->errorText(), QString());
        EXPECT_EQ(accessible(QStringLiteral("mainButton"))->text(QAccessible::Name), "Connect");
    }
}

// With the service down at start, Connect cannot be pressed, and the screen says why, in words
// and with the button itself.
TEST_F(LostTunnel, connect_greyed_by_a_stopped_service_says_why) {
    // Both status and public_key fail with vpn_service_unavailable, so the device cannot become
    // ready.
    start("status fail vpn_service_unavailable\npublic_key fail vpn_service_unavailable\n");
    const QString why = QStringLiteral("The VPN service is not running. Please try again in a moment.");
    ASSERT_TRUE(waitFor([&] { return home->mainButtonReason() == why; }));
    h->waitFrame();
    EXPECT_EQ(h->text(QStringLiteral("mainButtonReason")), why);
    QAccessibleInterface* main = accessible(QStringLiteral("mainButton"));
    ASSERT_NE(main, nullptr);
    EXPECT_EQ(main->text(QAccessible::Name), "Connect");
    EXPECT_TRUE(main->state().disabled);
    // The accessible description is the prefix "Unavailable. " followed by the reason shown on
    // screen.
    EXPECT_EQ(main->text(QAccessible::Description), QStringLiteral("Unavailable. ") + why);

    // The service starts: the button comes back and the reason goes.
    bridge.script("status ok " + kDown + "\npublic_key ok " + kKey + "\n");
    // A longer 30 s limit is given for the button to come back after the service starts.
    ASSERT_TRUE(waitFor([&] { return home->mainButtonEnabled(); }, 30000));
    EXPECT_EQ(home->mainButtonReason(), QString());
    EXPECT_FALSE(accessible(QStringLiteral("mainButton"))->state().disabled);
}

}  // namespace
