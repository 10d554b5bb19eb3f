#pragma once

#include <QString>

// "Larkspire <version>+<build number>" from the program's own version information; "Larkspire"
// alone when the version is not known.
QString versionLine(const QString& version, const QString& buildNumber);
QString appVersionLine();
