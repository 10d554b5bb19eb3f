#include "features/login/login_model.h"

#include <QPointer>
#include <QRegularExpression>

#include "core/preferences.h"
#include "core/router.h"
#include "core/user_text.h"
#include "features/common/app_objects.h"
#include "shared/backend/backend_client.h"

namespace {

const char kOffline[] = "No internet connection. Please check your network and try again.";
const char kBackendDown[] = "Can't reach Larkspire. Please try again later.";

bool _containsAny(const QString& text, std::initializer_list<const char*> words) {
    for (const char* w : words) {
        if (text.contains(QLatin1String(w), Qt::CaseSensitive)) return true;
    }
    return false;
}

// A socket failure that leaves the machine's own network in doubt: no route out, or no name
// lookup. A refused connection, a closed one or no answer in time came from the way to
// Larkspire's servers, which the network reached.
bool _ownNetwork(const AppError& error) {
    return error.message.startsWith(QLatin1String("Network is unreachable")) ||
           error.message.startsWith(QLatin1String("Failed host lookup"));
}

}  // namespace

QString friendlyAuthError(const QString& text) {
    if (_containsAny(text, {"rate", "limit", "too many"}))
        return QStringLiteral("Too many attempts. Please wait a moment before trying again.");
    // Before the e-mail row, and with "Token": a refused code says "Token has expired or is invalid".
    if (_containsAny(text, {"code", "token", "Token", "OTP", "otp"}))
        return QStringLiteral("The verification code is incorrect or expired. Please try again.");
    if (_containsAny(text, {"email", "Email", "invalid"}))
        return QStringLiteral("Please enter a valid email address.");
    if (_containsAny(text, {"network", "Network", "connection"}))
        return QLatin1String(kOffline);
    if (text.size() <= 100 && readsAsSentence(text)) return text;
    return QStringLiteral("Unable to sign in. Please try again.");
}

QString friendlyAuthError(const AppError& error) {
    switch (error.kind) {
        case AppError::Kind::socket:
            return QLatin1String(_ownNetwork(error) ? kOffline : kBackendDown);
        case AppError::Kind::client:
        case AppError::Kind::timeout:
            return QLatin1String(kBackendDown);
        case AppError::Kind::auth:
            if (error.status >= 500) return QLatin1String(kBackendDown);
            // The auth service's own sentence; its text form also names the member "code".
            return friendlyAuthError(error.message);
        default:
            if (error.status >= 500) return QLatin1String(kBackendDown);
            return friendlyAuthError(error.text());
    }
}

bool isValidSignInEmail(const QString& email) {
    // Without UseUnicodePropertiesOption, \w is the ASCII set [A-Za-z0-9_].
    static const QRegularExpression pattern(QStringLiteral("^[\\w.-]+@[\\w.-]+\\.\\w+$"));
    return pattern.match(email).hasMatch();
}

LoginModel::LoginModel(QObject* parent)
    : LoginModel(appobjects::backend(), appobjects::preferences(), appobjects::router(), parent) {}

LoginModel::LoginModel(BackendClient* backend, Preferences* prefs, Router* router, QObject* parent)
    : QObject(parent), backend_(backend), prefs_(prefs), router_(router) {}

void LoginModel::setEmail(const QString& v) {
    if (v == email_) return;
    email_ = v;
    emit emailChanged();
    if (codeSent_) emit stepChanged();  // the subtitle names the address
}

void LoginModel::setCode(const QString& v) {
    if (v == code_) return;
    code_ = v;
    emit codeChanged();
}

QString LoginModel::title() const {
    return codeSent_ ? QStringLiteral("Check your email") : QStringLiteral("Welcome back");
}

QString LoginModel::subtitle() const {
    if (!codeSent_) return QStringLiteral("Sign in or create your account with a secure one-time code.");
    return QStringLiteral("Enter the 6-digit code sent to ") + email_.trimmed() + QLatin1Char('.');
}

QString LoginModel::buttonText() const {
    return codeSent_ ? QStringLiteral("Verify code") : QStringLiteral("Continue");
}

void LoginModel::setBusy(bool v) {
    if (v == busy_) return;
    busy_ = v;
    emit busyChanged();
}

void LoginModel::setErrorText(const QString& v) {
    if (v == errorText_) return;
    errorText_ = v;
    emit errorTextChanged();
}

void LoginModel::setCodeSent(bool v) {
    if (v == codeSent_) return;
    codeSent_ = v;
    emit stepChanged();
}

void LoginModel::submit() {
    if (busy_) return;
    const QString email = email_.trimmed();
    if (!codeSent_ && !isValidSignInEmail(email)) {
        setErrorText(QStringLiteral("Enter a valid email address."));
        return;
    }
    const QString code = code_.trimmed();
    if (codeSent_ && code.size() != 6) {
        setErrorText(QStringLiteral("Enter the 6-digit code from your email."));
        return;
    }
    if (!backend_) return;
    setBusy(true);
    setErrorText(QString());
    if (codeSent_) {
        // The new session makes the router leave "/login" for "/home" at once, which ends this
        // screen; the step after the check (consent or home) must still happen, so it runs in
        // the router's context and touches the model only while it lives.
        const QPointer<LoginModel> self(this);
        Router* router = router_;
        Preferences* prefs = prefs_;
        QObject* context = router ? static_cast<QObject*>(router) : this;
        backend_->verifyOtp(email, code)->then(context, [self, router, prefs](const BackendResult& r) {
            if (self) self->setBusy(false);
            if (!r.ok) {
                if (self) self->setErrorText(friendlyAuthError(r.error));
                return;
            }
            const bool accepted = prefs && prefs->termsAccepted();
            if (router) router->go(accepted ? QStringLiteral("/home") : QStringLiteral("/consent"));
        });
    } else {
        // `this` as the context: an answer that arrives after the screen is gone is dropped.
        backend_->signInWithOtp(email)->then(this, [this](const BackendResult& r) {
            setBusy(false);
            if (!r.ok) {
                setErrorText(friendlyAuthError(r.error));
                return;
            }
            setCodeSent(true);
        });
    }
}

void LoginModel::changeEmail() {
    if (busy_) return;
    setCodeSent(false);
    setErrorText(QString());
    setCode(QString());
}
