#pragma once

#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <optional>

#include "core/task.h"

// One server of the backend's list.
struct VpnServer {
    QString id;
    QString name;
    QString regionCode;
    QString pingTarget;
    std::optional<qint64> currentLoad;
    std::optional<qint64> capacity;
    QStringList tags;  // trimmed, lower case

    int loadPercent() const;
    bool isGaming() const { return tags.contains(QStringLiteral("gaming")); }
    bool isStreaming() const { return tags.contains(QStringLiteral("streaming")); }
    bool isOptimized() const { return isGaming() || isStreaming(); }
    QString countryName() const;
    QString cityName() const;

    static Result<VpnServer> fromJson(const QJsonObject& o);
};

// The English country name of a region code (any case): the app's own names first, then Qt's
// locale data for every other two-letter ISO code; an unknown code comes back upper-cased.
QString regionName(const QString& code);
// A city name reduced for comparison: lower case, accents dropped, other characters as spaces.
QString cityKey(const QString& text);
