/*
 * Builds the two legal page addresses on the site host and opens only those addresses with the
 * system's program for web addresses. openLegalPage passes an address through
 * openExternalLegalUri, which checks it with isOfficialLegalUri, and turns either kind of failure
 * into the failed signal.
 */
#include "features/info/legal_pages.h"

#include "core/env.h"
#include "core/program_starter.h"

namespace {

QUrl _sitePage(const QString& path) {
    QUrl u;
    u.setScheme(QStringLiteral("https"));
    u.setHost(env::siteHost());
    u.setPath(path);
    return u;
}

}  // namespace

QUrl privacyPolicyUri() {
    // Built on the first call and kept, so the host read at that moment is used for every later
    // call.
    static const QUrl uri = _sitePage(QStringLiteral("/privacy"));
    return uri;
}

QUrl termsOfServiceUri() {
    static const QUrl uri = _sitePage(QStringLiteral("/terms"));
    return uri;
}

bool isOfficialLegalUri(const QUrl& uri) {
    if (!uri.isValid() || uri.scheme() != QLatin1String("https")) return false;
    // The authority holds user information and an explicit port when present, so comparing it
    // whole refuses both.
    if (uri.authority(QUrl::FullyEncoded) != env::siteHost()) return false;
    // The path is compared exactly in its encoded form, so "/privacy/" or "/Privacy" is refused.
    const QString path = uri.path(QUrl::FullyEncoded);
    if (path != QLatin1String("/privacy") && path != QLatin1String("/terms")) return false;
    return !uri.hasQuery() && !uri.hasFragment();
}

lk::Expected<void, AppError> openExternalLegalUri(const QUrl& uri) {
    if (!isOfficialLegalUri(uri))
        return lk::unexpected(
            AppError::argument(QStringLiteral("uri"), QStringLiteral("Invalid legal URL.")));
    if (!ProgramStarter::openWebAddress(uri))
        return lk::unexpected(AppError::badState(QStringLiteral("no program opened ") + uri.toString()));
    return {};
}

bool LegalPages::openPrivacyPolicy() {
    return openLegalPage(privacyPolicyUri());
}

bool LegalPages::openTermsOfService() {
    return openLegalPage(termsOfServiceUri());
}

bool LegalPages::openLegalPage(const QUrl& uri) {
    if (openExternalLegalUri(uri)) return true;
    // A refused address and a program that did not start both produce the same fixed text.
    emit failed(failureText());
    return false;
}
