// A first start walked through the real window with mouse and keyboard events on an X display:
// onboarding, sign-in with the code from the dev backend's outbox, consent, home, then a server
// picked on the server screen and back home with it.
#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTest>

#include "features/login/login_model.h"
#include "support/app/app_test_support.h"
#include "support/screens/screen_harness.h"
#include "support/screens/vpn_rig.h"
#include "support/vpn/vpn_test_support.h"

namespace {

using screentest::ScreenHarness;

TEST(Walk, first_start_to_home) {
    apptest::DevBackend dev;
    if (!dev.started()) GTEST_SKIP() << "no dev backend: " << dev.startError().toStdString();
    vpntest::FakeBridge bridge;
    bridge.script(
        "status ok {\"phase\":\"disconnected\",\"connected\":false}\n"
        "public_key ok {\"public_key\":\"mGl1Iq0QqvG8JpQ2nX6bZrbnHx0bU3yQ8D1yGJr0C2s=\"}\n");
    ScreenHarness h(dev.url());
    screentest::VpnRig rig(&h.backend(), &h.prefs());
    ASSERT_TRUE(h.start());

    // Onboarding: Continue twice, then Get Started.
    ASSERT_TRUE(h.waitLocation(QStringLiteral("/onboarding")));
    QQuickItem* main = h.waitItem(QStringLiteral("mainButton"));
    ASSERT_NE(main, nullptr);
    for (const char* expected : {"Continue", "Continue", "Get Started"}) {
        ASSERT_EQ(main->property("text").toString(), expected);
        h.click(main);
        h.waitFrame();
    }
    ASSERT_TRUE(h.waitLocation(QStringLiteral("/login")));

    // Sign-in: the address, Enter, the code from the outbox, Enter.
    auto* login = h.waitModel<LoginModel>();
    ASSERT_NE(login, nullptr);
    ASSERT_NE(h.waitItem(QStringLiteral("emailField")), nullptr);
    h.type(QStringLiteral("walker@example.com"));
    QSignalSpy step(login, &LoginModel::stepChanged);
    h.pressEnter();
    ASSERT_TRUE(!step.isEmpty() || step.wait(15000));
    ASSERT_NE(h.waitItem(QStringLiteral("codeField")), nullptr);
    const auto code = dev.latestCode(QStringLiteral("walker@example.com"));
    ASSERT_TRUE(code.has_value());
    h.type(*code);
    h.click(h.waitItem(QStringLiteral("submitButton")));

    // First sign-in: the terms, then home.
    ASSERT_TRUE(h.waitLocation(QStringLiteral("/consent")));
    QQuickItem* agree = h.waitItem(QStringLiteral("agreeButton"));
    ASSERT_NE(agree, nullptr);
    h.click(agree);
    ASSERT_TRUE(h.waitLocation(QStringLiteral("/home")));
    EXPECT_TRUE(h.prefs().onboardingDone());
    EXPECT_TRUE(h.prefs().termsAccepted());
    EXPECT_TRUE(h.backend().signedIn());

    // Home -> the server screen -> Frankfurt -> home with it chosen.
    QSignalSpy changed(&rig.controller(), &VpnController::changed);
    while (rig.controller().servers().isEmpty()) ASSERT_TRUE(changed.wait(15000));
    h.click(h.waitItem(QStringLiteral("serverButton")));
    ASSERT_TRUE(h.waitLocation(QStringLiteral("/servers")));
    QQuickItem* germany = h.waitItem(QStringLiteral("groupHeader_DE"));
    ASSERT_NE(germany, nullptr);
    h.click(germany);
    QQuickItem* frankfurt = h.waitItem(QStringLiteral("cityRow_de-fra"));
    ASSERT_NE(frankfurt, nullptr);
    h.click(frankfurt);
    ASSERT_TRUE(h.waitLocation(QStringLiteral("/home")));
    ASSERT_TRUE(rig.controller().selected().has_value());
    EXPECT_EQ(rig.controller().selected()->id, "de-fra");
    EXPECT_FALSE(rig.controller().smartServer());
    h.waitFrame();
    EXPECT_EQ(h.text(QStringLiteral("serverButton")), "Germany - Frankfurt am Main");
}

}  // namespace
