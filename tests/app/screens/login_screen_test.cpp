// The sign-in screen in the real window against the dev backend and its outbox.
#include <gtest/gtest.h>

#include <QFile>
#include <QSignalSpy>
#include <QTest>

#include "features/login/login_model.h"
#include "support/app/app_test_support.h"
#include "support/screens/screen_harness.h"

namespace {

using screentest::ScreenHarness;

// The sign-in screen, reached as a returning user (onboarding done, signed out).
class LoginScreenTest : public ::testing::Test {
protected:
    // A missing dev backend skips the test rather than failing it. Onboarding is marked finished
    // before start(), so the first route is chosen with it already done. Nothing is typed until
    // /login, the model and the email field are all present.
    void SetUp() override {
        if (!dev.started()) GTEST_SKIP() << "no dev backend: " << dev.startError().toStdString();
        h = std::make_unique<ScreenHarness>(dev.url());
        h->prefs().finishOnboarding();
        ASSERT_TRUE(h->start());
        ASSERT_TRUE(h->waitLocation(QStringLiteral("/login")));
        model = h->waitModel<LoginModel>();
        ASSERT_NE(model, nullptr);
        ASSERT_NE(h->waitItem(QStringLiteral("emailField")), nullptr);
    }

    // Counts the lines of the dev backend's outbox.jsonl. The tests treat each line as one message
    // sent, and a file that cannot be opened counts as zero, so a run that sent nothing reads 0.
    int outboxCount() const {
        QFile f(dev.dir() + QStringLiteral("/outbox.jsonl"));
        if (!f.open(QIODevice::ReadOnly)) return 0;
        return int(f.readAll().count('\n'));
    }

    // Types the address (the field has the focus at once) and submits it with Enter.
    void requestCode(const QString& typed) {
        h->type(typed);
        // The spy is created before Enter, so a stepChanged emitted during the press is not lost.
        // The assert accepts a signal already recorded, or else waits for one.
        QSignalSpy step(model, &LoginModel::stepChanged);
        h->pressEnter();
        ASSERT_TRUE(!step.isEmpty() || step.wait());
        ASSERT_TRUE(model->codeSent());
    }

    void waitIdle() {
        // This loops because busyChanged can fire more than once. Each wait must see a signal, or
        // the assert fails after QSignalSpy's default timeout.
        QSignalSpy busy(model, &LoginModel::busyChanged);
        while (model->busy()) ASSERT_TRUE(busy.wait());
    }

