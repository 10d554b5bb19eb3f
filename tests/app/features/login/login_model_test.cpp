// The sign-in screen's rules that need no window: its texts, the address check, the error texts.
#include "features/login/login_model.h"

#include <gtest/gtest.h>

namespace {

// Rows are checked in order and the first that matches decides. "Server busy" matches none and is
// shown unchanged. The empty text and the FormatException text both get the general sign-in text.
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
        // The code row stands before the e-mail row: a refused code mentions "invalid" too.
        {"Token has expired or is invalid",
         "The verification code is incorrect or expired. Please try again."},
        {"Unable to validate email address: invalid format", "Please enter a valid email address."},
        {"Email not confirmed", "Please enter a valid email address."},
        {"bad OTP", "The verification code is incorrect or expired. Please try again."},
        {"token expired", "The verification code is incorrect or expired. Please try again."},
        {"SocketException: Network is unreachable",
         "No internet connection. Please check your network and try again."},
        {"lost connection", "No internet connection. Please check your network and try again."},
        {"Server busy", "Server busy"},
        {"", "Unable to sign in. Please try again."},
        {"FormatException: Unexpected end of input", "Unable to sign in. Please try again."},
    };
    for (const auto& c : cases) EXPECT_EQ(friendlyAuthError(QString::fromUtf8(c.error)), c.shown) << c.error;
    // The length limit for showing an unmatched text as it is: 100 characters pass, while 101 are
    // replaced by the general sign-in text.
    EXPECT_EQ(friendlyAuthError(QString(100, QLatin1Char('x'))), QString(100, QLatin1Char('x')));
    EXPECT_EQ(friendlyAuthError(QString(101, QLatin1Char('x'))), "Unable to sign in. Please try again.");
}

// The backend client's errors: the auth service is read by its message (its text form names the
// member "code" in every answer); no way out of this machine as no connection, and Larkspire's
// servers that refuse, drop, do not answer or fail as Larkspire out of reach.
TEST(FriendlyAuthError, backend_errors_read_by_their_kind) {
    // Builds an auth error with status 400, so only the message and the code differ between the
    // cases below.
    const auto auth = [](const char* message, const char* code) {
        AppError e;
        e.kind = AppError::Kind::auth;
        e.message = QString::fromUtf8(message);
        e.status = 400;
        e.code = QString::fromUtf8(code);
        return e;
    };
    const QString offline =
        QStringLiteral("No internet connection. Please check your network and try again.");
    const QString backendDown = QStringLiteral("Can't reach Larkspire. Please try again later.");
    AppError unavailable = auth("upstream connect error", "");
    unavailable.status = 503;
    // The two rate-limit cases share one code yet read differently, which shows the message
    // decides. Refused, dropped and timed-out connections and a 503 all read as the backend out of
    // reach. An unreachable network and a failed host lookup read as no connection.
    const struct {
        AppError error;
        QString shown;
    } cases[] = {
        {auth("Token has expired or is invalid", "otp_expired"),
         QStringLiteral("The verification code is incorrect or expired. Please try again.")},
        {auth("Unable to validate email address: invalid format", "validation_failed"),
         QStringLiteral("Please enter a valid email address.")},
        {auth("For security purposes, you can only request this after 5 seconds.",
              "over_email_send_rate_limit"),
         QStringLiteral("For security purposes, you can only request this after 5 seconds.")},
        {auth("Email rate limit exceeded", "over_email_send_rate_limit"),
         QStringLiteral("Too many attempts. Please wait a moment before trying again.")},
        {AppError::socket(
             QStringLiteral("Connection refused (Connection refused), address = 127.0.0.1, port = 54321")),
         backendDown},
        {AppError::client(QStringLiteral("Connection closed before full header was received")), backendDown},
        {AppError::timeout(QStringLiteral("No answer in time from http://127.0.0.1:54321")), backendDown},
        {unavailable, backendDown},
        {AppError::socket(QStringLiteral("Network is unreachable (Network unreachable)")), offline},
        {AppError::socket(QStringLiteral("Failed host lookup: 'api.example.com' (Host not found)")), offline},
    };
    // Each error's text() is printed with a failing case so the row can be found.
    for (const auto& c : cases)
        EXPECT_EQ(friendlyAuthError(c.error), c.shown) << c.error.text().toStdString();
}

// The pattern must cover the whole address. A plus sign, a host without a dot, an empty local
// part, a trailing dot, a double @, a leading space, a non-ASCII letter and a space inside all
// fail. An underscore in the last label passes.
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

// A fresh model with all three pointers null still gives the texts of its starting step.
TEST(LoginModelTexts, follow_the_step) {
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
    // The address check fails without the backend: the model shows the error, never turns busy and
    // never marks a code as sent.
    EXPECT_EQ(m.errorText(), "Enter a valid email address.");
    EXPECT_FALSE(m.busy());
    EXPECT_FALSE(m.codeSent());
}

}  // namespace
