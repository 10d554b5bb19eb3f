// The screens' rules that need no window: texts, targets, the gate's reading of the answer.
#include <gtest/gtest.h>

#include <QJsonDocument>

#include "features/common/version_info.h"
#include "features/login/login_model.h"
#include "features/maintenance/app_gate.h"
#include "features/onboarding/onboarding_model.h"
#include "features/profile/profile_model.h"
#include "features/splash/splash_model.h"
#include "features/usage/format_bytes.h"

namespace {

// While the first argument is false it decides alone, so both session values lead to onboarding;
// once it is true, the second argument picks login or home.
TEST(SplashTarget, follows_the_onboarding_flag_and_the_session) {
    EXPECT_EQ(splashTarget(false, false), "/onboarding");
    EXPECT_EQ(splashTarget(false, true), "/onboarding");
    EXPECT_EQ(splashTarget(true, false), "/login");
    EXPECT_EQ(splashTarget(true, true), "/home");
}

// Rows are tried in a fixed order and the first whose text appears wins, so the expired-or-invalid
// token message gets the email text rather than the code text. Unmatched text, empty included,
// passes through unchanged.
TEST(FriendlyAuthError, first_matching_row_wins) {
    const struct {
        const char* error;
        const char* shown;
    } cases[] = {
        {"AuthApiException(message: For security purposes, rate limited, statusCode: 429, code: "
         "over_email_send_rate_limit)",
         "Too many attempts. Please wait a moment before trying again."},
        {"Too many requests", "Too many requests"},  // "too many" is lower case only
        {"too many requests", "Too many attempts. Please wait a moment before trying again."},
        {"Token has expired or is invalid",
         "Please enter a valid email address."},  // "invalid" before "Token"
        {"Email not confirmed", "Please enter a valid email address."},
        {"bad OTP", "The verification code is incorrect or expired. Please try again."},
        {"token expired", "The verification code is incorrect or expired. Please try again."},
        {"SocketException: Network is unreachable",
         "No internet connection. Please check your network and try again."},
        {"lost connection", "No internet connection. Please check your network and try again."},
        {"Server busy", "Server busy"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(friendlyAuthError(QString::fromUtf8(c.error)), c.shown) << c.error;
    // Unmatched text of up to 100 characters is shown as it came; at 101 characters it is replaced
    // by the generic sign-in message.
    EXPECT_EQ(friendlyAuthError(QString(100, QLatin1Char('x'))), QString(100, QLatin1Char('x')));
    EXPECT_EQ(friendlyAuthError(QString(101, QLatin1Char('x'))), "Unable to sign in. Please try again.");
}

// The pattern must cover the whole string with no trimming. Letters, digits, dots, hyphens and
// underscores may come before the at sign, and a dotted domain after it. A plus, a leading space,
// a non-ASCII letter or a host without a dot each fail.
TEST(SignInEmail, whole_address_must_match_the_ascii_pattern) {
    const struct {
        const char* email;
        bool valid;
    } cases[] = {
        {"ana@example.com", true},   {"a.b-c_d@mail.example.co", true}, {"ana+tag@example.com", false},
        {"ana@localhost", false},    {"@example.com", false},           {"ana@example.", false},
        {"ana@@example.com", false}, {" ana@example.com", false},       {"anä@example.com", false},
        {"ana@example.c_m", true},   {"ana@exa mple.com", false},
    };
    for (const auto& c : cases) EXPECT_EQ(isValidSignInEmail(QString::fromUtf8(c.email)), c.valid) << c.email;
}

TEST(LoginModelTexts, follow_the_step) {
    // Three null collaborators are enough because only the first step's texts are read.
    LoginModel m(nullptr, nullptr, nullptr);
    EXPECT_EQ(m.title(), "Welcome back");
    EXPECT_EQ(m.subtitle(), "Sign in or create your account with a secure one-time code.");
    EXPECT_EQ(m.buttonText(), "Continue");
}

TEST(LoginModelInput, refused_before_any_backend_call) {
    // No backend at all: an input error must not need one.
    LoginModel m(nullptr, nullptr, nullptr);
    m.setEmail(QStringLiteral("ana+tag@example.com"));
    m.submit();
    // Validation comes first in submit, so the error is set while busy and codeSent stay false and
    // no null backend is touched.
    EXPECT_EQ(m.errorText(), "Enter a valid email address.");
    EXPECT_FALSE(m.busy());
    EXPECT_FALSE(m.codeSent());
}

TEST(Onboarding, pages_button_and_skip) {
    OnboardingModel m(nullptr, nullptr);
    // There are three pages, and the button reads Continue until the last index.
    ASSERT_EQ(m.pages().size(), 3);
    EXPECT_EQ(m.buttonText(), "Continue");
    EXPECT_FALSE(m.lastPage());
    m.advance();
    EXPECT_EQ(m.currentIndex(), 1);
    EXPECT_EQ(m.accent(), QColor::fromRgba(0xFF3DD68C));
    m.setCurrentIndex(2);  // a swipe by hand
    EXPECT_TRUE(m.lastPage());
    EXPECT_EQ(m.buttonText(), "Get Started");
    // An index past the end is clamped to the last page, index 2.
    m.setCurrentIndex(7);
    EXPECT_EQ(m.currentIndex(), 2);
}

TEST(Onboarding, button_text_contrasts_with_the_accent) {
    // The first accent gets white text and page 1's accent gets black, whichever stands out
    // against that fill.
    EXPECT_EQ(contrastingTextColor(QColor::fromRgba(0xFFE11D2A)), QColor(Qt::white));
    EXPECT_EQ(contrastingTextColor(QColor::fromRgba(0xFF3DD68C)), QColor(Qt::black));
}

// Only a JSON true under config.maintenance_mode means maintenance. A string, a number, a missing
// key, a non-object config, an array root and null all read as open.
TEST(AppGateAnswer, only_the_boolean_true_closes) {
    const struct {
        const char* answer;
        bool maintenance;
    } cases[] = {
        {R"({"config":{"maintenance_mode":true}})", true},
        {R"({"config":{"maintenance_mode":true,"other":1},"x":2})", true},
        {R"({"config":{"maintenance_mode":false}})", false},
        {R"({"config":{"maintenance_mode":"true"}})", false},
        {R"({"config":{"maintenance_mode":1}})", false},
        {R"({"config":{}})", false},
        {R"({"config":"maintenance"})", false},
        {R"({"config":[true]})", false},
        {R"({})", false},
        {R"([{"config":{"maintenance_mode":true}}])", false},
        {R"(null)", false},
    };
    for (const auto& c : cases) {
        // Each answer is wrapped in an array and element 0 is taken back out, so every case, a
        // bare null included, reaches the function as a QJsonValue.
        const QJsonValue v = QJsonDocument::fromJson(QByteArray("[") + c.answer + "]").array().at(0);
        EXPECT_EQ(maintenanceFromAppConfig(v), c.maintenance) << c.answer;
    }
}

TEST(Avatar, first_character_upper_cased_or_question_mark) {
    EXPECT_EQ(avatarLetter(QStringLiteral("ana@example.com")), "A");
    EXPECT_EQ(avatarLetter(QStringLiteral("Zed@example.com")), "Z");
    EXPECT_EQ(avatarLetter(QStringLiteral("9@example.com")), "9");
    EXPECT_EQ(avatarLetter(QString()), "?");
    EXPECT_EQ(avatarLetter(QString::fromUtf8("\xF0\x9D\x90\x80x")), QString::fromUtf8("\xF0\x9D\x90\x80"));
}

// Version and build are joined by a plus after the app name, and with both empty only the name is
// left. The line built from the app's own data starts with the name and a space.
TEST(VersionLine, version_plus_build_or_the_name_alone) {
    EXPECT_EQ(versionLine(QStringLiteral("1.2.3"), QStringLiteral("45")), "Larkspire 1.2.3+45");
    EXPECT_EQ(versionLine(QString(), QString()), "Larkspire");
    EXPECT_TRUE(appVersionLine().startsWith(QStringLiteral("Larkspire ")));
}

// Below 1024 the count is shown whole, negatives included. From there each factor of 1024 moves up
// one unit with one decimal, so 1048575 rounds to 1024.0 KB rather than becoming 1.0 MB.
TEST(FormatBytes, thresholds_and_one_decimal) {
    const struct {
        qint64 bytes;
        const char* text;
    } cases[] = {
        {0, "0 B"},
        {1023, "1023 B"},
        {1024, "1.0 KB"},
        {1536, "1.5 KB"},
        {1048575, "1024.0 KB"},
        {1048576, "1.0 MB"},
        {1073741823, "1024.0 MB"},
        {1073741824, "1.0 GB"},
        {-5, "-5 B"},
        {1075, "1.0 KB"},
    };
    // 1075 bytes is about 1.05 KB and rounds down to 1.0.
    for (const auto& c : cases) EXPECT_EQ(formatBytes(c.bytes), c.text) << c.bytes;
    // A tie on the tenth goes to the larger value: 1.25 KB is 1280 bytes.
    EXPECT_EQ(formatBytes(1280), "1.3 KB");
}

}  // namespace