    apptest::DevBackend dev;
    std::unique_ptr<ScreenHarness> h;
    // Set in SetUp from waitModel and null before that.
    LoginModel* model = nullptr;
};

TEST_F(LoginScreenTest, email_step_texts) {
    EXPECT_EQ(h->text(QStringLiteral("cardTitle")), "Welcome back");
    EXPECT_EQ(h->text(QStringLiteral("cardSubtitle")),
              "Sign in or create your account with a secure one-time code.");
    EXPECT_EQ(h->text(QStringLiteral("submitButton")), "Continue");
    EXPECT_EQ(h->item(QStringLiteral("errorBox")), nullptr);
    EXPECT_EQ(h->item(QStringLiteral("codeField")), nullptr);
}

TEST_F(LoginScreenTest, bad_addresses_are_refused_before_any_backend_call) {
    // Three refusals: a plus tag, a localhost domain and no at sign. Before each one the field's
    // text property is cleared so the addresses do not run together, and each must fail locally
    // with busy left false.
    for (const char* typed : {"ana+tag@example.com", "ana@localhost", "no-at-sign"}) {
        QQuickItem* field = h->item(QStringLiteral("emailField"));
        field->setProperty("text", QString());
        h->type(QString::fromUtf8(typed));
        h->click(h->item(QStringLiteral("submitButton")));
        EXPECT_EQ(model->errorText(), "Enter a valid email address.") << typed;
        EXPECT_FALSE(model->busy());
    }
    // Waiting one frame lets the shown errorText catch up with the model. An outbox count of 0
    // proves no code was requested.
    h->waitFrame();
    EXPECT_EQ(h->text(QStringLiteral("errorText")), "Enter a valid email address.");
    EXPECT_EQ(outboxCount(), 0);
}

TEST_F(LoginScreenTest, spaces_around_the_address_are_ignored) {
    // The subtitle and the dev backend's latestCode are both keyed by the trimmed address, so both
    // checks fail if the spaces are kept.
    requestCode(QStringLiteral("  ana@example.com  "));
    h->waitFrame();
    EXPECT_EQ(h->text(QStringLiteral("cardTitle")), "Check your email");
    EXPECT_EQ(h->text(QStringLiteral("cardSubtitle")), "Enter the 6-digit code sent to ana@example.com.");
    EXPECT_EQ(h->text(QStringLiteral("submitButton")), "Verify code");
    EXPECT_TRUE(dev.latestCode(QStringLiteral("ana@example.com")).has_value());
}

TEST_F(LoginScreenTest, enter_while_busy_does_nothing) {
    h->type(QStringLiteral("ana@example.com"));
    QSignalSpy step(model, &LoginModel::stepChanged);
    // The first Enter starts the request, and busy must already be true when it returns. The
    // second Enter and the click both land while busy.
    h->pressEnter();
    ASSERT_TRUE(model->busy());
    h->pressEnter();
    // The click waits for frames, so the answer may already have come while it ran.
    h->click(h->item(QStringLiteral("submitButton")));
    if (step.isEmpty()) {
        // The spy is only waited on if the answer has not already come.
        ASSERT_TRUE(step.wait(15000));
    }
    waitIdle();
    // A count of exactly one shows that the extra Enter and the click sent nothing.
    EXPECT_EQ(outboxCount(), 1);
}

TEST_F(LoginScreenTest, code_field_takes_six_digits_and_refuses_five) {
    requestCode(QStringLiteral("ana@example.com"));
    ASSERT_NE(h->waitItem(QStringLiteral("codeField")), nullptr);
    // The field keeps only digits and at most six. Tracing "12a34-5678": the digits are
    // 1,2,3,4,5,6,7,8, and the first six give 123456.
    h->type(QStringLiteral("12a34-5678"));
    EXPECT_EQ(model->code(), "123456");
    // Six backspaces empty the field, then five digits must be refused locally without going busy.
    for (int i = 0; i < 6; ++i) QTest::keyClick(h->window(), Qt::Key_Backspace);
    h->type(QStringLiteral("12345"));
    h->pressEnter();
    EXPECT_EQ(model->errorText(), "Enter the 6-digit code from your email.");
    EXPECT_FALSE(model->busy());
}

TEST_F(LoginScreenTest, wrong_code_shows_the_friendly_text) {
    requestCode(QStringLiteral("ana@example.com"));
    const QString good = *dev.latestCode(QStringLiteral("ana@example.com"));
    // Picks a code that is sure to differ from the real one: if the real code is 000000, then
    // 111111 is used.
    const QString wrong =
        good == QLatin1String("000000") ? QStringLiteral("111111") : QStringLiteral("000000");
    h->type(wrong);
    h->pressEnter();
    waitIdle();
    // "Token has expired or is invalid" is about the code, though it says "invalid".
    EXPECT_EQ(model->errorText(), "The verification code is incorrect or expired. Please try again.");
    // After the wrong code the screen stays on the code step and on /login.
    EXPECT_TRUE(model->codeSent());
    EXPECT_EQ(h->router().location(), "/login");
}

TEST_F(LoginScreenTest, change_email_keeps_the_address_empties_the_code_and_hides_the_error) {
    requestCode(QStringLiteral("ana@example.com"));
    // Three digits are too short, so an error appears; that error is what the change-email button
    // must hide.
    h->type(QStringLiteral("123"));
    h->pressEnter();
    ASSERT_FALSE(model->errorText().isEmpty());
    QQuickItem* change = h->waitItem(QStringLiteral("changeEmailButton"));
    ASSERT_NE(change, nullptr);
    h->click(change);
    EXPECT_FALSE(model->codeSent());
    EXPECT_TRUE(model->errorText().isEmpty());
    EXPECT_TRUE(model->code().isEmpty());
    EXPECT_EQ(model->email(), "ana@example.com");
    h->waitFrame();
    // The email field is read after a frame so it reflects the kept address.
    EXPECT_EQ(h->item(QStringLiteral("emailField"))->property("text").toString(), "ana@example.com");
    EXPECT_EQ(h->item(QStringLiteral("errorBox")), nullptr);
}

TEST_F(LoginScreenTest, first_sign_in_goes_to_consent) {
    requestCode(QStringLiteral("ana@example.com"));
    // The code is the one the dev backend recorded for the address. Terms are not accepted, so
    // sign-in routes to /consent.
    h->type(*dev.latestCode(QStringLiteral("ana@example.com")));
    h->pressEnter();
    EXPECT_TRUE(h->waitLocation(QStringLiteral("/consent")));
    EXPECT_TRUE(h->backend().signedIn());
}

TEST_F(LoginScreenTest, sign_in_after_agreeing_goes_home) {
    // Terms are accepted before the code is requested, so the successful sign-in routes straight
    // to /home.
    h->prefs().acceptTerms();
    requestCode(QStringLiteral("ana@example.com"));
    h->type(*dev.latestCode(QStringLiteral("ana@example.com")));
    h->pressEnter();
    // A frame is waited before the location is re-read, so a late redirect would be caught.
    ASSERT_TRUE(h->waitLocation(QStringLiteral("/home")));
    // It stays there: nothing goes on to the consent screen afterwards.
    h->waitFrame();
    EXPECT_EQ(h->router().location(), "/home");
}

TEST(LoginScreenOffline, unreachable_backend_shows_the_error_and_stays_on_the_step) {
    // The loopback address is used without a dev backend, so this test never skips.
    ScreenHarness h(QUrl(QStringLiteral("http://127.0.0.1:9")));
    h.prefs().finishOnboarding();
    ASSERT_TRUE(h.start());
    ASSERT_TRUE(h.waitLocation(QStringLiteral("/login")));
    auto* model = h.waitModel<LoginModel>();
    ASSERT_NE(h.waitItem(QStringLiteral("emailField")), nullptr);
    h.type(QStringLiteral("ana@example.com"));
    QSignalSpy busy(model, &LoginModel::busyChanged);
    h.pressEnter();
    while (model->busy()) ASSERT_TRUE(busy.wait(15000));
    EXPECT_FALSE(model->codeSent());
    // Not the socket's own words with the address and port, nor the person's own network: this
    // machine reached the backend's address, which refused.
    EXPECT_EQ(model->errorText(), QStringLiteral("Can't reach Larkspire. Please try again later."));
    h.waitFrame();
    EXPECT_NE(h.item(QStringLiteral("errorBox")), nullptr);
}

}  // namespace
