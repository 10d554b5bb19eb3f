#pragma once

#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <QUrl>

#include "core/app_error.h"
#include "lk/expected.h"

// The operators' description of the newest release, read only through fromJson (every text
// trimmed, the hash lower-cased).
struct UpdateManifest {
    QString latestVersion;
    QUrl downloadUrl;
    QString sha256;
    QString releaseNotes;
    QString minVersion;
    QStringList changelog;

    static lk::Expected<UpdateManifest, AppError> fromJson(const QJsonObject& json);
};

// Negative, 0 or positive as a is older than, equal to or newer than b (major, minor, patch;
// anything after "+" and every non-digit of a part is ignored).
int compareVersions(const QString& a, const QString& b);

// True when a minimum version is given and the own version is below it.
bool isForceUpdateRequired(const QString& ownVersion, const QString& minVersion);
