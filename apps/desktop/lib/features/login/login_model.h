#pragma once

#include <QtQml/qqmlregistration.h>

#include <QObject>
#include <QString>

#include "core/app_error.h"

class BackendClient;
class Preferences;
class Router;

// The user text for a failed sign-in step, from the error's text form (first matching row wins).
QString friendlyAuthError(const QString& errorText);
// The same for an error of the backend client: no route out or no name lookup reads as no
// connection, Larkspire's servers refusing, dropping, not answering or failing (5xx) as
// Larkspire out of reach, and the auth service is read by its own message.
QString friendlyAuthError(const AppError& error);
// The whole e-mail must match ^[\w.-]+@[\w.-]+\.\w+$ with ASCII \w.
bool isValidSignInEmail(const QString& email);

// The sign-in screen's model: the e-mail step, then the code step, against the backend's e-mail
// one-time code. The field texts are bound from the screen.
class LoginModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString email READ email WRITE setEmail NOTIFY emailChanged)
    Q_PROPERTY(QString code READ code WRITE setCode NOTIFY codeChanged)
    Q_PROPERTY(bool codeSent READ codeSent NOTIFY stepChanged)
    Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)
    Q_PROPERTY(QString errorText READ errorText NOTIFY errorTextChanged)
    Q_PROPERTY(QString title READ title NOTIFY stepChanged)
    Q_PROPERTY(QString subtitle READ subtitle NOTIFY stepChanged)
    Q_PROPERTY(QString buttonText READ buttonText NOTIFY stepChanged)
public:
    explicit LoginModel(QObject* parent = nullptr);
    LoginModel(BackendClient* backend, Preferences* prefs, Router* router, QObject* parent = nullptr);

    QString email() const { return email_; }
    void setEmail(const QString& v);
    QString code() const { return code_; }
    void setCode(const QString& v);
    bool codeSent() const { return codeSent_; }
    bool busy() const { return busy_; }
    QString errorText() const { return errorText_; }
    QString title() const;
    QString subtitle() const;
    QString buttonText() const;

    // The main button and Enter in either field; does nothing while busy.
    Q_INVOKABLE void submit();
    // Back to the e-mail step: keeps the e-mail, empties the code and hides the error.
    Q_INVOKABLE void changeEmail();

signals:
    void emailChanged();
    void codeChanged();
    void stepChanged();
    void busyChanged();
    void errorTextChanged();

private:
    void setBusy(bool v);
    void setErrorText(const QString& v);
    void setCodeSent(bool v);

    BackendClient* backend_;
    Preferences* prefs_;
    Router* router_;
    QString email_;
    QString code_;
    bool codeSent_ = false;
    bool busy_ = false;
    QString errorText_;
};
