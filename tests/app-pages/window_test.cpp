// The secondary pages in the real window over the dev backend.
#include <gtest/gtest.h>

#include <QDeadlineTimer>
#include <QSignalSpy>

#include "features/help/snack_bar_host.h"
#include "support/app_test_support.h"
#include "support/pages_fixture.h"
#include "support/screen_harness.h"

namespace {

using screentest::ScreenHarness;

class PagesWindow : public ::testing::Test {
protected:
    void SetUp() override {
        // Skipping rather than failing lets runs without a dev backend report these tests as
        // skipped; the message carries the backend's own start error.
        if (!dev.started()) GTEST_SKIP() << "no dev backend: " << dev.startError().toStdString();
        h = std::make_unique<ScreenHarness>(dev.url());
        // Sign-in and both first-run flags are set before start(), so the first navigation already
        // sees a signed-in user past onboarding and terms, which the wait for /home then confirms.
        ASSERT_TRUE(dev.signIn(h->backend(), QStringLiteral("page@example.com")));
        h->prefs().finishOnboarding();
        h->prefs().acceptTerms();
        ASSERT_TRUE(h->start());
        ASSERT_TRUE(h->waitLocation(QStringLiteral("/home")));
    }
    // The snack bar host is one shared instance across tests, so hiding it here keeps one test's
    // message from being read by the next test's snackText().
    void TearDown() override { SnackBarHost::instance()->hide(); }

    // Pushes the page onto the router's stack and succeeds only when the location matches and an
    // item named ready has appeared, so ready should name something that exists only once the page
    // is built.
    bool open(const QString& path, const QString& ready) {
        h->router().push(path);
        return h->waitLocation(path) && h->waitItem(ready) != nullptr;
    }
    // Waits until the window's snack bar shows and gives its text.
    QString snackText() {
        // Waits up to 5000 ms; on a timeout the text is empty, so the caller's comparison fails
        // instead of dereferencing a null item.
        QQuickItem* bar = h->waitItem(QStringLiteral("appSnackBar"), 5000);
        return bar ? bar->property("text").toString() : QString();
    }

    apptest::DevBackend dev;
    std::unique_ptr<ScreenHarness> h;
};

TEST_F(PagesWindow, FeedbackWithoutMessageShowsTheRedSnackBar) {
    ASSERT_TRUE(open(QStringLiteral("/help/feedback"), QStringLiteral("sendButton")));
    // Sending with the message field left empty is the case under test.
    h->click(h->item(QStringLiteral("sendButton")));
    QString text = snackText();
    // Both the host's own text and the bar item's text property are checked, so the model and what
    // the window shows must agree.
    EXPECT_EQ(SnackBarHost::instance()->text(), "Please describe your feedback first.");
    EXPECT_EQ(text, "Please describe your feedback first.");
    EXPECT_TRUE(SnackBarHost::instance()->red());
}

TEST_F(PagesWindow, UsageTabShowsTodaysCard) {
    const auto device = pagestest::registerDevice(h->backend(), pagestest::testPublicKey(4));
    ASSERT_TRUE(device.has_value());
    // One session of 1536 and 512 bytes: 1536 + 512 = 2048 bytes, which the card is expected to
    // show as 2.0 KB.
    ASSERT_TRUE(pagestest::recordSession(h->backend(), *device, "de-fra", 1536, 512));
    // Branch 2 is the usage tab in the router's tab order.
    h->router().goBranch(2);
    ASSERT_NE(h->waitItem(QStringLiteral("usageCard")), nullptr);
    // The answer is kept from the first read (the tab is built with the shell); the refresh icon
    // reads it again.
    h->click(h->item(QStringLiteral("refreshButton")));
    // The refresh is asynchronous, so the total is polled frame by frame for up to 10 s before the
    // final checks.
    QDeadlineTimer deadline(10000);
    while (h->text(QStringLiteral("usageTotal")) != "2.0 KB" && !deadline.hasExpired()) h->waitFrame();
    EXPECT_EQ(h->text(QStringLiteral("usageTotal")), "2.0 KB");
    EXPECT_EQ(h->text(QStringLiteral("usageSessions")), "1 sesi hari ini");
}

TEST_F(PagesWindow, EmptyHistoryAndNotificationsShowTheirViews) {
    ASSERT_TRUE(open(QStringLiteral("/history"), QStringLiteral("historyEmpty")));
    EXPECT_EQ(h->item(QStringLiteral("historyEmpty"))->property("title").toString(), "No sessions yet");
    // Popping back to the shell first makes the next push stack on the shell rather than on the
    // history page.
    h->router().pop();
    ASSERT_TRUE(open(QStringLiteral("/notifications"), QStringLiteral("notificationsEmpty")));
    EXPECT_EQ(h->item(QStringLiteral("notificationsEmpty"))->property("title").toString(),
              "No notifications yet");
}

TEST_F(PagesWindow, BackWithNothingToPopGoesToProfile) {
    // go, unlike push, leaves nothing beneath the page, which is why canPop is false and back must
    // fall through to /profile.
    h->router().go(QStringLiteral("/trust"));
    ASSERT_NE(h->waitItem(QStringLiteral("privacyButton")), nullptr);
    ASSERT_FALSE(h->router().canPop());
    h->click(h->waitItem(QStringLiteral("backButton")));
    EXPECT_TRUE(h->waitLocation(QStringLiteral("/profile")));
}

TEST_F(PagesWindow, HelpExpandsAnswersAndLeadsToFeedback) {
    ASSERT_TRUE(open(QStringLiteral("/help"), QStringLiteral("feedbackTile")));
    EXPECT_EQ(h->item(QStringLiteral("faq0Answer")), nullptr);  // collapsed at first
    h->click(h->item(QStringLiteral("faq0")));
    ASSERT_NE(h->waitItem(QStringLiteral("faq0Answer")), nullptr);
    h->click(h->item(QStringLiteral("feedbackTile")));
    ASSERT_TRUE(h->waitLocation(QStringLiteral("/help/feedback")));
    h->click(h->waitItem(QStringLiteral("backButton")));
    EXPECT_TRUE(h->waitLocation(QStringLiteral("/help")));
}

TEST_F(PagesWindow, DeleteWithoutTheWordStaysOnThePage) {
    ASSERT_TRUE(open(QStringLiteral("/settings/delete-account"), QStringLiteral("deleteButton")));
    h->click(h->item(QStringLiteral("deleteButton")));
    EXPECT_EQ(snackText(), "Type DELETE to confirm.");
    EXPECT_EQ(h->router().location(), "/settings/delete-account");
}

TEST_F(PagesWindow, DeleteWithTheWordLandsOnSignIn) {
    ASSERT_TRUE(open(QStringLiteral("/settings/delete-account"), QStringLiteral("confirmField")));
    // The field must take focus by a click before typed keys reach it.
    h->click(h->item(QStringLiteral("confirmField")));
    h->type(QStringLiteral("DELETE"));
    h->click(h->item(QStringLiteral("deleteButton")));
    EXPECT_TRUE(h->waitLocation(QStringLiteral("/login")));
    // The page must both navigate to /login and leave the backend client signed out.
    EXPECT_FALSE(h->backend().signedIn());
}

}  // namespace
