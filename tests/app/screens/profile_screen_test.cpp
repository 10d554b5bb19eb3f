// The profile tab in the real window.
#include <gtest/gtest.h>

#include <QSignalSpy>

#include "features/profile/profile_model.h"
#include "support/app/app_test_support.h"
#include "support/screens/screen_harness.h"

namespace {

using screentest::ScreenHarness;

TEST(ProfileTab, signed_in_user_links_and_sign_out) {
    apptest::DevBackend dev;
    if (!dev.started()) GTEST_SKIP() << "no dev backend: " << dev.startError().toStdString();
    ScreenHarness h(dev.url());
    ASSERT_TRUE(dev.signIn(h.backend(), QStringLiteral("zoe@example.com")));
    h.prefs().finishOnboarding();
    h.prefs().acceptTerms();
    ASSERT_TRUE(h.start());
    ASSERT_TRUE(h.waitLocation(QStringLiteral("/home")));
    // Switches the shell to branch 3, the profile tab.
    h.router().goBranch(3);
    ASSERT_NE(h.waitItem(QStringLiteral("avatarLetter")), nullptr);
    EXPECT_EQ(h.text(QStringLiteral("avatarLetter")), "Z");
    EXPECT_EQ(h.text(QStringLiteral("userEmail")), "zoe@example.com");
    EXPECT_TRUE(h.text(QStringLiteral("versionLine")).startsWith(QStringLiteral("Larkspire ")));

    const char* pages[] = {"/devices", "/history", "/notifications", "/trust", "/help", "/settings"};
    for (const char* page : pages) {
        // Each row's object name is item: followed by its route, for example item:/devices.
        QQuickItem* row = h.waitItem(QStringLiteral("item:") + QLatin1String(page));
        ASSERT_NE(row, nullptr) << page;
        h.click(row);
        ASSERT_TRUE(h.waitLocation(QLatin1String(page))) << page;
        // Rows push their page, so it can be popped, returning to /profile for the next row.
        EXPECT_TRUE(h.router().canPop());
        h.router().pop();
        ASSERT_TRUE(h.waitLocation(QStringLiteral("/profile")));
    }

    QQuickItem* signOut = h.waitItem(QStringLiteral("signOutButton"));
    ASSERT_NE(signOut, nullptr);
    h.click(signOut);
    ASSERT_TRUE(h.waitLocation(QStringLiteral("/login")));
    // Signing out ends the session in the client.
    EXPECT_FALSE(h.backend().signedIn());
    // The first-run flags stay set.
    EXPECT_TRUE(h.prefs().onboardingDone());
    EXPECT_TRUE(h.prefs().termsAccepted());
}

TEST(ProfileModelAlone, without_user_shows_question_mark_and_unknown) {
    BackendClient::Config cfg;
    cfg.baseUrl = QUrl(QStringLiteral("http://127.0.0.1:9"));
    BackendClient backend(cfg);
    // The backend was never signed in, so the model has no user to show.
    ProfileModel m(&backend, nullptr);
    EXPECT_EQ(m.avatar(), "?");
    EXPECT_EQ(m.email(), "Unknown");
}

}  // namespace
