// Splash, onboarding and consent in the real window.
#include <gtest/gtest.h>

#include <QDesktopServices>
#include <QQmlApplicationEngine>
#include <QSignalSpy>
#include <QTest>

#include "features/info/legal_pages.h"
#include "features/onboarding/onboarding_model.h"
#include "support/app/app_test_support.h"
#include "support/screens/fake_browser.h"
#include "support/screens/screen_harness.h"

namespace {

using screentest::FakeBrowser;

using screentest::ScreenHarness;

// Base URL for the tests here that need no dev backend. None of them signs in, so start-up finds
// no session and routing stops at onboarding or sign-in.
const QUrl kNoBackend(QStringLiteral("http://127.0.0.1:9"));

// With fresh preferences the first start lands on onboarding. Skip marks onboarding done but
// leaves terms unaccepted, so consent is still owed.
TEST(Splash, first_start_goes_to_onboarding_and_skip_to_sign_in) {
    ScreenHarness h(kNoBackend);
    ASSERT_TRUE(h.start());
    ASSERT_TRUE(h.waitLocation(QStringLiteral("/onboarding")));
    QQuickItem* skip = h.waitItem(QStringLiteral("skipButton"));
    ASSERT_NE(skip, nullptr);
    h.click(skip);
    ASSERT_TRUE(h.waitLocation(QStringLiteral("/login")));
    EXPECT_TRUE(h.prefs().onboardingDone());
    EXPECT_FALSE(h.prefs().termsAccepted());
}

TEST(Splash, onboarded_without_session_goes_to_sign_in) {
    ScreenHarness h(kNoBackend);
    // The flag is set before start() so the splash reads it on its first decision. With no session
    // the next stop is /login, not onboarding.
    h.prefs().finishOnboarding();
    ASSERT_TRUE(h.start());
    EXPECT_TRUE(h.waitLocation(QStringLiteral("/login")));
}

TEST(Splash, onboarded_with_session_goes_home_without_asking_for_consent) {
    apptest::DevBackend dev;
    // When the dev backend cannot be started, the test is skipped rather than failed, and
    // startError() is printed as the reason.
    if (!dev.started()) GTEST_SKIP() << "no dev backend: " << dev.startError().toStdString();
    ScreenHarness h(dev.url());
    // The session is made before start(), so the splash already finds it on its first check.
    ASSERT_TRUE(dev.signIn(h.backend(), QStringLiteral("ana@example.com")));
    h.prefs().finishOnboarding();  // the terms flag stays unset
    ASSERT_TRUE(h.start());
    EXPECT_TRUE(h.waitLocation(QStringLiteral("/home")));
}

TEST(Onboarding, continue_walks_the_pages_and_get_started_finishes) {
    ScreenHarness h(kNoBackend);
    ASSERT_TRUE(h.start());
    ASSERT_TRUE(h.waitLocation(QStringLiteral("/onboarding")));
    auto* model = h.waitModel<OnboardingModel>();
    ASSERT_NE(model, nullptr);
    QQuickItem* main = h.waitItem(QStringLiteral("mainButton"));
    ASSERT_NE(main, nullptr);
    EXPECT_EQ(main->property("text").toString(), "Continue");

    // The spy is made before the click. Each check below accepts a signal already recorded (size)
    // or waits for one, because the change may arrive during click() itself.
    QSignalSpy moved(model, &OnboardingModel::currentIndexChanged);
    h.click(main);
    ASSERT_TRUE(moved.size() > 0 || moved.wait());
    EXPECT_EQ(model->currentIndex(), 1);
    EXPECT_NE(h.item(QStringLiteral("skipButton")), nullptr);
    h.click(main);
    ASSERT_TRUE(moved.size() > 1 || moved.wait());
    EXPECT_EQ(model->currentIndex(), 2);
    // One frame lets the QML remove Skip after the index change; without it the item may still be
    // found.
    h.waitFrame();
    EXPECT_EQ(h.item(QStringLiteral("skipButton")), nullptr) << "no Skip on the last page";
    EXPECT_EQ(main->property("text").toString(), "Get Started");
    // Reaching the last page does not finish onboarding on its own; only pressing Get Started sets
    // the flag.
    EXPECT_FALSE(h.prefs().onboardingDone());
    h.click(main);
    ASSERT_TRUE(h.waitLocation(QStringLiteral("/login")));
    EXPECT_TRUE(h.prefs().onboardingDone());
}

TEST(Onboarding, swiping_by_hand_changes_the_button_too) {
    ScreenHarness h(kNoBackend);
    ASSERT_TRUE(h.start());
    ASSERT_TRUE(h.waitLocation(QStringLiteral("/onboarding")));
    auto* model = h.waitModel<OnboardingModel>();
    QQuickItem* view = h.waitItem(QStringLiteral("pageView"));
    ASSERT_TRUE(model && view);
    QSignalSpy moved(model, &OnboardingModel::currentIndexChanged);
    // Two drags, to page 1 and then page 2. The start x is width*(0.95-0.05*page), so 0.90 of the
    // width and then 0.85, at half the height.
    for (int page = 1; page <= 2; ++page) {
        // A drag from right to left across most of the page, as a hand would do it.
        // Each drag starts elsewhere, so the second press is not taken for a double click.
        const QPoint from =
            view->mapToScene(QPointF(view->width() * (0.95 - 0.05 * page), view->height() * 0.5)).toPoint();
        h.waitFrame();
        QTest::mousePress(h.window(), Qt::LeftButton, Qt::NoModifier, from);
        h.waitFrame();
        // Ten moves of 7% each, 16 ms apart, carry the press 70% to the left, the same distance
        // the release lands at.
        for (int i = 1; i <= 10; ++i)
            QTest::mouseMove(h.window(), from - QPoint(int(view->width() * 0.07 * i), 0), 16);
        QTest::mouseRelease(h.window(), Qt::LeftButton, Qt::NoModifier,
                            from - QPoint(int(view->width() * 0.7), 0), 16);
        // Waits until the index reaches this page, and stops early once 5 s pass with no signal;
        // the EXPECT below then reports the miss.
        while (model->currentIndex() != page && moved.wait(5000)) {
        }
        EXPECT_EQ(model->currentIndex(), page);
    }
    h.waitFrame();
    EXPECT_EQ(h.text(QStringLiteral("mainButton")), "Get Started");
    EXPECT_EQ(h.item(QStringLiteral("skipButton")), nullptr);
}

TEST(Consent, legal_links_open_the_browser_and_agree_goes_home) {
    apptest::DevBackend dev;
    if (!dev.started()) GTEST_SKIP() << "no dev backend: " << dev.startError().toStdString();
    // The fake collects each URL handed to it in `opened`, which is checked below in click order.
    FakeBrowser browser;
    ScreenHarness h(dev.url());
    ASSERT_TRUE(dev.signIn(h.backend(), QStringLiteral("ana@example.com")));
    h.prefs().finishOnboarding();
    ASSERT_TRUE(h.start());
    ASSERT_TRUE(h.waitLocation(QStringLiteral("/home")));
    // Consent is reached by hand, because a signed-in start with unset terms goes straight home
    // (see the Splash test above).
    h.router().go(QStringLiteral("/consent"));
    QQuickItem* privacy = h.waitItem(QStringLiteral("privacyButton"));
    QQuickItem* terms = h.waitItem(QStringLiteral("termsButton"));
    ASSERT_TRUE(privacy && terms);
    h.click(privacy);
    h.click(terms);
    // The order matters: privacy was clicked first, then terms.
    EXPECT_EQ(browser.opened, (QList<QUrl>{privacyPolicyUri(), termsOfServiceUri()}));
    EXPECT_EQ(h.item(QStringLiteral("backButton")), nullptr) << "no way back from the terms";
    h.click(h.waitItem(QStringLiteral("agreeButton")));
    ASSERT_TRUE(h.waitLocation(QStringLiteral("/home")));
    EXPECT_TRUE(h.prefs().termsAccepted());
}

TEST(Consent, a_failed_open_shows_the_message) {
    apptest::DevBackend dev;
    if (!dev.started()) GTEST_SKIP() << "no dev backend: " << dev.startError().toStdString();
    ScreenHarness h(dev.url());
    ASSERT_TRUE(dev.signIn(h.backend(), QStringLiteral("ana@example.com")));
    h.prefs().finishOnboarding();
    ASSERT_TRUE(h.start());
    h.router().go(QStringLiteral("/consent"));
    ASSERT_NE(h.waitItem(QStringLiteral("agreeButton")), nullptr);
    // Looks up the LegalPages singleton registered in QML as Larkspire 1.0 and calls it from C++
    // with a URL that is neither legal page.
    const int type = qmlTypeId("Larkspire", 1, 0, "LegalPages");
    auto* pages = h.app().engine()->singletonInstance<LegalPages*>(type);
    ASSERT_NE(pages, nullptr);
    // The test expects false for this address, then the snack bar with its message.
    EXPECT_FALSE(pages->openLegalPage(QUrl(QStringLiteral("https://evil.example/privacy"))));
    ASSERT_NE(h.waitItem(QStringLiteral("snackText")), nullptr);
    EXPECT_EQ(h.text(QStringLiteral("snackText")), "Could not open legal page.");
}

TEST(Consent, signed_out_visit_lands_on_sign_in) {
    ScreenHarness h(kNoBackend);
    h.prefs().finishOnboarding();
    ASSERT_TRUE(h.start());
    ASSERT_TRUE(h.waitLocation(QStringLiteral("/login")));
    // While signed out, go() to /consent leaves the location at /login.
    h.router().go(QStringLiteral("/consent"));
    EXPECT_EQ(h.router().location(), "/login");
}

}  // namespace
