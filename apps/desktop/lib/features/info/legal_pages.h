#pragma once

#include <QtQml/qqmlregistration.h>

#include <QObject>
#include <QString>
#include <QUrl>

#include "core/app_error.h"
#include "lk/expected.h"

// The two legal pages on the product's web site, opened in the system's browser.
QUrl privacyPolicyUri();
QUrl termsOfServiceUri();

// Only https on the site's own host (no user information, no port), path "/privacy" or "/terms",
// and neither query nor fragment (not even empty ones).
bool isOfficialLegalUri(const QUrl& uri);

// Opens an official legal page; any other address fails with the argument error "Invalid legal URL."
// and starts nothing.
lk::Expected<void, AppError> openExternalLegalUri(const QUrl& uri);

// The legal-page openers for the screens: false (with the text to show) when the page did not open.
class LegalPages : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
public:
    using QObject::QObject;

    static QString failureText() { return QStringLiteral("Could not open legal page."); }

    Q_INVOKABLE bool openPrivacyPolicy();
    Q_INVOKABLE bool openTermsOfService();
    Q_INVOKABLE bool openLegalPage(const QUrl& uri);

signals:
    // A page did not open: the page that asked shows `text` for 4 seconds.
    void failed(const QString& text);
};
