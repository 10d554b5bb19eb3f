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

}  // namespace env
