#pragma once

#include <QString>
#include <QUrl>

// Build settings of the app, fixed when the program is built.
namespace env {

QUrl backendUrl();
QString backendPublishableKey();
// Empty when the build has no update manifest (the update check then offers nothing).
QString updateManifestUrl();
QString appVersion();
// The build number that follows the version ("1.0.0+1").
QString appBuildNumber();
// The product web site's host: the legal pages live there.
QString siteHost();
// The app's id on the desktop: its desktop entry's and icon's name, without ".desktop".
QString desktopFileId();

}  // namespace env
