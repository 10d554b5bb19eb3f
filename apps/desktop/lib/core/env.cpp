/*
 * Each function returns a build setting as a string literal taken from an LK_ preprocessor macro,
 * so the values are fixed when the program is compiled and never read at run time.
 */
#include "core/env.h"

namespace env {

QUrl backendUrl() {
    return QUrl(QStringLiteral(LK_BACKEND_URL));
}
QString backendPublishableKey() {
    return QStringLiteral(LK_BACKEND_KEY);
}
QString updateManifestUrl() {
    return QStringLiteral(LK_UPDATE_MANIFEST_URL);
}
QString appVersion() {
    return QStringLiteral(LK_APP_VERSION);
}
QString appBuildNumber() {
    return QStringLiteral(LK_APP_BUILD);
}
QString siteHost() {
    return QStringLiteral(LK_SITE_HOST);
}
QString desktopFileId() {
    return QStringLiteral(LK_DESKTOP_ID);
}

}  // namespace env
