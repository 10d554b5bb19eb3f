/*
 * Builds the displayed version line from the environment's version and build number, or the bare
 * name when no version is known.
 */
#include "features/common/version_info.h"

#include "core/env.h"

QString versionLine(const QString& version, const QString& buildNumber) {
    if (version.isEmpty()) return QStringLiteral("Larkspire");
    return QStringLiteral("Larkspire ") + version + QLatin1Char('+') + buildNumber;
}

QString appVersionLine() {
    return versionLine(env::appVersion(), env::appBuildNumber());
}
