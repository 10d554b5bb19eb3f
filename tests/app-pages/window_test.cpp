// The secondary pages in the real window over the dev backend.
#include <gtest/gtest.h>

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
        if (!dev.started()) GTEST_SKIP() << "no dev backend: " << dev.startError().toStdString();
        h = std::make_unique<ScreenHarness>(dev.url());
        ASSERT_TRUE(dev.signIn(h->backend(), QStringLiteral("page@example.com")));
        h->prefs().finishOnboarding();
        h->prefs().acceptTerms();
        ASSERT_TRUE(h->start());
        ASSERT_TRUE(h->waitLocation(QStringLiteral("/home")));
    }
    void TearDown() override { SnackBarHost::instance()->hide(); }

    bool open(const QString& path, const QString& ready) {
        h->router().push(path);
        return h->waitLocation(path) && h->waitItem(ready) != nullptr;
    }
    // Waits until the window's snack bar shows and gives its text.
    QString snackText() {
        QQuickItem* bar = h->waitItem(QStringLiteral("appSnackBar"), 5000);
        return bar ? bar->property("text").toString() : QString();
    }

    apptest::DevBackend dev;
    std::unique_ptr<ScreenHarness> h;
};

TEST_F(PagesWindow, FeedbackWithoutMessageShowsTheRedSnackBar) {
    ASSERT_TRUE(open(QStringLiteral("/help/feedback"), QStringLiteral("sendButton")));
    h->click(h->item(QStringLiteral("sendButton")));
    QString text = snackText();
    EXPECT_EQ(SnackBarHost::instance()->text(), "Please describe your feedback first.");
    EXPECT_EQ(text, "Please describe your feedback first.");
    EXPECT_TRUE(SnackBarHost::instance()->red());
}

}  // namespace
